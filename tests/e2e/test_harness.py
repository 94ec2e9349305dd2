"""The harness's own start of a session: one more start after a new session
that got no answer, none after one that answered an error."""
import io
import shutil
import tempfile
import unittest
from pathlib import Path
from unittest import mock

import harness
from harness import App, WebDriverError

FAKE_DRIVER = Path(__file__).resolve().parent / "fakes" / "stalling_driver.py"


class SessionStart(unittest.TestCase):
    def start(self, plan, timeout=1.0):
        scratch = Path(tempfile.mkdtemp(prefix="tez-e2e-driver-"))
        self.addCleanup(shutil.rmtree, scratch, ignore_errors=True)
        (scratch / "plan").write_text(" ".join(plan))
        self.log = scratch / "log"
        self.log.write_text("")
        app = App()
        self.addCleanup(app.home.cleanup)
        # A program that ends at once: sleep 1, under a name of its own.
        app.binary = scratch / "program"
        app.binary.symlink_to("/bin/sleep")
        app.driver_command = ["/usr/bin/python3", str(FAKE_DRIVER), str(scratch / "plan"), str(self.log)]
        self.addCleanup(app.stop)
        self.said = io.StringIO()
        with mock.patch.object(harness, "SESSION_START_TIMEOUT", timeout), mock.patch("sys.stderr", self.said):
            app.start(wait_started=False)
        return app

    def requests(self):
        return [line for line in self.log.read_text().splitlines() if line.startswith("POST")]

    def test_a_start_with_no_answer_is_made_once_more_from_the_home_as_it_was(self):
        app = self.start(["silent", "ok"])
        self.assertEqual(app.session, "session-2")
        self.assertEqual(self.requests(), ["POST /session silent", "POST /session ok"])
        self.assertFalse((app.home.home / "left-by-a-silent-start").exists())

    def test_three_starts_with_no_answer_fail(self):
        with self.assertRaisesRegex(TimeoutError, "no answer, 3 times; the last: no answer in 1.0 s; last log line"):
            self.start(["silent", "silent", "silent", "ok"])
        self.assertEqual(len(self.requests()), 3)

    def test_a_start_whose_program_ended_is_made_once_more_without_waiting_out_the_time(self):
        # Waiting out this bound instead would end in "no answer in 600 s", not the reason below.
        app = self.start(["ends", "ok"], timeout=600.0)
        self.assertEqual(app.session, "session-2")
        self.assertEqual(self.requests(), ["POST /session ends", "POST /session ok"])
        self.assertRegex(self.said.getvalue(), r"no answer \(the program \(\d+\) ended before the session came up; ")

    def test_an_error_answer_is_not_retried(self):
        with self.assertRaisesRegex(WebDriverError, "session not created"):
            self.start(["error", "ok"])
        self.assertEqual(self.requests(), ["POST /session error"])


if __name__ == "__main__":
    unittest.main()
