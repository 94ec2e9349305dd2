"""The program as installed with `cmake --install --prefix`, reached the way a
browser hands over a link: `gio open` through the installed desktop entry,
with the install's bin folder not on PATH."""
import os
import re
import shutil
import subprocess
import tempfile
import unittest
from pathlib import Path

from harness import BUILD, Home, wait_for

ENTRY = "com.korvash.tez-helper.desktop"


def link(n):
    # A host with no key stored: the page refuses it without contacting anything.
    return f"vezovaded://open?id={n}&host=localhost%3A1&coll=jobs&ref=J-{n}&name=Doc{n}.docx"


class Installed(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # A prefix with characters the desktop entry's Exec key must quote.
        cls.root = Path(tempfile.mkdtemp(prefix="tez-install-"))
        cls.prefix = cls.root / "my apps $1"
        subprocess.run(["cmake", "--install", str(BUILD), "--prefix", str(cls.prefix)], check=True,
                       capture_output=True, timeout=300)
        cls.program = cls.prefix / "bin" / "tez-helper"

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root, ignore_errors=True)

    def setUp(self):
        self.home = Home()
        path = ":".join(p for p in os.environ.get("PATH", "").split(":") if not p.startswith(str(self.root)))
        self.env = self.home.env({"XDG_DATA_DIRS": f"{self.prefix / 'share'}:/usr/local/share:/usr/share",
                                  "PATH": path})

    def tearDown(self):
        for pid in self.pids():
            os.kill(pid, 9)
        wait_for(lambda: not self.pids(), what="installed program gone")
        self.home.cleanup()

    def pids(self):
        out = subprocess.run(["pgrep", "-f", "^" + re.escape(str(self.program))], capture_output=True, text=True).stdout.split()
        mine = []
        for pid in out:
            try:
                if f"HOME={self.home.home}".encode() in Path(f"/proc/{pid}/environ").read_bytes().split(b"\0"):
                    mine.append(int(pid))
            except OSError:
                pass
        return mine

    def gio_open(self, url):
        # The program gio starts inherits its streams: a file, not a pipe that stays open.
        with tempfile.TemporaryFile("w+") as err:
            code = subprocess.run(["gio", "open", url], env=self.env, stdout=subprocess.DEVNULL, stderr=err,
                                  timeout=30).returncode
            err.seek(0)
            self.assertEqual((code, err.read()), (0, ""))

    def test_entry_names_the_installed_program_and_the_prefix_database_knows_it(self):
        apps = self.prefix / "share" / "applications"
        entry = (apps / ENTRY).read_text()
        self.assertIn('\nExec="%s/bin/tez-helper-launch" %%u\n' % str(self.prefix).replace("$", "\\\\$"), entry)
        self.assertIn("x-scheme-handler/vezovaded=" + ENTRY, (apps / "mimeinfo.cache").read_text())

    def test_gio_open_starts_the_program_then_hands_the_next_link_to_it(self):
        self.gio_open(link(1))
        [pid] = wait_for(self.pids, what="the installed program started by gio open")
        self.assertEqual(Path(f"/proc/{pid}/cmdline").read_bytes().split(b"\0")[:2],
                         [str(self.program).encode(), link(1).encode()])
        wait_for(lambda: f"deep-link received url={link(1)}" in self.home.log_text(), timeout=60,
                 what="the first link in the page")

        self.gio_open(link(2))
        wait_for(lambda: f"deep-link received url={link(2)} mode=warm" in self.home.log_text(), timeout=60,
                 what="the second link in the running page")
        self.assertEqual(self.pids(), [pid])


if __name__ == "__main__":
    unittest.main()
