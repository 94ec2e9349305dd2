"""What the edit tests share: the Dev key in the session's real keychain, the
stand-in service, a stand-in editor or LibreOffice Writer as the real one,
and the set-up and tear-down around them (EditTest, WriterTest)."""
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
from urllib.parse import urlencode

from harness import App, BUILD, Home, Page, let_go_of_held_keys, pids_in_home, wait_for
from service import Service

KEYCHAIN_CLI = BUILD / "tests" / "support" / "keychain_cli" / "keychain_cli"
DEV_KEY_NAME = "tez-api-key:dev"
KEY = "e2e-dev-key-0123456789"
DOCX = "application/vnd.openxmlformats-officedocument.wordprocessingml.document"
ODT = "application/vnd.oasis.opendocument.text"
WRITER = "libreoffice-writer.desktop"
SHOTS = Path(os.environ.get("TEZ_E2E_SHOTS", "/tmp/tez-e2e-shots"))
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

# LibreOffice's question when a document is saved in a format other than ODF.
FORMAT_QUESTION = "Confirm File Format"


def keychain(*args):
    """The session's real keychain, outside any instance of the program."""
    out = subprocess.run([str(KEYCHAIN_CLI), *args], capture_output=True, text=True, timeout=20).stdout
    assert " ok " in out, out


def install_editor(home, record):
    """The default program for Word documents: notes what it was given and,
    like an office editor, writes ".~lock.NAME#" beside the document."""
    home.install_default_program("tez-test-editor",
                                 f"printf '%s\\n' \"$1\" >> '{record}'\n"
                                 # An editor takes a moment to start before it locks the file.
                                 "sleep 1\n"
                                 ": > \"$(dirname \"$1\")/.~lock.$(basename \"$1\")#\"\n", [DOCX])


def lock_file(doc):
    return doc.parent / f".~lock.{doc.name}#"


def row(name, testid):
    """The element data-testid=TESTID in the Files page's row of the document NAME."""
    return (f"//div[@data-testid='file-row'][.//span[@class='file-name' and text()='{name}']]"
            f"//*[@data-testid='{testid}']")


def deep_link(**query):
    return "vezovaded://open?" + urlencode(query)


def document_text(data):
    """The text of a Word document's body, or of an OpenDocument text's."""
    with zipfile.ZipFile(io.BytesIO(data)) as z:
        if "word/document.xml" in z.namelist():
            return "".join(re.findall(r"<w:t(?:\s[^>]*)?>([^<]*)</w:t>", z.read("word/document.xml").decode()))
        return re.sub(r"<[^>]+>", "", z.read("content.xml").decode())


def page_says(app, needle):
    """Whether the page's text, notices included, holds NEEDLE."""
    return needle in (app.execute("return document.body.innerText") or "")


def window_named(name):
    """The id of a visible window whose title holds the name, or None."""
    ids = xdotool("search", "--onlyvisible", "--name", re.escape(name)).stdout.split()
    return ids[0] if ids else None


def xdotool(*args):
    result = subprocess.run(["xdotool", *args], capture_output=True, text=True, timeout=30)
    if "key" in args:
        # A window that closes on a key's press takes its release with it; the
        # display then repeats the key into whatever window has the focus next.
        let_go_of_held_keys()
    return result


class EditTest(unittest.TestCase):
    """Each test gets a fresh home, the stand-in service and the Dev key as KEY
    says (None: no key stored); the program it starts (start) is stopped after
    a screenshot of its page."""

    key = KEY

    def setUp(self):
        # Clean-ups, so that what was set up is undone even when a later step fails.
        self.home = Home()
        self.addCleanup(self.home.cleanup)
        if self.key:
            keychain("set", DEV_KEY_NAME, self.key)
        else:
            keychain("delete", DEV_KEY_NAME)
        self.addCleanup(keychain, "delete", DEV_KEY_NAME)
        self.svc = Service().__enter__()
        self.addCleanup(self.svc.__exit__)
        self.host = f"localhost:{self.svc.port}"
        # The user has chosen the stand-in service as the Dev server: its links
        # are not asked about.
        self.home.app_data.mkdir(parents=True, exist_ok=True)
        (self.home.app_data / "settings.json").write_text(json.dumps({"devApiHost": self.host}))
        self.app = None

    def tearDown(self):
        # Before the clean-ups: the page as the test left it, to look at when something failed.
        if self.app and self.app.session:
            SHOTS.mkdir(parents=True, exist_ok=True)
            try:
                self.app.screenshot(SHOTS / f"{self.id()}.png")
            except Exception:
                pass
            self.app.stop()

    def start(self, *args, answers=""):
        """Starts the program (ARGS as a cold start's); the test seam answers its questions with ANSWERS."""
        self.app = App(self.home, args=args, env={"TEZ_TEST_DIALOG_ANSWERS": answers}).start()
        self.page = Page(self.app)
        return self.app

    def log(self, since=0):
        return self.home.log_text()[since:]

    def wait_log(self, line, timeout=20, since=0):
        return wait_for(lambda: line in self.log(since), timeout=timeout, what=f"log line {line!r}")

    def records(self):
        try:
            return json.loads((self.home.app_data / "files.json").read_text()).get("checkedOutFiles", [])
        except (FileNotFoundError, ValueError):
            return []

    def primary(self):
        return next((r for r in self.records() if r.get("isPrimary")), None)

    def record(self, att_id):
        return next((r for r in self.records() if r.get("isPrimary") and r["attachmentId"] == str(att_id)), None)

    def requests(self, method, path):
        return [r for r in self.svc.requests() if r["method"] == method and r["path"] == path]

    def unlocks(self, att_id):
        return self.requests("PUT", f"/api/attachment/{att_id}/helperunlock")

    def age_checkouts(self):
        """Dates every record in files.json (the program stopped) long ago, beyond any clean-up threshold."""
        files = self.home.app_data / "files.json"
        stored = json.loads(files.read_text())
        for r in stored["checkedOutFiles"]:
            r["checkedOutAt"] = "2020-01-01T00:00:00.000Z"
        files.write_text(json.dumps(stored))

    def data_dir(self):
        return Path(wait_for(lambda: self.app.invoke("get_data_dir")[1], what="data folder"))

    def document_path(self, ref, name):
        """Where a job's document is checked out to."""
        return self.data_dir() / "Dev" / "Valuations" / ref / "Editing" / name

    def link(self, att_id, ref, name):
        """The link to edit a job's document on the stand-in service."""
        return deep_link(id=att_id, host=self.host, coll="jobs", ref=ref, name=name)


class WriterTest(EditTest):
    """With LibreOffice Writer: documents made by LibreOffice itself from one
    text (in each of FIXTURE_KINDS), a Writer profile in the home as a user's,
    and every Writer of the home ended after the test."""

    fixture_kinds = ("docx",)

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.fixtures = Path(tempfile.mkdtemp(prefix="tez-writer-"))
        cls.addClassCleanup(shutil.rmtree, cls.fixtures, ignore_errors=True)
        (cls.fixtures / "Report.txt").write_text("Quarterly valuation report.\n")
        for kind in cls.fixture_kinds:
            # Its own profile and no window, apart from the tests' Writer.
            subprocess.run(["soffice", f"-env:UserInstallation=file://{cls.fixtures}/profile", "--headless",
                            "--convert-to", kind, "--outdir", str(cls.fixtures), str(cls.fixtures / "Report.txt")],
                           check=True, capture_output=True, timeout=SLOW)

    def setUp(self):
        super().setUp()
        # Runs after tearDown, so the screenshot shows the page while Writer still had the document.
        self.addCleanup(self.end_writers)
        profile = self.home.config / "libreoffice" / "4" / "user"
        profile.mkdir(parents=True)
        (profile / "registrymodifications.xcu").write_text(PROFILE)

    def writer_default(self):
        """Writer as this user's default program for Word and OpenDocument text."""
        (self.home.config / "mimeapps.list").write_text(f"[Default Applications]\n{DOCX}={WRITER}\n{ODT}={WRITER}\n")

    def writer_pids(self):
        return pids_in_home("soffice", self.home.home)

    def end_writers(self):
        for pid in self.writer_pids():
            try:
                os.kill(pid, 9)
            except ProcessLookupError:
                pass

    def writer_window(self, doc):
        return wait_for(lambda: window_named(doc.name), timeout=SLOW, interval=0.5, what="Writer's window")

    def save_as_a_user_does(self, window, doc, typed):
        """Types TYPED and saves with the keyboard; to LibreOffice's format
        question (a Word document) answers Keep current format, its default
        button ("Use Word 2007-365!"), with Enter."""
        before = doc.read_bytes()
        for attempt in range(3):
            xdotool("windowraise", window)
            xdotool("windowfocus", "--sync", window)
            xdotool("type", "--delay", "30", typed)
            xdotool("key", "--window", window, "ctrl+s")
            try:
                if doc.suffix == ".docx":
                    question = wait_for(lambda: window_named(FORMAT_QUESTION), timeout=60, interval=0.5,
                                        what="LibreOffice's format question")
                    xdotool("windowfocus", "--sync", question)
                    xdotool("key", "--window", question, "Return")
                wait_for(lambda: doc.read_bytes() != before and typed.strip() in document_text(doc.read_bytes()),
                         timeout=60, interval=0.5, what="the saved edit")
                break
            # A keystroke lost to a window not yet focused, or a document read while being written: again.
            except (OSError, ValueError, zipfile.BadZipFile, KeyError):
                if attempt == 2:
                    raise
        self.assertIsNone(window_named(FORMAT_QUESTION))

    def close_writer(self, window, doc):
        """Closes Writer cleanly: it removes its lock and ends."""
        xdotool("windowfocus", "--sync", window)
        xdotool("key", "--window", window, "ctrl+q")
        wait_for(lambda: not self.writer_pids(), timeout=SLOW, what="Writer closed")
        self.assertFalse(lock_file(doc).exists())
