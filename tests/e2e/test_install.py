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
        # The launcher's processes as well: its path begins with the program's.
        return pids_in_home("^" + re.escape(str(self.program)), self.home.home)

    def program_pids(self):
        return [pid for pid in self.pids() if cmdline(pid)[:1] == [str(self.program).encode()]]

    def gio_open(self, url):
        # The program gio starts inherits its streams: a file, not a pipe that stays open.
        with tempfile.TemporaryFile("w+") as err:
            code = subprocess.run(["gio", "open", url], env=self.env, stdout=subprocess.DEVNULL, stderr=err,
                                  timeout=30).returncode
            err.seek(0)
            self.assertEqual((code, err.read()), (0, ""))

    def assert_started_then_handed_over(self, opener):
        """The first link starts the installed program detached from its caller,
        the second reaches that same instance."""
        opener(link(1))
        [pid] = wait_for(self.program_pids, timeout=60, what="the installed program started by the first link")
        self.assertEqual(cmdline(pid)[:2], [str(self.program).encode(), link(1).encode()])
        # Its own session, no terminal, and none of the caller's streams: once it holds
        # its name, all three are /dev/null and the launcher has returned.
        self.assertEqual(stat(pid)[5], str(pid))
        wait_for(lambda: [os.readlink(f"/proc/{pid}/fd/{fd}") for fd in (0, 1, 2)] == ["/dev/null"] * 3,
                 timeout=60, what="the program's streams let go of")
        wait_for(lambda: self.pids() == [pid], timeout=60, what="the launcher to return")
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

    def test_xdg_open_in_its_generic_mode_returns_and_the_program_keeps_running(self):
        env = dict(self.env, XDG_CURRENT_DESKTOP="X-Generic")
        # The README's registration step, then the opener that browsers call.
        subprocess.run(["xdg-mime", "default", ENTRY, "x-scheme-handler/vezovaded"], env=env, check=True, timeout=30)
        query = subprocess.run(["xdg-mime", "query", "default", "x-scheme-handler/vezovaded"], env=env,
                               capture_output=True, text=True, timeout=30)
        self.assertEqual(query.stdout.strip(), ENTRY)

        def xdg_open(url):
            # xdg-open's generic mode runs the entry's program and waits for it; a
            # pipe for its output shows that the program holds none of the caller's.
            p = subprocess.run(["xdg-open", url], env=env, capture_output=True, text=True, timeout=120)
            self.assertEqual((p.returncode, p.stdout, p.stderr), (0, "", ""))

        self.assert_started_then_handed_over(xdg_open)


def cmdline(pid):
    try:
        return Path(f"/proc/{pid}/cmdline").read_bytes().split(b"\0")
    except FileNotFoundError:
        return []


def stat(pid):
    """/proc/PID/stat's fields from 0: pid, command name, state, parent, process group, session, ..."""
    text = Path(f"/proc/{pid}/stat").read_text()
    return [str(pid), text[text.index("(") + 1:text.rindex(")")]] + text[text.rindex(")") + 2:].split()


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
