"""The whole cycle with a real office editor: LibreOffice Writer as the
default program for Word and OpenDocument text, with its profile as a user's
(its "Confirm File Format" question on saving in Word format left on). The
link comes by a second launch, the document is checked out and LibreOffice
opens it and locks it; an edit typed and saved with the keyboard (xdotool),
a Word document kept in Word format as a user answers the question;
LibreOffice closed; Send back confirmed; the service then holds LibreOffice's
bytes, the document is unlocked and the local copy gone. LibreOffice takes
its time on a loaded machine: every step waits on what LibreOffice does, with
wide bounds."""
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

from harness import App, Home, pids_in_home, wait_for
from service import Service
from test_edit_cycle import DEV_KEY_NAME, DOCX, KEY, SHOTS, Page, deep_link, keychain, lock_file, row

ODT = "application/vnd.oasis.opendocument.text"
WRITER = "libreoffice-writer.desktop"
TYPED = "Edited in Writer by the test. "
SLOW = 180  # seconds: LibreOffice may take 20 s and more to start on a busy machine

# A profile that starts straight into the document: no tip of the day, no
# first-run wizard. The question before saving in another format than ODF stays.
PROFILE = """<?xml version="1.0" encoding="UTF-8"?>
<oor:items xmlns:oor="http://openoffice.org/2001/registry" xmlns:xs="http://www.w3.org/2001/XMLSchema"
  xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance">
<item oor:path="/org.openoffice.Office.Common/Misc"><prop oor:name="ShowTipOfTheDay" oor:op="fuse"><value>false</value></prop></item>
<item oor:path="/org.openoffice.Office.Common/Misc"><prop oor:name="FirstRun" oor:op="fuse"><value>false</value></prop></item>
<item oor:path="/org.openoffice.Setup/Office"><prop oor:name="ooSetupInstCompleted" oor:op="fuse"><value>true</value></prop></item>
</oor:items>
"""


def document_text(data):
    """The text of a Word document's body, or of an OpenDocument text's."""
    with zipfile.ZipFile(io.BytesIO(data)) as z:
        if "word/document.xml" in z.namelist():
            return "".join(re.findall(r"<w:t(?:\s[^>]*)?>([^<]*)</w:t>", z.read("word/document.xml").decode()))
        return re.sub(r"<[^>]+>", "", z.read("content.xml").decode())


# LibreOffice's question when a document is saved in a format other than ODF.
FORMAT_QUESTION = "Confirm File Format"


def window_named(name):
    """The id of a visible window whose title holds the name, or None."""
    ids = xdotool("search", "--onlyvisible", "--name", re.escape(name)).stdout.split()
    return ids[0] if ids else None


def xdotool(*args):
    return subprocess.run(["xdotool", *args], capture_output=True, text=True, timeout=30)


class RealEditor(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # The document to start from, made by LibreOffice itself (own profile, no window).
        cls.fixtures = Path(tempfile.mkdtemp(prefix="tez-writer-"))
        (cls.fixtures / "Report.txt").write_text("Quarterly valuation report.\n")
        for kind in ("docx", "odt"):
            subprocess.run(["soffice", f"-env:UserInstallation=file://{cls.fixtures}/profile", "--headless",
                            "--convert-to", kind, "--outdir", str(cls.fixtures), str(cls.fixtures / "Report.txt")],
                           check=True, capture_output=True, timeout=SLOW)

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
        return pids_in_home("soffice", self.home.home)

    def window_named(self, name):
        return window_named(name)

    def records(self):
        try:
            return json.loads((self.home.app_data / "files.json").read_text()).get("checkedOutFiles", [])
        except (FileNotFoundError, ValueError):
            return []

    def test_a_word_document_edited_in_writer_kept_in_word_format_and_sent_back(self):
        saved = self.edit_in_writer_and_send_back(31, "Report.docx", asks_format=True)
        with zipfile.ZipFile(io.BytesIO(saved)) as z:
            self.assertIn("word/document.xml", z.namelist())

    def test_an_opendocument_text_edited_in_writer_and_sent_back(self):
        saved = self.edit_in_writer_and_send_back(32, "Report.odt", asks_format=False)
        with zipfile.ZipFile(io.BytesIO(saved)) as z:
            self.assertEqual(z.read("mimetype"), ODT.encode())

    def save_as_a_user_does(self, window, doc, original, asks_format):
        """Types the edit and saves it with the keyboard; to LibreOffice's format
        question (a Word document) answers Keep current format, its default
        button ("Use Word 2007-365!"), with Enter."""
        for attempt in range(3):
            xdotool("windowraise", window)
            xdotool("windowfocus", "--sync", window)
            xdotool("type", "--delay", "30", TYPED)
            xdotool("key", "--window", window, "ctrl+s")
            try:
                if asks_format:
                    question = wait_for(lambda: self.window_named(FORMAT_QUESTION), timeout=60, interval=0.5,
                                        what="LibreOffice's format question")
                    xdotool("windowfocus", "--sync", question)
                    xdotool("key", "--window", question, "Return")
                wait_for(lambda: doc.read_bytes() != original and TYPED.strip() in document_text(doc.read_bytes()),
                         timeout=60, interval=0.5, what="the saved edit")
                break
            except (TimeoutError, zipfile.BadZipFile, KeyError):
                if attempt == 2:
                    raise
        self.assertIsNone(self.window_named(FORMAT_QUESTION))

    def edit_in_writer_and_send_back(self, att_id, name, asks_format):
        for t in (DOCX, ODT):
            q = subprocess.run(["xdg-mime", "query", "default", t], env=self.home.env(), capture_output=True,
                               text=True, timeout=30)
            self.assertEqual(q.stdout.strip(), WRITER, t)
        original = (self.fixtures / name).read_bytes()
        self.svc.add_document(att_id, name, original)
        self.app = App(self.home, env={"TEZ_TEST_DIALOG_ANSWERS": "Yes"}).start()
        page = Page(self.app)
        page.find('[data-testid="files-onboarding"]')

        # The link, handed over by a second launch as the browser does.
        ref = f"J-{att_id}"
        link = deep_link(id=att_id, host=f"localhost:{self.svc.port}", coll="jobs", ref=ref, name=name)
        rc, _, err = self.app.launch_second(link)
        self.assertEqual(rc, 0, err)
        data_dir = Path(wait_for(lambda: self.app.invoke("get_data_dir")[1], what="data folder"))
        doc = data_dir / "Dev" / "Valuations" / ref / "Editing" / name
        wait_for(doc.exists, timeout=60, what="the downloaded document")
        self.assertEqual(self.svc.state()["locked"], [str(att_id)])

        # LibreOffice opens it and takes its lock; the page shows the record as being edited.
        wait_for(self.writer_pids, timeout=60, what="LibreOffice started for the document")
        wait_for(lambda: lock_file(doc).exists(), timeout=SLOW, what="LibreOffice's lock file")
        page.wait_text(row(name, "file-status"), "Editing", timeout=SLOW)
        self.assertFalse(page.enabled('[data-testid="row-send-back"]'))

        window = wait_for(lambda: self.window_named(name), timeout=SLOW, interval=0.5, what="LibreOffice's window")
        self.save_as_a_user_does(window, doc, original, asks_format)

        # Close LibreOffice cleanly: it removes its lock and ends.
        xdotool("windowfocus", "--sync", window)
        xdotool("key", "--window", window, "ctrl+q")
        wait_for(lambda: not self.writer_pids(), timeout=SLOW, what="LibreOffice closed")
        self.assertFalse(lock_file(doc).exists())
        saved = doc.read_bytes()
        self.assertIn(TYPED.strip(), document_text(saved))

        # Send back, confirmed (the test seam answers the question with Yes).
        wait_for(lambda: page.enabled('[data-testid="row-send-back"]'), timeout=SLOW, what="send back offered")
        page.click('[data-testid="row-send-back"]')
        wait_for(lambda: not any(r.get("isPrimary") for r in self.records()), timeout=SLOW, what="record gone")
        wait_for(lambda: "Uploaded and unlocked: " + name in self.home.log_text(), timeout=60, what="unlock line")
        self.assertEqual(self.svc.document(att_id, name), saved)
        self.assertEqual(self.svc.state()["locked"], [])
        self.assertEqual(len([r for r in self.svc.requests()
                              if r["method"] == "PUT" and r["path"] == f"/api/attachment/{att_id}/helperunlock"]), 1)
        self.assertFalse(doc.exists())
        return saved


if __name__ == "__main__":
    unittest.main()
