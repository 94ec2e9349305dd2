#!/usr/bin/env python3
"""The program beside the floor (bench/floor: one GTK window, one web view, a
static page), paired run by run (A B A B ...) under one X server, printing
medians with min..max and the ratio ours / floor. Prints figures only.

    bench/side-by-side.sh [BUILD_DIR] [part ...]

Parts (all by default): startup memory bridge calls link transfer ("calls":
the bridge's small calls alone).
BENCH_RUNS sets the pairs per figure (default 5); BENCH_VARIANTS adds other
builds of the program to the start-up, memory and small-call runs (before/after
figures).
"""
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.parse
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "e2e"))
import harness  # noqa: E402
from harness import BUILD, App, Home, end_process, wait_for  # noqa: E402

OURS = harness.BINARY
LAUNCHER = OURS.parent / "tez-helper-launch"  # what the desktop entry starts
FLOOR = BUILD / "bench" / "tez-floor"
PROBE = BUILD / "bench" / "frame-probe"
KEYCHAIN_CLI = BUILD / "tests" / "support" / "keychain_cli" / "keychain_cli"
RUNS = int(os.environ.get("BENCH_RUNS", "5"))
MIB = 1024 * 1024


# ---- printing ----
def spread(values, unit, digits=0):
    return (f"{statistics.median(values):.{digits}f} {unit} "
            f"({min(values):.{digits}f}..{max(values):.{digits}f}, n={len(values)})")


def row(label, ours, floor, unit, digits=0, higher_is_better=False, other="floor"):
    line = f"  {label:<34} ours {spread(ours, unit, digits):<34}"
    if floor:
        ratio = statistics.median(ours) / statistics.median(floor)
        line += f" {other} {spread(floor, unit, digits):<34} ratio {ratio:.2f}x"
        if higher_is_better:
            line += " (of the floor's rate)"
    print(line, flush=True)


# ---- processes ----
def descendants(pid):
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        for task in Path(f"/proc/{p}/task").glob("*"):
            try:
                todo += [int(k) for k in (task / "children").read_text().split()]
            except OSError:
                pass
    return out


def rollup(pid):
    """(private KiB, PSS KiB, name) of one process from smaps_rollup."""
    fields = {}
    try:
        for line in Path(f"/proc/{pid}/smaps_rollup").read_text().splitlines():
            parts = line.split()
            if len(parts) >= 2 and parts[0].endswith(":"):
                fields[parts[0][:-1]] = int(parts[1])
        name = Path(f"/proc/{pid}/comm").read_text().strip()
    except OSError:
        return 0, 0, "?"
    return fields.get("Private_Clean", 0) + fields.get("Private_Dirty", 0), fields.get("Pss", 0), name


def memory_of(pid):
    """Private MiB and PSS MiB summed over the host and every web, network and GPU process."""
    private = pss = 0
    names = []
    for p in descendants(pid):
        pr, ps, name = rollup(p)
        private += pr
        pss += ps
        names.append(f"{name}:{pr // 1024}")
    return private / 1024, pss / 1024, names


# ---- launch -> drawn ----
def drawn_ms(binary, home):
    out = subprocess.run([str(PROBE), "--", str(binary)], env=home.env(), capture_output=True, text=True,
                         timeout=120)
    if out.returncode != 0:
        raise RuntimeError(f"frame-probe {binary.name}: {out.stderr.strip()}")
    fields = dict(kv.split("=") for kv in out.stdout.split())
    return float(fields["window"]), float(fields["drawn"])


def bench_startup():
    print("launch -> page drawn (screen probe: the settled picture first on screen; floor: its static page)")
    # BENCH_VARIANTS: more builds of the program (paths, space-separated) to run in the same pairs.
    ours = [OURS] + [Path(v) for v in os.environ.get("BENCH_VARIANTS", "").split()]
    # A new user has no API key: the Files page first shows its empty state and,
    # once the keys are read, cross-fades to "Set up your API key". A user with a
    # key (every start after the first day) sees the empty state or the list at once.
    users = [("new user, no API key", None)]
    if KEYCHAIN_CLI.exists():
        users.append(("user with an API key", "tez-api-key:live"))
    for user, key in users:
        if key:
            subprocess.run([str(KEYCHAIN_CLI), "set", key, "bench-live-key"], capture_output=True, timeout=20)
        try:
            print(f"  {user}:")
            homes = {b: Home() for b in ours + [FLOOR]}
            for b, h in homes.items():
                drawn_ms(b, h)  # the first start of a new user creates its folders: not timed
            res = {b: ([], []) for b in homes}
            for _ in range(RUNS):
                for b in homes:
                    w, d = drawn_ms(b, homes[b])
                    res[b][0].append(w)
                    res[b][1].append(d)
            for b in ours:
                name = "" if len(ours) == 1 else f" ({b})"
                row("window mapped" + name, res[b][0], res[FLOOR][0], "ms")
                row("Files page / floor page drawn" + name, res[b][1], res[FLOOR][1], "ms")
            for h in homes.values():
                h.cleanup()
        finally:
            if key:
                subprocess.run([str(KEYCHAIN_CLI), "delete", key], capture_output=True, timeout=20)


# ---- idle memory ----
def cpu_ticks(pid):
    total = 0
    for p in descendants(pid):
        try:
            fields = Path(f"/proc/{p}/stat").read_text().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])
        except (OSError, IndexError):
            pass
    return total


def wait_idle(pid, window=3.0, share=0.03, timeout=180.0):
    """Waits until the process tree has used under SHARE of one core for WINDOW seconds."""
    hz = os.sysconf("SC_CLK_TCK")
    end_at = time.monotonic() + timeout
    before = cpu_ticks(pid)
    while time.monotonic() < end_at:
        time.sleep(window)
        now = cpu_ticks(pid)
        if (now - before) / hz < share * window:
            return
        before = now
    raise TimeoutError("the program did not go idle")


def idle_memory(binary, home):
    p = subprocess.Popen([str(binary)], env=home.env(), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        time.sleep(5)
        wait_idle(p.pid)
        return memory_of(p.pid)
    finally:
        end_process(p, grace=10)


def bench_memory():
    print("idle memory once the drawn program's processes use no CPU (Private_Clean + Private_Dirty, and PSS, of the host and its web processes)")
    ours = [OURS] + [Path(v) for v in os.environ.get("BENCH_VARIANTS", "").split()]
    homes = {b: Home() for b in ours + [FLOOR]}
    res = {b: ([], []) for b in homes}
    names = {}
    for _ in range(max(3, RUNS // 2)):
        for b in homes:
            pr, ps, n = idle_memory(b, homes[b])
            res[b][0].append(pr)
            res[b][1].append(ps)
            names[b] = n
    for b in ours:
        name = "" if len(ours) == 1 else f" ({b})"
        row("private" + name, res[b][0], res[FLOOR][0], "MiB", 1)
        row("PSS" + name, res[b][1], res[FLOOR][1], "MiB", 1)
    for b in homes:
        print(f"    last run, private MiB per process ({b}): {' '.join(names[b])}")
    for h in homes.values():
        h.cleanup()


# ---- bridge ----
class Floor(App):
    """The floor under WebKitWebDriver. It writes no start-up line: its start
    waits for the page alone."""

    binary = FLOOR

    def start(self, wait_started=True):
        super().start(wait_started=False)
        if wait_started:
            wait_for(lambda: self.execute("return document.readyState") == "complete", what="page load")
        return self


# One page-side script for both: `call` is the only difference. Each call of
# the harness defines window.__bench = {small, textUp, textDown, bytesUp, bytesDown}.
OURS_CALLS = r"""
const s = window.__TEZ_SHELL__;
const dir = await s.invoke('get_data_dir', {});
const path = dir + '/bench.bin';
// Text rides on the settings store's in-memory entries (never saved here: the
// page saves only when a setting changes, and the key is deleted afterwards).
const rid = await s.invoke('plugin:store|load', {path: 'settings.json'});
// Base64 as the page's bytes module does it: the web view's own codec where it has one.
const fromBase64 = (t) => { if (Uint8Array.fromBase64) return Uint8Array.fromBase64(t);
  const s = atob(t); const out = new Uint8Array(s.length); for (let i = 0; i < s.length; i++) out[i] = s.charCodeAt(i); return out; };
const toBase64 = (bytes) => { if (bytes.toBase64) return bytes.toBase64(); let r = ''; for (let i = 0; i < bytes.length; i += 0x8000)
  r += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000)); return btoa(r); };
// The bytes travel as the page's fs binding sends them: as bytes where the
// bridge carries bytes, otherwise as base64 text.
let raw = true;
try { await s.invoke('plugin:fs|write_file', {path, data: new Uint8Array(4), options: {}}); } catch (e) { raw = false; }
let stored = 0;
window.__bench = {
  small: () => s.invoke('plugin:app|version', {}),
  textUp: (t) => s.invoke('plugin:store|set', {rid, key: 'bench-text', value: t}),
  textDown: async (n) => { if (stored !== n) { await s.invoke('plugin:store|set', {rid, key: 'bench-text', value: 'x'.repeat(n)}); stored = n; }
    const r = await s.invoke('plugin:store|get', {rid, key: 'bench-text'}); return r.value; },
  forget: () => s.invoke('plugin:store|delete', {rid, key: 'bench-text'}),
  bytesUp: (b) => s.invoke('plugin:fs|write_file', {path, data: raw ? b : toBase64(b), options: {}}),
  bytesDown: async (n) => { if (stored !== -n) { await window.__bench.bytesUp(new Uint8Array(n).fill(0xa5)); stored = -n; }
    const r = await s.invoke('plugin:fs|read_file', {path}); return typeof r === 'string' ? fromBase64(r) : new Uint8Array(r); },
  mode: raw ? 'bytes' : 'base64',
};
"""

# A script message carries no binary form (a typed array arrives as an object
# of ten million keys), so the floor's bytes travel as base64 text.
FLOOR_CALLS = r"""
const h = window.webkit.messageHandlers.floor;
window.__bench = {
  small: () => h.postMessage('x'),
  textUp: (t) => h.postMessage(t),
  textDown: (n) => h.postMessage('source-text:' + n),
  bytesUp: (b) => h.postMessage(b.toBase64()),
  bytesDown: async (n) => Uint8Array.fromBase64(await h.postMessage('source-base64:' + n)),
  mode: 'base64 text through the raw handler',
};
"""

SETUP = ("const done = arguments[arguments.length - 1]; (async () => { %s })()"
         ".then(() => done(window.__bench.mode), e => done('error: ' + e));")

# Every measurement returns milliseconds (or calls per second for "pipelined").
MEASURE = r"""
const done = arguments[arguments.length - 1];
const [what, n] = [arguments[0], arguments[1]];
const b = window.__bench;
(async () => {
  if (what === 'latency') {
    // The page's clock ticks in whole milliseconds: time batches of fifty
    // sequential calls, after two hundred that warm the path up.
    for (let i = 0; i < 200; i++) await b.small();
    const t = [];
    for (let k = 0; k < 20; k++) { const s = performance.now();
      for (let i = 0; i < 50; i++) await b.small(); t.push((performance.now() - s) / 50); }
    t.sort((x, y) => x - y); return t[t.length >> 1];
  }
  if (what === 'pipelined') {
    await Promise.all(Array.from({length: n}, () => b.small()));
    const s = performance.now();
    await Promise.all(Array.from({length: n}, () => b.small()));
    return n / ((performance.now() - s) / 1000);
  }
  if (what === 'textUp') { const t = 'x'.repeat(n); const s = performance.now(); await b.textUp(t); return performance.now() - s; }
  if (what === 'textDown') { await b.textDown(n); const s = performance.now(); const r = await b.textDown(n);
    if (r.length !== n) throw new Error('short text ' + r.length); return performance.now() - s; }
  if (what === 'bytesUp') { const d = new Uint8Array(n).fill(0xa5); const s = performance.now(); await b.bytesUp(d); return performance.now() - s; }
  if (what === 'bytesDown') { await b.bytesDown(n); const s = performance.now(); const r = await b.bytesDown(n);
    if (r.length !== n) throw new Error('short bytes ' + r.length); return performance.now() - s; }
  throw new Error('unknown ' + what);
})().then(done, e => done('error: ' + e));
"""


def measure(app, what, n=0):
    r = app.execute_async(MEASURE, what, n, timeout=900)
    if isinstance(r, str):
        raise RuntimeError(f"{what}: {r}")
    return r


def bench_bridge():
    print("bridge: the same page-side script; ours through window.__TEZ_SHELL__.invoke, the floor through a raw"
          " script-message handler")
    ours, floor = App(), Floor()
    ours.start()
    floor.start()
    for a in (ours, floor):
        a._request("POST", f"/session/{a.session}/timeouts", {"script": 600000})
    try:
        for a in (ours, floor):
            wait_idle(a.pids()[0])  # the page's own start-up has finished
        modes = [a.execute_async(SETUP % calls, timeout=60) for a, calls in ((ours, OURS_CALLS), (floor, FLOOR_CALLS))]
        if any(m.startswith("error") for m in modes):
            raise RuntimeError(f"bench calls: {modes}")
        print(f"  (raw bytes: ours as {modes[0]}, floor {modes[1]}; text up = plugin:store|set, down ="
              f" plugin:store|get; bytes up = plugin:fs|write_file, down = plugin:fs|read_file)")
        idle = {a: memory_of(a.pids()[0])[0] for a in (ours, floor)}
        cases = [("small call latency", "latency", 0, "ms", 3, False),
                 ("1,000 small calls in flight", "pipelined", 1000, "calls/s", 0, True),
                 ("10 MiB text page -> host", "textUp", 10 * MIB, "ms", 0, False),
                 ("10 MiB text host -> page", "textDown", 10 * MIB, "ms", 0, False),
                 ("10 MiB bytes page -> host", "bytesUp", 10 * MIB, "ms", 0, False),
                 ("10 MiB bytes host -> page", "bytesDown", 10 * MIB, "ms", 0, False)]
        per = {}
        for label, what, n, unit, digits, hib in cases:
            res = {ours: [], floor: []}
            for _ in range(RUNS if what in ("latency", "pipelined") else max(3, RUNS // 2 + 1)):
                for a in (ours, floor):
                    res[a].append(measure(a, what, n))
            per[what] = res
            row(label, res[ours], res[floor], unit, digits, hib)
        for kind in ("text", "bytes"):
            up, down = per[kind + "Up"], per[kind + "Down"]
            rt = {a: [u + d for u, d in zip(up[a], down[a])] for a in (ours, floor)}
            row(f"10 MiB {kind} round trip (up + down)", rt[ours], rt[floor], "ms")

        # Ten more 10 MiB calls (text up, bytes down), then a minute idle: does memory come back?
        for _ in range(5):
            for a in (ours, floor):
                measure(a, "textUp", 10 * MIB)
                measure(a, "bytesDown", 10 * MIB)
        ours.execute_async("const d = arguments[0]; window.__bench.forget().then(() => d(1), () => d(0));")
        after = {a: memory_of(a.pids()[0])[0] for a in (ours, floor)}
        time.sleep(60)
        later = {a: memory_of(a.pids()[0]) for a in (ours, floor)}
        for a, name in ((ours, "ours"), (floor, "floor")):
            print(f"  private memory {name}: {idle[a]:.1f} MiB before the large calls, {after[a]:.1f} MiB right after"
                  f" ten more 10 MiB calls, {later[a][0]:.1f} MiB one minute later"
                  f" ({later[a][0] - idle[a]:+.1f} MiB; per process {' '.join(later[a][2])})")
    finally:
        ours.stop()
        floor.stop()
        ours.home.cleanup()
        floor.home.cleanup()


def bench_calls():
    """Small calls only, for ours and every BENCH_VARIANTS build beside the floor, round after round."""
    print("small calls: ours through window.__TEZ_SHELL__.invoke (plugin:app|version), the floor through a raw"
          " script-message handler")
    # One instance of the program per session: the builds take turns, each started afresh every round.
    builds = [OURS] + [Path(v) for v in os.environ.get("BENCH_VARIANTS", "").split()]
    cases = (("small call latency", "latency", 0, "ms", 3, False),
             ("1,000 small calls in flight", "pipelined", 1000, "calls/s", 0, True))
    res = {(b, what): [] for b in builds + [FLOOR] for _, what, *_ in cases}

    def ready(a, calls):
        a._request("POST", f"/session/{a.session}/timeouts", {"script": 600000})
        wait_idle(a.pids()[0])
        mode = a.execute_async(SETUP % calls, timeout=60)
        if mode.startswith("error"):
            raise RuntimeError(f"bench calls: {mode}")

    floor = Floor()
    floor.start()
    try:
        ready(floor, FLOOR_CALLS)
        for _ in range(RUNS):
            for b in builds:
                a = App()
                a.binary = b
                try:
                    a.start()
                    ready(a, OURS_CALLS)
                    for _, what, n, *_ in cases:
                        res[(b, what)].append(measure(a, what, n))
                        res[(FLOOR, what)].append(measure(floor, what, n))
                finally:
                    a.stop()
                    a.home.cleanup()
    finally:
        floor.stop()
        floor.home.cleanup()
    for label, what, n, unit, digits, hib in cases:
        for b in builds:
            row(label + ("" if len(builds) == 1 else f" ({b})"), res[(b, what)], res[(FLOOR, what)], unit, digits,
                hib)


# ---- link hand-over -> first request ----
def bench_link():
    from service import Service
    print("link hand-over -> the document's request at the test service; the second launch by the launcher the"
          " desktop entry names, and by the program itself, by turns")
    if not KEYCHAIN_CLI.exists():
        print("  skipped: keychain_cli not built")
        return
    subprocess.run([str(KEYCHAIN_CLI), "set", "tez-api-key:dev", "bench-dev-key"], capture_output=True, timeout=20)
    home = Home()
    home.install_default_program("tez-bench-open", "exit 0\n", ["text/plain"])
    launches = {"launcher": LAUNCHER, "program": OURS}
    res = {k: {"request": [], "exit": [], "page": []} for k in launches}
    with Service() as svc:
        p = subprocess.Popen([str(OURS)], env=home.env(), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            wait_for(lambda: "Deep link listener started" in home.log_text(), timeout=60, what="page start-up")
            att = 700
            for i in range(RUNS + 1):
                for who, binary in launches.items():
                    att += 1
                    svc.add_document(att, f"note{att}.txt", b"bench\n" * 100)
                    link = "vezovaded://open?" + urllib.parse.urlencode(
                        dict(id=att, host=f"localhost:{svc.port}", coll="jobs", ref=f"B-{att}", name=f"note{att}.txt"))
                    path = f"/api/attachment/{att}/edit"
                    t0 = time.monotonic()
                    q = subprocess.Popen([str(binary), link], env=home.env(), stdout=subprocess.DEVNULL,
                                         stderr=subprocess.DEVNULL)
                    exited = None
                    while not any(r["path"] == path for r in svc.requests()):
                        if exited is None and q.poll() is not None:
                            exited = (time.monotonic() - t0) * 1000
                        if time.monotonic() - t0 > 30:
                            raise RuntimeError("the document's request did not come")
                        time.sleep(0.002)
                    request = (time.monotonic() - t0) * 1000
                    q.wait(30)
                    wait_for(lambda: f"note{att}.txt" in home.log_text(), timeout=30, what="download logged")
                    # The page's own timing lines: arrival -> handler, handler -> the download call.
                    log = home.log_text()
                    since = re.findall(r"\[perf:open\] handler entry .*\(since deep-link \+(\d+)ms\)", log)
                    begin = re.findall(r"\[perf:open\] download begin \+\d+ms \(total \+(\d+)ms\)", log)
                    if i > 0:  # the first links also load the key store: not timed
                        res[who]["request"].append(request)
                        res[who]["exit"].append(exited if exited is not None else (time.monotonic() - t0) * 1000)
                        if since and begin:
                            res[who]["page"].append(float(since[-1]) + float(begin[-1]))
                    time.sleep(2)
        finally:
            end_process(p, grace=10)
            subprocess.run([str(KEYCHAIN_CLI), "delete", "tez-api-key:dev"], capture_output=True, timeout=20)
            home.cleanup()
    for who in launches:
        row(f"{who}: -> GET .../edit", res[who]["request"], None, "ms")
        row(f"{who}: launch exits", res[who]["exit"], None, "ms")
        if res[who]["page"]:
            row(f"{who}: page, link -> call", res[who]["page"], None, "ms")
    ratio = statistics.median(res["launcher"]["request"]) / statistics.median(res["program"]["request"])
    print(f"  launcher / program: {ratio:.2f}x")


# ---- transfers through the real bridge ----
def bench_transfer():
    from service import Service
    size = int(os.environ.get("BENCH_TRANSFER_MB", "256"))
    print(f"transfers through the page's bridge against the test service (curl beside them; {size} MiB file,"
          " 50 concurrent downloads of 4 MiB)")
    work = Path(tempfile.mkdtemp(prefix="tez-bench-"))
    with Service() as svc, App() as app:
        app._request("POST", f"/session/{app.session}/timeouts", {"script": 600000})
        svc.add_document(1, "big.bin", os.urandom(size * MIB))
        for i in range(50):
            svc.add_document(100 + i, f"p{i}.bin", os.urandom(4 * MIB))
        dest = Path(wait_for(lambda: app.invoke("get_data_dir")[1], what="data folder")) / "bench"
        dest.mkdir(parents=True, exist_ok=True)
        base = f"http://localhost:{svc.port}"
        script = r"""
const done = arguments[arguments.length - 1]; const [urls, dest] = [arguments[0], arguments[1]];
const s = performance.now();
Promise.all(urls.map((url) => window.__TEZ_SHELL__.invoke('download_file', {url, authToken: 'k', destDir: dest})))
  .then(() => done(performance.now() - s), (e) => done('error: ' + e));"""

        def ours(urls):
            for f in dest.iterdir():
                f.unlink()
            r = app.execute_async(script, urls, str(dest), timeout=600)
            if isinstance(r, str):
                raise RuntimeError(r)
            return r

        def curl(urls):
            for f in work.iterdir():
                f.unlink()
            args = ["curl", "-s", "--no-progress-meter", "--parallel", "--parallel-max", "50"]
            for k, u in enumerate(urls):
                args += ["-o", str(work / f"{k}.bin"), u]
            t0 = time.monotonic()
            subprocess.run(args, check=True, timeout=600)
            return (time.monotonic() - t0) * 1000

        one = [f"{base}/api/attachment/1/edit"]
        many = [f"{base}/api/attachment/{100 + i}/edit" for i in range(50)]
        for label, urls in ((f"download_file {size} MiB", one), ("50 concurrent download_file", many)):
            a, b = [], []
            for _ in range(3):
                a.append(ours(urls))
                b.append(curl(urls))
            row(label, a, b, "ms", other="curl")
    subprocess.run(["rm", "-rf", str(work)])
    print("  (the command bodies alone, without the page: bench/transfer.sh)")


PARTS = {"startup": bench_startup, "memory": bench_memory, "bridge": bench_bridge, "calls": bench_calls, "link": bench_link,
         "transfer": bench_transfer}


def main():
    parts = sys.argv[1:] or list(PARTS)
    for b in (OURS, FLOOR, PROBE):
        if not b.exists():
            sys.exit(f"bench: {b} missing (build the project first)")
    print(f"ours {OURS}, floor {FLOOR}; {RUNS} pairs; {os.cpu_count()} cores, load {os.getloadavg()[0]:.1f}")
    for part in parts:
        PARTS[part]()


if __name__ == "__main__":
    main()
