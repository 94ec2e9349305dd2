"""The page's web process ending under the window: the error is logged and the
page starts again from its files, as at launch. Run without WebDriver, which
ends its session when the page's process goes."""
import os
import signal
import subprocess
import unittest
from contextlib import contextmanager
from pathlib import Path

from editing import EditTest, install_editor
from harness import BINARY, Home, wait_for

STARTED = "Startup cleanup complete"
LISTENING = "Deep link listener started"
HANG_LINE = "The page's web process stopped answering; ending it"


def web_processes(pid):
    """The WebKit web processes the program PID started."""
    out = subprocess.run(["pgrep", "-P", str(pid)], capture_output=True, text=True).stdout.split()
    found = []
    for pid in out:
        try:
            if b"WebKitWebProcess" in Path(f"/proc/{pid}/cmdline").read_bytes():
                found.append(int(pid))
        except OSError:
            pass
    return found


@contextmanager
def stopped(pid):
    """The process stopped for the scope, as a hung one is; let go after, unless it was ended meanwhile."""
    os.kill(pid, signal.SIGSTOP)
    try:
        yield
    finally:
        try:
            os.kill(pid, signal.SIGCONT)
        except ProcessLookupError:
            pass  # already ended, as it should be


class WebProcess(unittest.TestCase):
    def setUp(self):
        self.home = Home()
        self.proc = None

    def start(self, *args, **env):
        self.proc = subprocess.Popen([str(BINARY), *args], env={**self.home.env(), **env},
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def tearDown(self):
        if self.proc is not None:
            self.proc.kill()
            self.proc.wait(10)
        self.home.cleanup()

    def web_processes(self):
        return web_processes(self.proc.pid)

    def count(self, line):
        return self.home.log_text().count(line)

    def test_crashed_web_process_is_logged_and_the_page_starts_again(self):
        self.start()
        wait_for(lambda: self.count(STARTED) == 1, timeout=60, what="the page's start-up")
        self.assertEqual(self.count("Settings loaded"), 1)
        [web] = self.web_processes()
        os.kill(web, signal.SIGKILL)
        wait_for(lambda: "[ERROR][helper] The page's web process crashed; reloading the page" in self.home.log_text(),
                 what="crash line")
        # The page's whole start-up runs again from its files.
        wait_for(lambda: self.count(STARTED) == 2, timeout=60, what="the page's second start-up")
        self.assertEqual(self.count("Settings loaded"), 2)
        self.assertEqual(self.count("File store loaded (0 checked-out files)"), 2)
        self.assertNotIn(web, self.web_processes())
        # The new page takes links again.
        link = "vezovaded://open?id=5&host=localhost%3A1&coll=jobs&ref=J-5&name=After.docx"
        subprocess.run([str(BINARY), link], env=self.home.env(), capture_output=True, timeout=20, check=True)
        wait_for(lambda: f"deep-link received url={link}" in self.home.log_text(), what="link in the new page")
        self.assertIsNone(self.proc.poll())

    def test_hung_web_process_is_ended_and_the_page_starts_again(self):
        # The watchdog's limit shortened from 30 s to 2 s (a test seam under --automation, no driver attached).
        self.start("--automation", TEZ_TEST_HANG_MS="2000")
        wait_for(lambda: self.count(STARTED) == 1, timeout=60, what="the page's start-up")
        [web] = self.web_processes()
        with stopped(web):
            wait_for(lambda: f"[ERROR][helper] {HANG_LINE}" in self.home.log_text(), timeout=60, interval=0.2,
                     what="hang line")
        wait_for(lambda: self.count(STARTED) == 2, timeout=60, what="the page's second start-up")
        self.assertNotIn(web, self.web_processes())


class LinksAfterReload(EditTest):
    """The page that loads after its web process ended handles no link the page
    before it took: the document is neither checked out again (and so locked
    on the service) nor opened again. Without WebDriver, as above."""

    def setUp(self):
        super().setUp()
        self.proc = None
        self.addCleanup(self.end)
        install_editor(self.home, self.home.root / "opened.txt")

    def end(self):
        if self.proc is not None:
            self.proc.kill()
            self.proc.wait(10)

    def launch(self, *args, **env):
        # Under --automation for its test seams: a dialog is answered (and TEZ_TEST_HANG_MS is obeyed).
        self.proc = subprocess.Popen([str(BINARY), "--automation", *args],
                                     env=self.home.env({"TEZ_TEST_DIALOG_ANSWERS": "Ok,Ok,Ok", **env}),
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def count(self, line):
        return self.home.log_text().count(line)

    def check(self, *, cold, served, end):
        att_id = 31
        if served:
            self.svc.add_document(att_id, "Report.docx", b"PK report")
        link = self.link(att_id, "J-31", "Report.docx")
        edits = lambda: len(self.requests("GET", f"/api/attachment/{att_id}/edit"))
        self.launch(*([link] if cold else []), **({"TEZ_TEST_HANG_MS": "4000"} if end == "hang" else {}))
        wait_for(lambda: self.count(LISTENING) == 1, timeout=60, what="the page's start-up")
        if not cold:
            code = subprocess.run([str(BINARY), link], env=self.home.env(), capture_output=True, timeout=20).returncode
            self.assertEqual(code, 0)
        wait_for(lambda: edits() == 1, what="the check-out's request")
        if served:
            wait_for(lambda: (self.record(att_id) or {}).get("status") == "ready", what="document checked out")
        else:
            wait_for(lambda: 'Test seam answers dialog' in self.home.log_text(), what="the failure shown")
        [web] = web_processes(self.proc.pid)
        if end == "crash":
            os.kill(web, signal.SIGKILL)
        else:
            with stopped(web):
                wait_for(lambda: HANG_LINE in self.home.log_text(), timeout=60, interval=0.2, what="hang line")
        # The new page has handled whatever links it was given once it listens.
        wait_for(lambda: self.count(LISTENING) == 2, timeout=60, what="the page's second start-up")
        self.assertEqual(self.count(f"deep-link received url={link}"), 1)
        self.assertEqual(edits(), 1)
        self.assertIsNone(self.proc.poll())

    def test_a_link_handed_to_a_hung_page_reaches_the_next_page_once(self):
        att_id = 32
        self.svc.add_document(att_id, "Report.docx", b"PK report")
        link = self.link(att_id, "J-32", "Report.docx")
        self.launch(TEZ_TEST_HANG_MS="4000")
        wait_for(lambda: self.count(LISTENING) == 1, timeout=60, what="the page's start-up")
        [web] = web_processes(self.proc.pid)
        with stopped(web):
            # The event goes to a page that never runs it: the watchdog ends it.
            code = subprocess.run([str(BINARY), link], env=self.home.env(), capture_output=True, timeout=20).returncode
            self.assertEqual(code, 0)
            wait_for(lambda: HANG_LINE in self.home.log_text(), timeout=60, interval=0.2, what="hang line")
        wait_for(lambda: self.count(LISTENING) == 2, timeout=60, what="the page's second start-up")
        wait_for(lambda: (self.record(att_id) or {}).get("status") == "ready", what="document checked out")
        self.assertEqual(self.count(f"deep-link received url={link}"), 1)
        self.assertEqual(len(self.requests("GET", f"/api/attachment/{att_id}/edit")), 1)

    def test_a_start_link_is_not_handled_again_after_a_crash(self):
        self.check(cold=True, served=True, end="crash")

    def test_a_handed_over_link_is_not_handled_again_after_a_hang(self):
        self.check(cold=False, served=True, end="hang")

    def test_a_start_link_the_service_refused_is_not_tried_again_after_a_crash(self):
        self.check(cold=True, served=False, end="crash")


if __name__ == "__main__":
    unittest.main()
