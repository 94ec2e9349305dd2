"""The whole cycle with a real office editor: LibreOffice Writer as the
default program for Word and OpenDocument text. The link comes by a second
launch, the document is checked out and LibreOffice opens it and locks it; an
edit typed and saved with the keyboard (xdotool) in Word format; LibreOffice
closed; Send back confirmed; the service then holds LibreOffice's bytes, the
document is unlocked and the local copy gone. LibreOffice takes its time on a
loaded machine: every step waits on what LibreOffice does, with wide bounds."""
import io
import json
import os
import re
import shutil
import subprocess
import tempfile
import unittest
import zipfile
from pathlib import Path

from harness import App, Home, wait_for
from service import Service
from test_edit_cycle import DEV_KEY_NAME, DOCX, KEY, SHOTS, Page, deep_link, keychain, lock_file, row

ODT = "application/vnd.oasis.opendocument.text"
WRITER = "libreoffice-writer.desktop"
NAME = "Report.docx"
TYPED = "Edited in Writer by the test. "
SLOW = 180  # seconds: LibreOffice may take 20 s and more to start on a busy machine

# A profile that starts straight into the document: no tip of the day, no
# first-run wizard, no question before saving in Word format.
PROFILE = """<?xml version="1.0" encoding="UTF-8"?>
<oor:items xmlns:oor="http://openoffice.org/2001/registry" xmlns:xs="http://www.w3.org/2001/XMLSchema"
  xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance">
<item oor:path="/org.openoffice.Office.Common/Misc"><prop oor:name="ShowTipOfTheDay" oor:op="fuse"><value>false</value></prop></item>
<item oor:path="/org.openoffice.Office.Common/Misc"><prop oor:name="FirstRun" oor:op="fuse"><value>false</value></prop></item>
<item oor:path="/org.openoffice.Office.Common/Save/Document"><prop oor:name="WarnAlienFormat" oor:op="fuse"><value>false</value></prop></item>
<item oor:path="/org.openoffice.Setup/Office"><prop oor:name="ooSetupInstCompleted" oor:op="fuse"><value>true</value></prop></item>
</oor:items>
"""


def document_text(data):
    """The text of a Word document's body."""
    with zipfile.ZipFile(io.BytesIO(data)) as z:
        return "".join(re.findall(r"<w:t(?:\s[^>]*)?>([^<]*)</w:t>", z.read("word/document.xml").decode()))


def xdotool(*args):
    return subprocess.run(["xdotool", *args], capture_output=True, text=True, timeout=30)


class RealEditor(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # The document to start from, made by LibreOffice itself (own profile, no window).
        cls.fixtures = Path(tempfile.mkdtemp(prefix="tez-writer-"))
        (cls.fixtures / "Report.txt").write_text("Quarterly valuation report.\n")
        subprocess.run(["soffice", f"-env:UserInstallation=file://{cls.fixtures}/profile", "--headless",
                        "--convert-to", "docx", "--outdir", str(cls.fixtures), str(cls.fixtures / "Report.txt")],
                       check=True, capture_output=True, timeout=SLOW)
        cls.original = (cls.fixtures / NAME).read_bytes()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.fixtures, ignore_errors=True)

    def setUp(self):
        keychain("set", DEV_KEY_NAME, KEY)
        self.home = Home()
        (self.home.config / "mimeapps.list").write_text(f"[Default Applications]\n{DOCX}={WRITER}\n{ODT}={WRITER}\n")
        profile = self.home.config / "libreoffice" / "4" / "user"
        profile.mkdir(parents=True)
        (profile / "registrymodifications.xcu").write_text(PROFILE)
        self.svc = Service()
        self.svc.__enter__()
        self.app = None

    def tearDown(self):
        if self.app and self.app.session:
            SHOTS.mkdir(parents=True, exist_ok=True)
            try:
                self.app.screenshot(SHOTS / f"{self.id()}.png")
            except Exception:
                pass
            self.app.stop()
        for pid in self.writer_pids():
            os.kill(pid, 9)
        self.svc.__exit__()
        keychain("delete", DEV_KEY_NAME)
        self.home.cleanup()

    def writer_pids(self):
        out = subprocess.run(["pgrep", "-f", "soffice"], capture_output=True, text=True).stdout.split()
        mine = []
        for pid in out:
            try:
                if f"HOME={self.home.home}".encode() in Path(f"/proc/{pid}/environ").read_bytes().split(b"\0"):
                    mine.append(int(pid))
            except OSError:
                pass
        return mine

    def writer_window(self):
        ids = xdotool("search", "--onlyvisible", "--name", re.escape(NAME)).stdout.split()
        return ids[0] if ids else None

    def records(self):
        try:
            return json.loads((self.home.app_data / "files.json").read_text()).get("checkedOutFiles", [])
        except (FileNotFoundError, ValueError):
            return []

    def test_edit_in_writer_and_send_back(self):
        for t in (DOCX, ODT):
            q = subprocess.run(["xdg-mime", "query", "default", t], env=self.home.env(), capture_output=True,
                               text=True, timeout=30)
            self.assertEqual(q.stdout.strip(), WRITER, t)
        self.svc.add_document(31, NAME, self.original)
        self.app = App(self.home, env={"TEZ_TEST_DIALOG_ANSWERS": "Yes"}).start()
        page = Page(self.app)
        page.find('[data-testid="files-onboarding"]')

        # The link, handed over by a second launch as the browser does.
        link = deep_link(id=31, host=f"localhost:{self.svc.port}", coll="jobs", ref="J-31", name=NAME)
        rc, _, err = self.app.launch_second(link)
        self.assertEqual(rc, 0, err)
        data_dir = Path(wait_for(lambda: self.app.invoke("get_data_dir")[1], what="data folder"))
        doc = data_dir / "Dev" / "Valuations" / "J-31" / "Editing" / NAME
        wait_for(doc.exists, timeout=60, what="the downloaded document")
        self.assertEqual(self.svc.state()["locked"], ["31"])

        # LibreOffice opens it and takes its lock; the page shows the record as being edited.
        wait_for(self.writer_pids, timeout=60, what="LibreOffice started for the document")
        wait_for(lambda: lock_file(doc).exists(), timeout=SLOW, what="LibreOffice's lock file")
        page.wait_text(row(NAME, "file-status"), "Editing", timeout=SLOW)
        self.assertFalse(page.enabled('[data-testid="row-send-back"]'))

        # Type an edit and save it with the keyboard; Word format is kept.
        window = wait_for(self.writer_window, timeout=SLOW, interval=0.5, what="LibreOffice's window")
        for attempt in range(3):
            xdotool("windowraise", window)
            xdotool("windowfocus", "--sync", window)
            xdotool("type", "--delay", "30", TYPED)
            xdotool("key", "--window", window, "ctrl+s")
            try:
                wait_for(lambda: doc.read_bytes() != self.original and TYPED.strip() in document_text(doc.read_bytes()),
                         timeout=60, interval=0.5, what="the saved edit")
                break
            except (TimeoutError, zipfile.BadZipFile, KeyError):
                if attempt == 2:
                    raise

        # Close LibreOffice cleanly: it removes its lock and ends.
        xdotool("windowfocus", "--sync", window)
        xdotool("key", "--window", window, "ctrl+q")
        wait_for(lambda: not self.writer_pids(), timeout=SLOW, what="LibreOffice closed")
        self.assertFalse(lock_file(doc).exists())
        saved = doc.read_bytes()
        self.assertIn(TYPED.strip(), document_text(saved))
        with zipfile.ZipFile(io.BytesIO(saved)) as z:
            self.assertIn("word/document.xml", z.namelist())

        # Send back, confirmed (the test seam answers the question with Yes).
        wait_for(lambda: page.enabled('[data-testid="row-send-back"]'), timeout=SLOW, what="send back offered")
        page.click('[data-testid="row-send-back"]')
        wait_for(lambda: not any(r.get("isPrimary") for r in self.records()), timeout=SLOW, what="record gone")
        wait_for(lambda: "Uploaded and unlocked: " + NAME in self.home.log_text(), timeout=60, what="unlock line")
        self.assertEqual(self.svc.document(31, NAME), saved)
        self.assertEqual(self.svc.state()["locked"], [])
        self.assertEqual(len([r for r in self.svc.requests()
                              if r["method"] == "PUT" and r["path"] == "/api/attachment/31/helperunlock"]), 1)
        self.assertFalse(doc.exists())


if __name__ == "__main__":
    unittest.main()
