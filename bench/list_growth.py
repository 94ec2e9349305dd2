#!/usr/bin/env python3
"""The program as its list of checked-out files grows, beside its floor in the
same run. Prints figures only, each against its goal.

    bench/list-growth.sh [BUILD_DIR] [part ...]

Parts (all by default):
  page     launch -> Files page drawn with N ready records, against the same
           program with none (goal: 500 within 1.5x)
  memory   idle private memory of the web process per record (goal: 100 KiB)
  idle     wake-ups a second at idle, 0 and 500 records, beside the floor
           (goal: at most 1)
  save     saving the list after one change at 500 records, against a plain
           write, fsync and rename of the same bytes (goal: within 3x)
BENCH_RUNS sets the runs per figure (default 5); BENCH_RECORDS the lengths
(default "10 100 500").
"""
import json
import os
import statistics
import subprocess
import sys
import time
import uuid
from datetime import datetime, timezone
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "e2e"))
import side_by_side as sbs  # noqa: E402
from harness import App, Home, end_process, wait_for  # noqa: E402

RUNS = sbs.RUNS
LENGTHS = [int(n) for n in os.environ.get("BENCH_RECORDS", "10 100 500").split()]


def seed(home, n):
    """A files.json of N ready documents, each in a record folder of its own, with its file on disk."""
    data_dir = home.home / "Documents" / "TEZ Helper"
    now = datetime.now(timezone.utc).isoformat().replace("+00:00", "Z")
    records = []
    for i in range(n):
        folder = data_dir / "Valuations" / f"B-{i}" / "Editing"
        folder.mkdir(parents=True, exist_ok=True)
        path = folder / f"report-{i}.docx"
        path.write_bytes(b"bench document\n")
        records.append({"id": str(uuid.uuid4()), "attachmentId": str(10_000 + i), "localPath": str(path),
                        "filename": path.name, "mimetype": "application/vnd.openxmlformats-officedocument"
                        ".wordprocessingml.document", "srcCollection": "jobs", "srcRef": f"B-{i}", "srcHost": "",
                        "mode": "attachment", "isPrimary": True, "checkedOutAt": now, "status": "ready"})
    home.app_data.mkdir(parents=True, exist_ok=True)
    (home.app_data / "files.json").write_text(json.dumps({"checkedOutFiles": records}, indent=2))


def goal(text, value, limit):
    print(f"  -> {text}: {value:.2f} (goal {limit}) {'met' if value <= limit else 'NOT met'}", flush=True)


def prepared_home(n):
    home = Home()
    sbs.drawn_ms(sbs.OURS, home)  # the first start creates the folders: not timed
    seed(home, n)
    return home


def bench_page():
    print("launch -> Files page drawn (screen probe), N ready records against none, the floor beside")
    homes = {n: prepared_home(n) for n in [0] + LENGTHS}
    floor = Home()
    sbs.drawn_ms(sbs.FLOOR, floor)
    res = {n: [] for n in homes}
    res["floor"] = []
    for _ in range(RUNS):
        for n, h in homes.items():
            seed(h, n)  # as the last run left it
            res[n].append(sbs.drawn_ms(sbs.OURS, h)[1])
        res["floor"].append(sbs.drawn_ms(sbs.FLOOR, floor)[1])
    sbs.row("none", res[0], res["floor"], "ms")
    for n in LENGTHS:
        sbs.row(f"{n} records (ratio to none)", res[n], res[0], "ms", other="none")
    if 500 in res:
        goal("500 records / none", statistics.median(res[500]) / statistics.median(res[0]), 1.5)
    for h in list(homes.values()) + [floor]:
        h.cleanup()


def measured_idle(n, measure):
    """MEASURE of the program's process, started on N ready records and let settle; ended after."""
    home = prepared_home(n)
    p = subprocess.Popen([str(sbs.OURS)], env=home.env(), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_for(lambda: "Deep link listener started" in home.log_text(), timeout=120, what="page start-up")
        time.sleep(3)
        sbs.wait_idle(p.pid)
        return measure(p.pid)
    finally:
        end_process(p, grace=10)
        home.cleanup()


def web_private_mib(pid):
    return sum(sbs.rollup(p)[0] for p in sbs.descendants(pid) if sbs.rollup(p)[2].startswith("WebKitWebProces")) / 1024


def bench_memory():
    print("idle private memory of the web process, per record")
    res = {n: [] for n in [0] + LENGTHS}
    for _ in range(max(2, RUNS // 2)):
        for n in res:
            res[n].append(measured_idle(n, web_private_mib))
    sbs.row("web process, no records", res[0], None, "MiB", 1)
    for n in LENGTHS:
        per = (statistics.median(res[n]) - statistics.median(res[0])) * 1024 / n
        sbs.row(f"web process, {n} records", res[n], res[0], "MiB", 1, other="none")
        goal(f"KiB per record at {n}", per, 100)


def wakeups(pid, seconds=20.0):
    """Context switches a second of every thread of the process tree: each is a thread waking or being woken."""
    def per_thread():
        seen = {}
        for p in sbs.descendants(pid):
            for task in Path(f"/proc/{p}/task").glob("*"):
                try:
                    n = 0
                    for line in (task / "status").read_text().splitlines():
                        if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                            n += int(line.split()[1])
                    seen[(p, task.name)] = n
                except OSError:
                    pass
        return seen
    before = per_thread()
    time.sleep(seconds)
    after = per_thread()
    # A thread that began meanwhile counts from zero; one that ended, up to its last sample.
    return sum(n - before.get(k, 0) for k, n in after.items()) / seconds


def bench_idle():
    print("wake-ups a second at idle (context switches of every thread over 20 s), the floor beside")
    floor = []
    res = {0: [], 500: []}
    for _ in range(max(2, RUNS // 2)):
        h = Home()
        p = subprocess.Popen([str(sbs.FLOOR)], env=h.env(), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            time.sleep(3)
            sbs.wait_idle(p.pid)
            floor.append(wakeups(p.pid))
        finally:
            end_process(p, grace=10)
            h.cleanup()
        for n in res:
            res[n].append(measured_idle(n, wakeups))
    for n in res:
        sbs.row(f"{n} records", res[n], floor, "/s", 2)
        goal(f"wake-ups a second at {n} records", statistics.median(res[n]), 1)


SAVE = r"""
const done = arguments[arguments.length - 1];
const s = window.__TEZ_SHELL__;
(async () => {
  const rid = await s.invoke('plugin:store|load', {path: 'files.json'});
  const list = (await s.invoke('plugin:store|get', {rid, key: 'checkedOutFiles'})).value;
  const times = {patch: [], whole: []};
  for (let k = 0; k < 21; k++) {
    const f = {...list[k % list.length], error: 'bench ' + k};
    list[k % list.length] = f;
    let t = performance.now();
    await s.invoke('plugin:store|patch', {rid, key: 'checkedOutFiles', upsert: [f], remove: [], length: list.length});
    await s.invoke('plugin:store|save', {rid});
    times.patch.push(performance.now() - t);
    t = performance.now();
    await s.invoke('plugin:store|set', {rid, key: 'checkedOutFiles', value: JSON.parse(JSON.stringify(list))});
    await s.invoke('plugin:store|save', {rid});
    times.whole.push(performance.now() - t);
  }
  return times;
})().then(done, (e) => done('error: ' + e));
"""


def plain_write_ms(folder, data, runs=21):
    out = []
    for _ in range(runs):
        tmp = folder / ".bench-plain.tmp"
        t = time.perf_counter()
        fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        os.write(fd, data)
        os.fsync(fd)
        os.close(fd)
        os.rename(tmp, folder / ".bench-plain.json")
        out.append((time.perf_counter() - t) * 1000)
    (folder / ".bench-plain.json").unlink()
    return out


def bench_save():
    print("saving the list at 500 records after one change: by change (patch + save) and whole (set + save),"
          " from the page, against a plain write + fsync + rename of the same bytes")
    home = prepared_home(500)
    with App(home=home) as app:
        app._request("POST", f"/session/{app.session}/timeouts", {"script": 600000})
        wait_for(lambda: "Deep link listener started" in home.log_text(), timeout=120, what="page start-up")
        r = app.execute_async(SAVE, timeout=600)
        if isinstance(r, str):
            raise RuntimeError(r)
        data = (home.app_data / "files.json").read_bytes()
        plain = plain_write_ms(home.app_data, data)
    sbs.row(f"by change ({len(data) // 1024} KiB file)", r["patch"], plain, "ms", 2, other="plain")
    sbs.row("whole list", r["whole"], plain, "ms", 2, other="plain")
    goal("by change / plain write", statistics.median(r["patch"]) / statistics.median(plain), 3)
    home.cleanup()


PARTS = {"page": bench_page, "memory": bench_memory, "idle": bench_idle, "save": bench_save}


def main():
    parts = sys.argv[1:] or list(PARTS)
    print(f"ours {sbs.OURS}, floor {sbs.FLOOR}; {RUNS} runs; {os.cpu_count()} cores, load {os.getloadavg()[0]:.1f}")
    for part in parts:
        PARTS[part]()


if __name__ == "__main__":
    main()
