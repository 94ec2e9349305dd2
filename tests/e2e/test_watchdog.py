"""The hang watchdog and our native dialogs: while one is open, a web process
that leaves the pings unanswered is left running (the dialog's own work on
the main loop, a folder chooser completing a typed path, holds the answers
up), and once it closes the watchdog ends a hung process again. WebDriver
opens the dialogs; the page's process is ended only at the very end, which
ends the driver's session, so the program is then ended by hand."""
import os
import signal
import subprocess
import unittest

from harness import App, X11_TOOL, wait_for
from test_web_process import HANG_LINE as ENDING, stopped, web_processes

LEFT_RUNNING = "left running while a native dialog is open"

# How each dialog is opened from the page, and the title its window has.
DIALOGS = [
    ("message", "plugin:dialog|message", {"message": "Still there?", "title": "Watchdog check", "kind": "info"},
     "Watchdog check"),
    ("folder chooser", "choose_data_dir", {}, "Choose folder for TEZ Helper files"),
]


def window_shown(title):
    return subprocess.run([str(X11_TOOL), "state", title], capture_output=True, text=True,
                          timeout=10).stdout.strip() == "viewable"


class WatchdogAndDialogs(unittest.TestCase):
    def test_no_web_process_is_ended_while_a_native_dialog_is_open(self):
        for what, command, args, title in DIALOGS:
            with self.subTest(what):
                self.check(command, args, title)

    def check(self, command, args, title):
        # The watchdog's limit shortened from 30 s to 2 s (a test seam under --automation).
        app = App(env={"TEZ_TEST_HANG_MS": "2000"}).start()
        try:
            wait_for(lambda: "Deep link listener started" in app.home.log_text(), timeout=60, what="the page's start-up")
            # Not waited for: the call answers when the dialog closes.
            app.execute("window.__TEZ_SHELL__.invoke(arguments[0], arguments[1]).catch(() => {})", command, args)
            wait_for(lambda: window_shown(title), what=f"the dialog {title!r}")
            [web] = web_processes_of(app)
            with stopped(web):
                wait_for(lambda: LEFT_RUNNING in app.home.log_text(), timeout=60, interval=0.2,
                         what="the watchdog holding back")
                self.assertNotIn(ENDING, app.home.log_text())
            # The dialog closed, the watchdog counts again.
            subprocess.run([str(X11_TOOL), "close", title], capture_output=True, timeout=10, check=True)
            wait_for(lambda: not window_shown(title), what="the dialog closed")
            self.assertEqual(web_processes_of(app), [web])
            with stopped(web):
                wait_for(lambda: ENDING in app.home.log_text(), timeout=60, interval=0.2, what="hang line")
        finally:
            for pid in app.pids():
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            app.stop()
            app.home.cleanup()


def web_processes_of(app):
    [program] = app.pids()
    return web_processes(program)


if __name__ == "__main__":
    unittest.main()
