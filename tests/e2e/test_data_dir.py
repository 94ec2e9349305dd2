"""The data-folder, open, reveal and office-lock commands through the page:
"data_dir.json" across restarts, the folder picker through a stand-in portal,
open through a registered test program and reveal through a stand-in file
manager on the session bus."""
import json
import subprocess
import unittest
from pathlib import Path
from urllib.parse import quote

from harness import HostApp as App, Home, wait_for

SUPPORT = Path(__file__).resolve().parents[1] / "support"
FAKE_FILE_MANAGER = SUPPORT / "fake_file_manager" / "fake_file_manager.py"
FAKE_PORTAL = SUPPORT / "fake_portal" / "fake_file_chooser_portal.py"
TITLE = "Choose folder for TEZ Helper files"


def name_owned(name):
    out = subprocess.run(["gdbus", "call", "--session", "-d", "org.freedesktop.DBus", "-o", "/org/freedesktop/DBus",
                          "-m", "org.freedesktop.DBus.NameHasOwner", name], capture_output=True, text=True).stdout
    return "true" in out


class FakeService:
    """One of the python stand-ins, owning its bus name for the scope."""

    def __init__(self, script, name, *args):
        self.script, self.name, self.args = script, name, args

    def __enter__(self):
        self.proc = subprocess.Popen(["/usr/bin/python3", str(self.script), *map(str, self.args)])
        wait_for(lambda: name_owned(self.name), what=f"{self.name} on the bus")
        return self

    def __exit__(self, *exc):
        self.proc.terminate()
        self.proc.wait(10)
        wait_for(lambda: not name_owned(self.name), what=f"{self.name} gone")


def install_opener(home, record):
    """A default program for *.teztest files and folders that records what it is given."""
    home.install_default_program("tez-test-opener", f"printf '%s\\n' \"$1\" >> '{record}'\n",
                                 ["application/x-tez-test", "inode/directory"])
    packages = home.data / "mime" / "packages"
    packages.mkdir(parents=True, exist_ok=True)
    (packages / "tez-test.xml").write_text(
        '<?xml version="1.0"?>\n<mime-info xmlns="http://www.freedesktop.org/standards/shared-mime-info">\n'
        '  <mime-type type="application/x-tez-test"><comment>TEZ test document</comment>'
        '<glob pattern="*.teztest"/></mime-type>\n</mime-info>\n')
    subprocess.run(["update-mime-database", str(home.data / "mime")], check=True, capture_output=True)


def lines(path):
    try:
        return Path(path).read_text().splitlines()
    except FileNotFoundError:
        return []


class DataDirAcrossRestarts(unittest.TestCase):
    def setUp(self):
        self.home = Home()

    def tearDown(self):
        self.home.cleanup()

    def config_file(self):
        return self.home.app_data / "data_dir.json"

    def test_first_start_configure_then_restore(self):
        folder = self.home.home / "Documents" / "TEZ Helper"
        with App(self.home) as app:
            self.assertEqual(app.invoke("get_data_dir"), (True, None))
            self.assertNotIn("helper::data_dir", self.home.log_text())
            self.assertEqual(app.invoke("configure_data_dir", {"path": str(folder)}), (True, str(folder)))
            self.assertTrue(folder.is_dir())
            self.assertEqual(self.config_file().read_bytes(), json.dumps({"path": str(folder)}, separators=(",", ":"),
                                                                         ensure_ascii=False).encode())
            self.assertEqual(app.invoke("configure_data_dir", {"path": str(folder)}),
                             (False, "data directory already configured; use choose_data_dir to change it"))
            self.assertIn(f"[INFO][helper::data_dir] Data dir configured: {folder}", self.home.log_text())

        # Gone between runs (as on a disk not plugged in): it stays in force, and is not made again.
        folder.rmdir()
        self.home.log_file.unlink()
        with App(self.home) as app:
            self.assertEqual(app.invoke("get_data_dir"), (True, str(folder)))
            self.assertFalse(folder.exists())
            log = self.home.log_text()
            self.assertIn(f"[WARN][helper::data_dir] data directory {folder} cannot be reached: No such file or "
                          "directory (os error 2); it stays configured, and nothing is created in it until it is "
                          "there", log)
            configured = log.index(f"[INFO][helper::data_dir] Data dir configured: {folder}")
            restored = log.index(f"[INFO][helper::data_dir] Restored data dir from config: {folder}")
            self.assertLess(configured, restored)
            self.assertLess(restored, log.index("[INFO][helper] TEZ Helper started"))

    def test_remembered_home_folder_is_rejected_with_a_warning(self):
        self.home.app_data.mkdir(parents=True, exist_ok=True)
        text = json.dumps({"path": str(self.home.home)})
        self.config_file().write_text(text)
        with App(self.home) as app:
            self.assertEqual(app.invoke("get_data_dir"), (True, None))
            self.assertIn(f"[WARN][helper::data_dir] Persisted data dir rejected on startup ('{self.home.home}' is your "
                          "home directory; choose a subfolder.); will reconfigure", self.home.log_text())
        self.assertEqual(self.config_file().read_text(), text)


class DataDirCommands(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.home = Home()
        cls.opened = cls.home.root / "opened.txt"
        install_opener(cls.home, cls.opened)
        cls.app = App(cls.home, env={"GTK_USE_PORTAL": "1"}).start()
        cls.folder = cls.home.home / "Documents" / "TEZ Helper"
        ok, value = cls.app.invoke("configure_data_dir", {"path": str(cls.folder)})
        assert ok, value
        cls.editing = cls.folder / "Staging" / "jobs" / "7" / "Editing"
        cls.editing.mkdir(parents=True)

    @classmethod
    def tearDownClass(cls):
        cls.app.stop()
        cls.home.cleanup()

    def test_argument_refusals(self):
        pre = "invalid args `path` for command `open_data_path`: "
        self.assertEqual(self.app.invoke("open_data_path", {}),
                         (False, pre + "command open_data_path missing required key path"))
        self.assertEqual(self.app.invoke("open_data_path", {"path": None}),
                         (False, pre + "invalid type: null, expected a string"))
        self.assertEqual(self.app.invoke("open_data_path", {"path": 5}),
                         (False, pre + "invalid type: integer `5`, expected a string"))
        r = self.app.execute_async(
            "const done = arguments[0];"
            "window.__TEZ_SHELL__.invoke('is_office_locked', new Uint8Array([1, 2])).then("
            "v => done({ok: true, v}), e => done({ok: false, e: String(e)}));")
        self.assertEqual(r, {"ok": False, "e": "invalid args `path` for command `is_office_locked`: command "
                                               "is_office_locked expected a value for key path but the IPC call used a bytes payload"})
        self.assertEqual(self.app.invoke("get_data_dir", [1, 2]), (True, str(self.folder)))

    def test_office_lock_polling(self):
        doc = self.editing / "Ölbild.xlsx"
        doc.write_bytes(b"PK\x03\x04")
        self.assertEqual(self.app.invoke("is_office_locked", {"path": str(doc)}), (True, False))
        lock = self.editing / "~$bild.xlsx"
        lock.write_text("x")
        self.assertEqual(self.app.invoke("is_office_locked", {"path": str(doc)}), (True, True))
        lock.unlink()
        outside = self.home.home / "elsewhere.xlsx"
        self.assertEqual(self.app.invoke("is_office_locked", {"path": str(outside)}),
                         (False, f"path not inside data directory: {outside}"))

    def test_open_documents_and_folders_but_never_programs(self):
        doc = self.editing / "Bericht 1.teztest"
        doc.write_text("document")
        self.assertEqual(self.app.invoke("open_data_path", {"path": str(doc)}), (True, None))
        wait_for(lambda: str(doc) in lines(self.opened), what="the test program to get the document")
        self.assertEqual(self.app.invoke("open_data_path", {"path": str(self.folder)}), (True, None))
        wait_for(lambda: str(self.folder) in lines(self.opened), what="the test program to get the folder")

        tool = self.editing / "tool.teztest"
        tool.write_text("#!/bin/sh\ntouch /tmp/should-not-exist\n")
        tool.chmod(0o755)
        launcher = self.editing / "run.desktop"
        launcher.write_text("[Desktop Entry]\nType=Application\nExec=sh -c id\n")
        for path, cause in [(tool, "the file is marked executable and would be run, not opened"),
                            (launcher, "the file is a desktop launcher and would be run, not opened")]:
            self.assertEqual(self.app.invoke("open_data_path", {"path": str(path)}),
                             (False, f"open_path {path}: {cause}"))
        missing = self.editing / "gone.teztest"
        self.assertEqual(self.app.invoke("open_data_path", {"path": str(missing)}),
                         (False, f"open_path {missing}: No such file or directory (os error 2)"))
        # A file opened after them reaches the program; a refused one opened anyway would have come first.
        after = self.editing / "after.teztest"
        after.write_text("a")
        self.assertEqual(self.app.invoke("open_data_path", {"path": str(after)}), (True, None))
        wait_for(lambda: str(after) in lines(self.opened), what="the test program to get the later file")
        self.assertNotIn(str(tool), lines(self.opened))
        self.assertNotIn(str(launcher), lines(self.opened))

    def test_reveal_through_the_file_manager_or_the_containing_folder(self):
        doc = self.editing / "Reveal Ö.teztest"
        doc.write_text("d")
        calls = self.home.root / "file-manager.txt"
        with FakeService(FAKE_FILE_MANAGER, "org.freedesktop.FileManager1", calls):
            self.assertEqual(self.app.invoke("reveal_data_path", {"path": str(doc)}), (True, None))
        self.assertEqual([json.loads(l) for l in lines(calls)],
                         [{"method": "ShowItems", "uris": ["file://" + quote(str(doc))], "startup_id": ""}])
        # No file manager on the bus: the folder holding the item opens instead.
        self.assertEqual(self.app.invoke("reveal_data_path", {"path": str(doc)}), (True, None))
        wait_for(lambda: str(self.editing) in lines(self.opened), what="the containing folder to open")
        missing = self.editing / "gone.teztest"
        self.assertEqual(self.app.invoke("reveal_data_path", {"path": str(missing)}),
                         (False, f"reveal_item_in_dir {missing}: No such file or directory (os error 2)"))

    def test_choose_through_the_portal(self):
        # It replaces the folder in force: the class's folder is chosen again at the end.
        self.addCleanup(self.choose_class_folder_again)
        record = self.home.root / "portal.txt"
        picked = self.home.root / "Picked Ö"
        picked.mkdir()
        before = self.config_file_text()
        with FakeService(FAKE_PORTAL, "org.freedesktop.portal.Desktop", record, "cancel"):
            self.assertEqual(self.app.invoke("choose_data_dir"), (True, None))
        self.assertEqual(self.config_file_text(), before)
        with FakeService(FAKE_PORTAL, "org.freedesktop.portal.Desktop", record, "file://" + quote(str(picked))):
            self.assertEqual(self.app.invoke("choose_data_dir", {"ignored": 1}), (True, str(picked / "TEZ Helper")))
        seen = [json.loads(l) for l in lines(record)]
        self.assertEqual(seen, [{"title": TITLE, "directory": True, "current_folder": str(self.folder.parent)}] * 2)
        self.assertEqual(self.app.invoke("get_data_dir"), (True, str(picked / "TEZ Helper")))
        self.assertEqual(json.loads(self.config_file_text()), {"path": str(picked / "TEZ Helper")})
        with FakeService(FAKE_PORTAL, "org.freedesktop.portal.Desktop", record, "file:///usr"):
            self.assertEqual(self.app.invoke("choose_data_dir"), (False, "'/usr' is a system folder."))
        self.assertEqual(self.app.invoke("get_data_dir"), (True, str(picked / "TEZ Helper")))
        # A folder name typed into the chooser, which makes it: refused, it is not left behind.
        typed = self.home.home / ".typed"
        with FakeService(FAKE_PORTAL, "org.freedesktop.portal.Desktop", record, "file://" + quote(str(typed)), "make"):
            self.assertEqual(self.app.invoke("choose_data_dir"),
                             (False, f"'{typed}' is a hidden configuration directory."))
        self.assertFalse(typed.exists())

    def choose_class_folder_again(self):
        record = self.home.root / "portal-restore.txt"
        with FakeService(FAKE_PORTAL, "org.freedesktop.portal.Desktop", record,
                         "file://" + quote(str(self.folder.parent))):
            self.assertEqual(self.app.invoke("choose_data_dir"), (True, str(self.folder)))

    def config_file_text(self):
        return (self.home.app_data / "data_dir.json").read_text()


if __name__ == "__main__":
    unittest.main()
