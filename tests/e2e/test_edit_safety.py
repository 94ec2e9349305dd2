"""Edits that must never be lost, tried as a user meets them: an old checkout
re-opened by a cold-start link while the age clean-up runs, an editor slower
than the page's wait for its lock, an upload that a gateway answers with a
redirect; and the host's side of it: the stamps of what was sent, a data
folder whose volume is absent at start, the temporary files of a killed
download. LibreOffice Writer is the editor where the editor matters."""
import json
import os
import re
import unittest
from pathlib import Path

from editing import DOCX, ODT, SLOW, WriterTest, document_text, install_editor, lock_file, page_says, row
from harness import HostApp, Home, wait_for
from service import Service

FRONTEND = Path(__file__).resolve().parents[2] / "frontend" / "src"
TYPED = "Typed after the cold start. "


def office_lock_wait_s():
    """How long the page waits for an editor's lock after opening a document."""
    text = (FRONTEND / "files" / "editRequest.ts").read_text()
    return int(re.search(r"OFFICE_LOCK_WAIT_MS = ([\d_]+)", text).group(1).replace("_", "")) / 1000


class EditSafety(WriterTest):
    """The real page, the stand-in service and, where it matters, Writer."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.original = (cls.fixtures / "Report.docx").read_bytes()

    def wait_lock_phase(self, since, locked, timeout):
        """The page's wait for the editor's lock has ended, with or without one."""
        wait_for(lambda: re.search(r"\[perf:open-file\] office lock phase done .*\(locked=" + locked + r"\)",
                                   self.log(since)), timeout=timeout, interval=0.5, what=f"lock wait ended, locked={locked}")

    # -- the paths --
    def test_an_old_checkout_reopened_by_a_cold_start_link_keeps_its_edits(self):
        name, ref, att = "Report.docx", "J-71", 71
        self.svc.add_document(att, name, self.original)
        # First run: checked out and closed unchanged (a stand-in editor takes and leaves the lock).
        install_editor(self.home, self.home.root / "opened.txt")
        self.start(answers="Yes")
        rc, _, err = self.app.launch_second(self.link(att, ref, name))
        self.assertEqual(rc, 0, err)
        doc = self.document_path(ref, name)
        wait_for(lambda: lock_file(doc).exists(), timeout=60, what="the first editor's lock")
        self.wait_lock_phase(0, "true", timeout=60)
        lock_file(doc).unlink()
        wait_for(lambda: self.page.enabled('[data-testid="row-send-back"]'), timeout=30, what="closed, ready")
        self.app.stop()
        self.age_checkouts()

        # The program is not running; the user clicks the document's link again, and Writer opens the old copy.
        self.writer_default()
        mark = len(self.log())
        self.start(self.link(att, ref, name), answers="Yes")
        wait_for(lambda: "Startup cleanup complete" in self.log(mark), timeout=SLOW, what="the age clean-up")
        wait_for(lambda: lock_file(doc).exists(), timeout=SLOW, what="Writer's lock")
        self.assertEqual(self.unlocks(att), [], "unlocked while the editor had it")
        self.assertEqual(self.svc.state()["locked"], [str(att)])
        self.assertEqual(len(self.requests("GET", f"/api/attachment/{att}/edit")), 1, "checked out afresh")
        self.page.wait_text(row(name, "file-status"), "Editing", timeout=SLOW)

        # The user edits, saves and closes Writer: the copy and its record stay.
        win = self.writer_window(doc)
        self.save_as_a_user_does(win, doc, TYPED)
        self.close_writer(win, doc)
        wait_for(lambda: self.page.enabled('[data-testid="row-send-back"]'), timeout=SLOW, what="send back offered")
        self.assertTrue(doc.exists(), "the copy went when the editor let go of it")
        saved = doc.read_bytes()
        self.assertIn(TYPED.strip(), document_text(saved))
        self.assertNotIn((self.record(att) or {}).get("status"), (None, "pending-cleanup"))
        self.assertNotIn(f"{name} cleaned up", self.log(mark))
        self.assertEqual(self.unlocks(att), [])

        # Sent back: the service holds the edits, and only now is it unlocked.
        self.page.click('[data-testid="row-send-back"]')
        wait_for(lambda: self.record(att) is None, timeout=SLOW, what="record gone")
        self.assertEqual(self.svc.document(att, name), saved)
        self.assertEqual(len(self.unlocks(att)), 1)
        self.assertEqual(self.svc.state()["locked"], [])

    def test_send_back_while_a_slow_editor_is_still_starting_keeps_the_copy(self):
        name, ref, att = "Report.docx", "J-72", 72
        wait_s = office_lock_wait_s()
        self.svc.add_document(att, name, self.original)
        started = self.home.root / "writer-started"
        # An editor that takes longer than the page's wait before it even starts.
        self.home.install_default_program(
            "slow-writer", f"sleep {int(wait_s) + 15}\n: > '{started}'\nexec soffice --norestore --nologo \"$1\"\n",
            [DOCX, ODT])
        self.start(answers="Yes")
        rc, _, err = self.app.launch_second(self.link(att, ref, name))
        self.assertEqual(rc, 0, err)
        doc = self.document_path(ref, name)
        wait_for(doc.exists, timeout=60, what="the downloaded document")

        # The wait ends without a lock; the record is ready, the editor not there yet.
        self.wait_lock_phase(0, "false", timeout=wait_s + 60)
        self.assertFalse(started.exists(), "the editor started before the wait ended; the test proves nothing")
        self.page.click('[data-testid="row-send-back"]')
        # The page says the copy is unchanged; a page that sends it instead ends the wait too.
        wait_for(lambda: page_says(self.app, "has not been changed since it was downloaded")
                 or self.requests("PUT", f"/api/attachment/{att}/replace") or self.record(att) is None,
                 timeout=60, what="the notice that nothing was changed")
        self.assertEqual(self.requests("PUT", f"/api/attachment/{att}/replace"), [])
        self.assertEqual(self.unlocks(att), [])
        self.assertTrue(doc.exists())
        self.assertEqual(doc.read_bytes(), self.original)
        self.assertIsNotNone(self.record(att))
        self.assertTrue(self.page.present(row(name, "row-send-back")))

        # Writer arrives and finds the document where it was handed over.
        wait_for(started.exists, timeout=wait_s + 30, what="the slow editor started")
        wait_for(lambda: lock_file(doc).exists(), timeout=SLOW, what="Writer's lock")
        self.page.wait_text(row(name, "file-status"), "Editing", timeout=SLOW)
        self.assertTrue(self.record(att))
        self.assertEqual(self.svc.state()["locked"], [str(att)])

    def test_an_upload_answered_with_a_redirect_keeps_the_copy_and_the_lock(self):
        # Any editor does here: the stand-in that takes a lock file.
        name, ref, att = "Quote.docx", "J-73", 73
        install_editor(self.home, self.home.root / "opened.txt")
        self.svc.add_document(att, name, b"PK original")
        self.start(answers="Yes,Ok")
        rc, _, err = self.app.launch_second(self.link(att, ref, name))
        self.assertEqual(rc, 0, err)
        doc = self.document_path(ref, name)
        wait_for(lambda: lock_file(doc).exists(), timeout=60, what="the editor's lock")
        self.page.wait_text(row(name, "file-status"), "Editing", timeout=60)
        doc.write_bytes(b"PK edited")
        lock_file(doc).unlink()

        # A sign-in gateway in front of the service sends the PUT to its page, which answers a GET with 200.
        self.svc.redirect(f"/api/attachment/{att}/replace", "/api/helper/ping", status=303, times=1)
        pings = len(self.requests("GET", "/api/helper/ping"))
        self.page.click('[data-testid="row-send-back"]')
        wait_for(lambda: (self.record(att) or {}).get("status") == "error", timeout=60, what="failed send back")
        rec = self.record(att)
        self.assertEqual(rec["failedOp"], "upload")
        self.assertIn("303", rec["error"])
        self.page.wait_text(row(name, "file-status"), "Upload failed")
        # The failed send back holds the record until its error dialog is answered.
        wait_for(lambda: self.page.enabled(row(name, "row-retry")), timeout=30, what="Retry enabled")
        self.assertEqual(doc.read_bytes(), b"PK edited")
        self.assertEqual(self.unlocks(att), [])
        self.assertEqual(self.svc.state()["locked"], [str(att)])
        self.assertEqual(self.svc.document(att, name), b"PK original")
        self.assertEqual(len(self.requests("GET", "/api/helper/ping")), pings, "the redirect was followed")

        # Past the gateway, Retry sends it and unlocks it.
        self.page.click(row(name, "row-retry"))
        wait_for(lambda: self.record(att) is None, timeout=60, what="sent on retry")
        self.assertEqual(self.svc.document(att, name), b"PK edited")
        self.assertEqual(len(self.unlocks(att)), 1)
        self.assertFalse(doc.exists())


class HostSide(unittest.TestCase):
    """The host's commands through the page's bridge, on a blank page."""

    def setUp(self):
        self.home = Home()

    def tearDown(self):
        self.home.cleanup()

    def remember_data_dir(self, folder):
        self.home.app_data.mkdir(parents=True, exist_ok=True)
        (self.home.app_data / "data_dir.json").write_text(json.dumps({"path": str(folder)}))

    def test_stat_and_upload_give_the_same_nanosecond_stamp(self):
        with Service() as svc, HostApp(self.home) as app:
            ok, folder = app.invoke("configure_data_dir", {"path": str(self.home.home / "TEZ Data")})
            self.assertTrue(ok, folder)
            editing = Path(folder) / "Dev" / "Valuations" / "J-1" / "Editing"
            self.assertEqual(app.invoke("plugin:fs|mkdir", {"path": str(editing), "options": {"recursive": True}}),
                             (True, None))
            doc = editing / "Report.docx"
            doc.write_bytes(b"PK edited bytes")
            # More digits than a script's number holds exactly.
            ns = 1_700_000_000_123_456_789
            os.utime(doc, ns=(ns, ns))
            ok, info = app.invoke("plugin:fs|stat", {"path": str(doc)})
            self.assertTrue(ok, info)
            st = os.stat(doc)
            self.assertEqual((info["mtimeNs"], info["size"], info["ctimeNs"], info["fileId"]),
                             (str(ns), 15, str(st.st_ctime_ns), f"{st.st_dev}:{st.st_ino}"))
            ok, sent = app.invoke("upload_file", {
                "url": f"{svc.base}/api/attachment/7/replace", "authToken": "k", "localPath": str(doc),
                "filename": doc.name, "mimetype": DOCX})
            self.assertTrue(ok, sent)
            self.assertEqual(sent, {"sentSize": 15, "sentMtimeNs": str(ns), "sentCtimeNs": info["ctimeNs"],
                                    "sentFileId": info["fileId"]})

            # A test that cannot be made is an error, never "not there".
            (editing / "loop").symlink_to(editing / "loop")
            for cmd in ("exists", "stat"):
                ok, err = app.invoke(f"plugin:fs|{cmd}", {"path": str(editing / "loop")})
                self.assertFalse(ok, f"{cmd} answered {err!r}")

    def test_a_judged_removal_reaches_only_the_judged_file_inside_the_data_folder(self):
        with HostApp(self.home) as app:
            ok, folder = app.invoke("configure_data_dir", {"path": str(self.home.home / "TEZ Data")})
            self.assertTrue(ok, folder)
            mine = Path(folder) / "Dev" / "Valuations" / "J-1" / "Editing"
            theirs = Path(folder) / "Dev" / "Valuations" / "J-2" / "Editing"
            outside = self.home.home / "Documents"
            for d in (mine, theirs, outside):
                d.mkdir(parents=True)
            for d in (mine, theirs, outside):
                (d / "Report.docx").write_bytes(b"PK " + d.parent.name.encode())

            def stamp(path):
                ok, info = app.invoke("plugin:fs|stat", {"path": str(path)})
                self.assertTrue(ok, info)
                return {k: info[k] for k in ("size", "mtimeNs", "ctimeNs", "fileId")}

            def remove(path, **options):
                return app.invoke("plugin:fs|remove", {"path": str(path), "options": options})

            judged = stamp(mine / "Report.docx")
            self.assertEqual(remove(mine / "Report.docx", expect={**judged, "size": 99}), (True, "changed"))
            ok, err = remove(mine / "Report.docx", expect=judged, recursive=True)
            self.assertFalse(ok, err)
            ok, err = remove(mine / "Report.docx", expect={"size": judged["size"]})
            self.assertFalse(ok, err)
            st = os.stat(outside / "Report.docx")
            ok, err = remove(outside / "Report.docx", expect={
                "size": st.st_size, "mtimeNs": str(st.st_mtime_ns), "ctimeNs": str(st.st_ctime_ns),
                "fileId": f"{st.st_dev}:{st.st_ino}"})
            self.assertFalse(ok, err)
            self.assertTrue((mine / "Report.docx").exists())
            self.assertTrue((outside / "Report.docx").exists())

            # The record's Editing folder becomes a link to the other record's.
            mine.rename(mine.with_name("Editing.old"))
            mine.symlink_to(theirs, target_is_directory=True)
            ok, err = remove(mine / "Report.docx", expect=stamp(mine / "Report.docx"))
            self.assertFalse(ok, err)
            self.assertIn("symbolic link, which is not followed", err)
            self.assertEqual((theirs / "Report.docx").read_bytes(), b"PK J-2")

            self.assertEqual(remove(theirs / "Report.docx", expect=stamp(theirs / "Report.docx")), (True, "removed"))
            self.assertEqual(remove(theirs / "Report.docx", expect=judged), (True, "gone"))
            self.assertEqual(sorted(p.name for p in theirs.iterdir()), [])

    def test_a_data_folder_absent_at_start_stays_configured_and_nothing_is_made_in_its_place(self):
        mount = self.home.root / "media" / "usb"
        mount.mkdir(parents=True)  # the bare mount point of a disk not plugged in
        folder = mount / "TEZ Helper"
        self.remember_data_dir(folder)
        editing = folder / "Dev" / "Valuations" / "J-1" / "Editing"
        why = f"data directory {folder} cannot be reached: No such file or directory (os error 2)"
        with Service() as svc, HostApp(self.home) as app:
            self.assertEqual(app.invoke("get_data_dir"), (True, str(folder)))
            self.assertEqual(app.invoke("plugin:fs|mkdir", {"path": str(editing), "options": {"recursive": True}}),
                             (False, why))
            self.assertEqual(app.invoke("download_file", {"url": f"{svc.base}/api/attachment/7/edit",
                                                          "authToken": "k", "destDir": str(editing)}),
                             (False, f"DOWNLOAD_FAILED::{why}"))
            self.assertEqual(app.invoke("plugin:fs|exists", {"path": str(folder)}), (True, False))
            self.assertEqual(list(mount.iterdir()), [])
            self.assertEqual(svc.requests(), [])
            # The disk is plugged in: the same folder serves, no restart needed.
            editing.mkdir(parents=True)
            self.assertEqual(app.invoke("plugin:fs|mkdir", {"path": str(editing / "x"), "options": {"recursive": True}}),
                             (True, None))
        self.assertIn(why, self.home.log_text())

    def test_the_start_removes_what_a_killed_download_left(self):
        folder = self.home.home / "Documents" / "TEZ Helper"
        editing = folder / "Dev" / "Valuations" / "J-1" / "Editing"
        editing.mkdir(parents=True)
        temp = editing / ".helper-download-18c2a1b3f0a1.tmp"
        temp.write_bytes(b"half a document")
        (editing / "Report.docx").write_bytes(b"PK")
        self.remember_data_dir(folder)
        with HostApp(self.home) as app:
            self.assertEqual(app.invoke("get_data_dir"), (True, str(folder)))
            self.assertFalse(temp.exists())
            self.assertEqual((editing / "Report.docx").read_bytes(), b"PK")
        self.assertIn(f"Removed the temporary file of an interrupted download: {temp}", self.home.log_text())


if __name__ == "__main__":
    unittest.main()
