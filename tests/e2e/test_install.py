"""The program as installed with `cmake --install --prefix ~/.local`, as the
README says, reached the ways a browser hands over a link: `gio open` and
`xdg-open` (its generic mode, xdg-utils 1.1.3) through the installed desktop
entry, with the install's bin folder not on PATH and the desktop's data
folders as they are by default (the user's own ~/.local/share among them)."""
import os
import re
import shutil
import subprocess
import tempfile
import unittest
from pathlib import Path

from harness import BUILD, Home, pids_in_home, wait_for

ENTRY = "com.korvash.tez-helper.desktop"


def link(n):
    # A host with no key stored: the page refuses it without contacting anything.
    return f"vezovaded://open?id={n}&host=localhost%3A1&coll=jobs&ref=J-{n}&name=Doc{n}.docx"


def install(prefix):
    return subprocess.run(["cmake", "--install", str(BUILD), "--prefix", str(prefix)], capture_output=True,
                          text=True, timeout=300)


class Installed(unittest.TestCase):
    def setUp(self):
        self.home = Home()
        self.addCleanup(self.home.cleanup)
        self.prefix = self.home.home / ".local"
        done = install(self.prefix)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.program = self.prefix / "bin" / "tez-helper"
        path = ":".join(p for p in os.environ.get("PATH", "").split(":") if not p.startswith(str(self.home.root)))
        self.env = self.home.env({"PATH": path})
        for name in ("XDG_DATA_DIRS", "XDG_CURRENT_DESKTOP", "DESKTOP_SESSION"):
            self.env.pop(name, None)

    def tearDown(self):
        for pid in self.pids():
            os.kill(pid, 9)
        wait_for(lambda: not self.pids(), what="installed program gone")

    def pids(self):
        return pids_in_home("^" + re.escape(str(self.program)), self.home.home)

    def gio_open(self, url):
        # The program gio starts inherits its streams: a file, not a pipe that stays open.
        with tempfile.TemporaryFile("w+") as err:
            code = subprocess.run(["gio", "open", url], env=self.env, stdout=subprocess.DEVNULL, stderr=err,
                                  timeout=30).returncode
            err.seek(0)
            self.assertEqual((code, err.read()), (0, ""))

    def assert_started_then_handed_over(self, opener):
        """The first link starts the installed program, the second reaches that same instance."""
        opener(link(1))
        [pid] = wait_for(self.pids, what="the installed program started by the first link")
        want = [str(self.program).encode(), link(1).encode()]

        def cmdline():
            return Path(f"/proc/{pid}/cmdline").read_bytes().split(b"\0")[:2]
        # The launcher becomes the program with the same arguments (exec, same process); on a
        # loaded machine that takes a moment after the process is first seen.
        wait_for(lambda: cmdline() == want, timeout=60, what="the launcher to become the program")
        self.assertEqual(cmdline(), want)
        wait_for(lambda: f"deep-link received url={link(1)}" in self.home.log_text(), timeout=60,
                 what="the first link in the page")

        opener(link(2))
        wait_for(lambda: f"deep-link received url={link(2)} mode=warm" in self.home.log_text(), timeout=60,
                 what="the second link in the running page")
        self.assertEqual(self.pids(), [pid])

    def test_entry_names_the_installed_program_and_the_user_database_knows_it(self):
        apps = self.prefix / "share" / "applications"
        entry = (apps / ENTRY).read_text()
        self.assertIn(f"\nExec={self.prefix}/bin/tez-helper-launch %u\n", entry)
        self.assertIn("x-scheme-handler/vezovaded=" + ENTRY, (apps / "mimeinfo.cache").read_text())
        check = subprocess.run(["desktop-file-validate", str(apps / ENTRY)], capture_output=True, text=True)
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)

    def test_gio_open_starts_the_program_then_hands_the_next_link_to_it(self):
        self.assert_started_then_handed_over(self.gio_open)

    def test_xdg_open_in_its_generic_mode_starts_the_program_then_hands_the_next_link_to_it(self):
        env = dict(self.env, XDG_CURRENT_DESKTOP="X-Generic")
        # The README's registration step, then the opener that browsers call.
        subprocess.run(["xdg-mime", "default", ENTRY, "x-scheme-handler/vezovaded"], env=env, check=True, timeout=30)
        query = subprocess.run(["xdg-mime", "query", "default", "x-scheme-handler/vezovaded"], env=env,
                               capture_output=True, text=True, timeout=30)
        self.assertEqual(query.stdout.strip(), ENTRY)
        openers = []

        def xdg_open(url):
            # xdg-open's generic mode runs the entry's program in the foreground:
            # the first call lasts as long as the program it started.
            log = tempfile.TemporaryFile("w+")
            p = subprocess.Popen(["xdg-open", url], env=env, stdout=log, stderr=subprocess.STDOUT)
            openers.append((p, log))
            return p

        def end_openers():
            for p, log in openers:
                try:
                    p.wait(10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
                log.close()

        self.addCleanup(end_openers)
        self.assert_started_then_handed_over(xdg_open)
        second, log = openers[1]
        self.assertEqual(second.wait(30), 0)
        log.seek(0)
        self.assertEqual(log.read(), "")


class RefusedPrefixes(unittest.TestCase):
    """Prefixes no desktop entry can name for both GLib and xdg-open are refused before anything is copied."""

    def test_each_is_refused_with_the_reason_and_nothing_installed(self):
        root = Path(tempfile.mkdtemp(prefix="tez-install-"))
        self.addCleanup(shutil.rmtree, root, ignore_errors=True)
        cases = [
            ("my apps", "a blank"),
            ("tab\there", "a blank"),
            ("new\nExec=/bin/sh -c id", "a line break"),
            ("cr\rhere", "a carriage return"),
            ("100%u", "%"),
            ("cost$1", "a character that the desktop entry's Exec key must quote"),
            ("it's", "a character that the desktop entry's Exec key must quote"),
            ("semi;colon", "a character that the desktop entry's Exec key must quote"),
        ]
        for name, why in cases:
            with self.subTest(prefix=name):
                prefix = root / name
                done = install(prefix)
                self.assertNotEqual(done.returncode, 0)
                message = " ".join(done.stderr.split())
                self.assertIn(f"holds {why},", message)
                self.assertIn("Nothing was installed.", message)
                self.assertFalse(prefix.exists(), f"{name!r}: {list(prefix.rglob('*'))}")
        self.assertEqual(list(root.iterdir()), [])


if __name__ == "__main__":
    unittest.main()
