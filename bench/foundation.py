#!/usr/bin/env python3
"""Start-up, bridge and memory figures of the real program (run by hand; prints figures).

    tests/e2e/run.sh is not needed: run it as
    tests/with-session.sh bash -c 'Xvfb :91 & sleep 1; DISPLAY=:91 /usr/bin/python3 bench/foundation.py'
"""
import os
import statistics
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "e2e"))
from harness import BINARY, App, Home, wait_for  # noqa: E402

RUNS = 5


def clock_ticks():
    return os.sysconf(os.sysconf_names["SC_CLK_TCK"])


def process_start_epoch(pid):
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    start_ticks = int(fields[19])
    btime = next(int(l.split()[1]) for l in Path("/proc/stat").read_text().splitlines() if l.startswith("btime"))
    return btime + start_ticks / clock_ticks()


def descendants(pid):
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        try:
            kids = Path(f"/proc/{p}/task/{p}/children").read_text().split()
        except OSError:
            kids = []
        todo += [int(k) for k in kids]
    return out


def pss_kib(pid):
    try:
        for line in Path(f"/proc/{pid}/smaps_rollup").read_text().splitlines():
            if line.startswith("Pss:"):
                return int(line.split()[1])
    except OSError:
        pass
    return 0


def pct(values, q):
    values = sorted(values)
    return values[min(len(values) - 1, int(round(q / 100 * (len(values) - 1))))]


def launch_to_started():
    times = []
    for _ in range(RUNS):
        home = Home()
        t0 = time.monotonic()
        p = subprocess.Popen([str(BINARY)], env=home.env(), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for(lambda: "TEZ Helper started" in home.log_text(), interval=0.002, what="start-up line")
        times.append((time.monotonic() - t0) * 1000)
        p.terminate()
        p.wait(10)
        home.cleanup()
    return times


def main():
    started = launch_to_started()
    print(f"launch -> 'TEZ Helper started': median {statistics.median(started):.0f} ms over {RUNS} runs")

    with App() as app:
        pid = app.pids()[0]
        # WebKitGTK exposes no paint timing entries; the first animation frame
        # after the page's root has rendered stands for the first paint.
        r = app.execute_async(
            "const done = arguments[0]; const p = performance.getEntriesByType('paint');"
            "const nav = performance.getEntriesByType('navigation')[0];"
            "requestAnimationFrame(() => done({origin: performance.timeOrigin,"
            " paint: p.length ? p[0].startTime : null, load: nav ? nav.loadEventEnd : null}));")
        start = process_start_epoch(pid)
        if r["paint"] is not None:
            print(f"launch -> first paint (under WebDriver): {((r['origin'] + r['paint']) / 1000 - start) * 1000:.0f} ms")
        elif r["load"]:
            print(f"launch -> page load event, first frame after it (under WebDriver): "
                  f"{((r['origin'] + r['load']) / 1000 - start) * 1000:.0f} ms")

        # The page's clock is coarse (1 ms), so calls are timed in batches of ten
        # sequential round trips and each batch gives its mean.
        rt = app.execute_async(
            "const done = arguments[0]; const t = [];"
            "(async () => { for (let b = 0; b < 100; b++) { const s = performance.now();"
            " for (let i = 0; i < 10; i++) {"
            "  try { await window.__TEZ_SHELL__.invoke('bench_no_such_command', {}); } catch (e) {} }"
            " t.push((performance.now() - s) / 10); } done(t); })();", timeout=120)
        print(f"bridge round trip (1000 calls, 100 batches of 10): mean {statistics.mean(rt):.3f} ms, "
              f"median {statistics.median(rt):.3f} ms, p95 {pct(rt, 95):.3f} ms")

        app.listen("deep-link://new-url")
        hand, seen = [], []
        for i in range(RUNS):
            t0 = time.monotonic()
            app.launch_second(f"vezovaded://bench/{i}")
            hand.append((time.monotonic() - t0) * 1000)
            wait_for(lambda: len(app.events("deep-link://new-url")) > i, interval=0.002, what="event")
            seen.append((time.monotonic() - t0) * 1000)
        print(f"second launch: exits after median {statistics.median(hand):.0f} ms, "
              f"event in page after median {statistics.median(seen):.0f} ms")

        time.sleep(3)
        procs = descendants(pid)
        total = sum(pss_kib(p) for p in procs)
        print(f"idle memory (PSS of host and web view processes, {len(procs)} processes): {total / 1024:.1f} MiB")


if __name__ == "__main__":
    main()
