#!/usr/bin/env python3
"""Round-trip figures of the data-folder commands that the page repeats, through
the real program (run by hand; prints figures). is_office_locked is polled every
300 ms while the page waits for an editor, so its time bounds the polling cost.

    tests/with-session.sh bash -c 'Xvfb :91 & x=$!; sleep 1; DISPLAY=:91 /usr/bin/python3 bench/data_dir.py; kill $x'
"""
import statistics
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "e2e"))
from harness import App  # noqa: E402

CALLS = 200


def figures(name, times):
    times = sorted(t * 1000 for t in times)
    p95 = times[int(len(times) * 0.95) - 1]
    print(f"{name:<32} median {statistics.median(times):7.3f} ms   p95 {p95:7.3f} ms   max {times[-1]:7.3f} ms")


def main():
    with App() as app:
        folder = app.home.home / "Documents" / "TEZ Helper"
        ok, value = app.invoke("configure_data_dir", {"path": str(folder)})
        assert ok, value
        editing = folder / "jobs" / "7" / "Editing"
        editing.mkdir(parents=True)
        doc = editing / "Report.docx"
        doc.write_bytes(b"PK\x03\x04")
        # The page's own round trip, measured in the page, without WebDriver's overhead
        # (the page's clock has a resolution of about 1 ms).
        for name, cmd, args in [("get_data_dir", "get_data_dir", {}),
                                ("is_office_locked (no lock)", "is_office_locked", {"path": str(doc)}),
                                ("is_office_locked (missing doc)", "is_office_locked",
                                 {"path": str(editing / "new.docx")})]:
            times = app.execute_async(
                "const [cmd, args, n, done] = arguments; const out = [];"
                "(async () => { for (let i = 0; i < n; i++) { const t = performance.now();"
                " await window.__TEZ_SHELL__.invoke(cmd, args); out.push((performance.now() - t) / 1000); }"
                " done(out); })();", cmd, args, CALLS, timeout=120)
            figures(name, times)


if __name__ == "__main__":
    main()
