#!/usr/bin/env python3
"""Bridge calls of the real program beside the raw web view (prints figures).

Small-call latency, 1,000 small calls in flight, 10 MiB of text and 10 MiB of
raw bytes there and back; how long the window's main loop took to answer
(_NET_WM_PING, one ping after another) while the large calls ran; and the host's
private memory idle, after ten 10 MiB calls, and a minute later.

The raw web view (bench/bridge_calls/raw_echo.c, built here with cc) is one
GTK window with one WebKitGTK view whose message handler answers every message
with the text it got; it carries bytes as base64 text, the only form its
messages take. Ours: plugin:app|version, plugin:path|basename of the text (it
comes back whole), plugin:fs|write_file + read_file of the bytes.

Run inside a test session with only loopback, as the e2e tests are:
    tests/loopback-only.sh tests/with-session.sh bash -c \
      'Xvfb :91 & sleep 1; DISPLAY=:91 /usr/bin/python3 bench/bridge_calls.py [--quick]'
"""
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "e2e"))
from harness import TITLE, X11_TOOL, HostApp, wait_for  # noqa: E402

CALLS_JS = (HERE / "bridge_calls" / "calls.js").read_text()
ROUNDS = 3
QUICK = "--quick" in sys.argv

OURS = CALLS_JS + """
const sh = window.__TEZ_SHELL__;
const calls = {
  small: () => sh.invoke("plugin:app|version", {}),
  text: (t) => sh.invoke("plugin:path|basename", {path: t}),
  bytes: async (b) => {
    await sh.invoke("plugin:fs|write_file", {path: arguments[1], data: b, options: {}});
    return Uint8Array.fromBase64(await sh.invoke("plugin:fs|read_file", {path: arguments[1]}));
  },
};
benchCalls(calls, arguments[0]).then(arguments[arguments.length - 1], e => arguments[arguments.length - 1]({error: String(e)}));
"""

FLOOR = CALLS_JS + """
const h = window.webkit.messageHandlers.floor;
const calls = {
  small: () => h.postMessage("x"),
  text: (t) => h.postMessage(t),
  bytes: async (b) => Uint8Array.fromBase64(await h.postMessage(b.toBase64())),
};
setTimeout(() => benchCalls(calls, ONLY).then(r => h.postMessage("done:" + JSON.stringify(r)),
                                   e => h.postMessage("done:" + JSON.stringify({error: String(e)}))), 200);
"""


def build_floor(tmp):
    exe = Path(tmp) / "raw_echo"
    flags = subprocess.run(["pkg-config", "--cflags", "--libs", "webkit2gtk-4.1"], capture_output=True, text=True,
                           check=True).stdout.split()
    subprocess.run(["cc", "-O2", "-o", str(exe), str(HERE / "bridge_calls" / "raw_echo.c"), *flags], check=True)
    return exe


class Pinger:
    """Pings a window's main loop for as long as it runs."""

    def __init__(self, title, seconds):
        self.p = subprocess.Popen([str(X11_TOOL), "pings", title, str(int(seconds * 1000))], stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, text=True)

    def result(self):
        self.p.terminate()
        out, err = self.p.communicate(timeout=60)
        parts = out.split()
        if len(parts) != 8:
            return None
        return {"pings": int(parts[1]), "median": float(parts[3]), "p99": float(parts[5]), "max": float(parts[7])}


def floor_run(exe, only, ping_seconds):
    with tempfile.NamedTemporaryFile("w", suffix=".js", delete=False) as f:
        f.write(FLOOR.replace("ONLY", json.dumps(only)))
        script = f.name
    p = subprocess.Popen([str(exe), script], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    pinger = None
    if ping_seconds:
        wait_for(lambda: subprocess.run([str(X11_TOOL), "state", "Bridge floor"], capture_output=True,
                                        text=True).stdout.strip() == "viewable", what="floor window")
        pinger = Pinger("Bridge floor", ping_seconds)
    out, _ = p.communicate(timeout=600)
    os.unlink(script)
    return json.loads(out.strip().splitlines()[-1]), pinger.result() if pinger else None


def private_mib(pid):
    kib = 0
    for line in Path(f"/proc/{pid}/smaps_rollup").read_text().splitlines():
        if line.startswith(("Private_Clean:", "Private_Dirty:")):
            kib += int(line.split()[1])
    return kib / 1024


def web_processes(pid):
    try:
        return [int(k) for k in Path(f"/proc/{pid}/task/{pid}/children").read_text().split()]
    except OSError:
        return []


def fmt(name, ours, floor, unit, higher_better=False):
    o, f = ours["median"], floor["median"]
    ratio = o / f if f else float("nan")
    print(f"{name}: ours {o:.3f} {unit} [{ours['range'][0]:.3f}..{ours['range'][1]:.3f}]  "
          f"raw {f:.3f} {unit} [{floor['range'][0]:.3f}..{floor['range'][1]:.3f}]  "
          f"ratio {ratio:.2f}{' (higher is better)' if higher_better else ''}")


def merge(runs):
    keys = runs[0].keys()
    return {k: {"median": statistics.median(r[k]["median"] for r in runs),
                "range": [min(r[k]["range"][0] for r in runs), max(r[k]["range"][1] for r in runs)]} for k in keys}


def main():
    with tempfile.TemporaryDirectory() as tmp:
        floor_exe = build_floor(tmp)
        ours_small, floor_small, ours_large, floor_large, pings_ours, pings_floor = [], [], [], [], [], []
        with HostApp() as app:
            docs = app.home.home / "Documents"
            docs.mkdir(exist_ok=True)
            target = str(docs / "bench.bin")
            pid = app.pids()[0]
            app._request("POST", f"/session/{app.session}/timeouts", {"script": 600000})
            wait_for(lambda: app.execute("return !!window.__TEZ_SHELL__.isolationReady"), what="frame ready")
            time.sleep(2)
            idle = private_mib(pid)
            web_idle = sum(private_mib(k) for k in web_processes(pid))
            # Paired: ours, then the floor, round after round.
            for _ in range(1 if QUICK else ROUNDS):
                ours_small.append(app.execute_async(OURS, "small", target, timeout=300))
                floor_small.append(floor_run(floor_exe, "small", 0)[0])
                pinger = Pinger(TITLE, 1000)
                r = app.execute_async(OURS, "large", target, timeout=600)
                pings_ours.append(pinger.result())
                ours_large.append(r)
                fr, fp = floor_run(floor_exe, "large", 1000)
                floor_large.append(fr)
                pings_floor.append(fp)
            for r in ours_small + ours_large + floor_small + floor_large:
                if "error" in r:
                    raise SystemExit(f"benchmark failed: {r['error']}")
            after = private_mib(pid)
            web_after = sum(private_mib(k) for k in web_processes(pid))
            time.sleep(5 if QUICK else 60)
            later = private_mib(pid)
            web_later = sum(private_mib(k) for k in web_processes(pid))

        os_, fs_ = merge(ours_small), merge(floor_small)
        ol, fl = merge(ours_large), merge(floor_large)
        fmt("small call latency", os_["small_ms"], fs_["small_ms"], "ms")
        fmt("1000 small calls in flight", os_["pipelined_per_s"], fs_["pipelined_per_s"], "calls/s", True)
        fmt("10 MiB text there and back", ol["text_10mib_ms"], fl["text_10mib_ms"], "ms")
        fmt("10 MiB bytes there and back", ol["bytes_10mib_ms"], fl["bytes_10mib_ms"], "ms")
        for name, ps in (("ours", pings_ours), ("raw", pings_floor)):
            ps = [p for p in ps if p]
            if ps:
                print(f"main loop answer during the large calls ({name}): max {max(p['max'] for p in ps):.1f} ms, "
                      f"p99 {max(p['p99'] for p in ps):.1f} ms, median {statistics.median(p['median'] for p in ps):.2f} ms "
                      f"over {sum(p['pings'] for p in ps)} pings")
        calls = (1 if QUICK else ROUNDS) * 5 * 2
        print(f"host private memory: idle {idle:.1f} MiB, after {calls} calls of 10 MiB each way {after:.1f} MiB, "
              f"{5 if QUICK else 60} s later {later:.1f} MiB ({later - idle:+.1f} MiB over idle)")
        print(f"web view processes' private memory: idle {web_idle:.1f} MiB, after the calls {web_after:.1f} MiB, "
              f"{5 if QUICK else 60} s later {web_later:.1f} MiB ({web_later - web_idle:+.1f} MiB over idle)")


if __name__ == "__main__":
    main()
