"""Ending a checkout says what really happened, tried as a user meets it: an
edit that Writer saved elsewhere (its format question answered "Use ODF
Format", its Save As in its own folder) is not reported as sent back; a copy
that was moved away is "Not found", offers Sync and Discard and no Retry, and,
put back while its editor's lock stands beside it, is a checkout again that
nothing deletes or unlocks."""
import json
import shutil
import unittest

from editing import (FORMAT_QUESTION, SLOW, WriterTest, install_editor, lock_file, page_says, row,
                     window_named, xdotool)
from harness import wait_for


class Ending(WriterTest):

    def test_an_edit_saved_elsewhere_as_odf_is_not_reported_as_sent(self):
        name, ref, att = "Report.docx", "J-81", 81
        original = (self.fixtures / name).read_bytes()
        self.svc.add_document(att, name, original)
        self.writer_default()
        self.start(answers="Yes")
        rc, _, err = self.app.launch_second(self.link(att, ref, name))
        self.assertEqual(rc, 0, err)
        doc = self.document_path(ref, name)
        wait_for(lambda: lock_file(doc).exists(), timeout=SLOW, what="Writer's lock")
        self.page.wait_text(row(name, "file-status"), "Editing", timeout=SLOW)

        # The user types, saves, and answers the format question with "Use ODF Format" (its mnemonic F):
        # Writer's Save As proposes its own folder and name, and the user takes them.
        window = self.writer_window(doc)
        elsewhere = lambda: list(self.home.home.rglob("Report.odt"))
        for attempt in range(3):
            xdotool("windowraise", window)
            xdotool("windowfocus", "--sync", window)
            xdotool("type", "--delay", "30", "Saved as ODF elsewhere. ")
            xdotool("key", "--window", window, "ctrl+s")
            try:
                question = wait_for(lambda: window_named(FORMAT_QUESTION), timeout=60, interval=0.5,
                                    what="LibreOffice's format question")
                break
            except TimeoutError:
                if attempt == 2:
                    raise
        xdotool("windowfocus", "--sync", question)
        xdotool("key", "--window", question, "alt+f")
        save_as = wait_for(lambda: window_named("Save As"), timeout=60, interval=0.5, what="Writer's Save As")
        xdotool("windowfocus", "--sync", save_as)
        xdotool("key", "--window", save_as, "Return")
        saved = wait_for(elsewhere, timeout=60, interval=0.5, what="the ODF copy Writer saved")[0]
        self.assertTrue(saved.exists())
        self.assertEqual(doc.read_bytes(), original, "Writer saved into the checked-out copy; the test proves nothing")

        # Writer, now on the ODF copy, lets go of the checked-out one: that copy is the download, unchanged.
        wait_for(lambda: window_named("Report.odt"), timeout=60, interval=0.5, what="Writer on the ODF copy")
        wait_for(lambda: not lock_file(doc).exists(), timeout=SLOW, interval=0.5, what="the lock on the download gone")

        # Send back, confirmed: nothing is sent, unlocked or deleted, and the page says why.
        wait_for(lambda: self.page.enabled(row(name, "row-send-back")), timeout=SLOW, what="send back offered")
        self.page.click(row(name, "row-send-back"))
        wait_for(lambda: page_says(self.app, "has not been changed since it was downloaded")
                 or self.requests("PUT", f"/api/attachment/{att}/replace") or self.record(att) is None,
                 timeout=60, what="the notice that nothing was changed")
        self.assertEqual(self.requests("PUT", f"/api/attachment/{att}/replace"), [])
        self.assertEqual(self.unlocks(att), [])
        self.assertEqual(self.svc.state()["locked"], [str(att)])
        self.assertEqual(doc.read_bytes(), original)
        self.assertEqual((self.record(att) or {}).get("status"), "ready")
        self.assertNotIn("File uploaded and unlocked", self.app.execute("return document.body.innerText") or "")
        self.assertIn(f"Not sent back: {name} is unchanged since its download", self.log())

    def test_a_copy_not_found_offers_no_retry_and_put_back_under_its_editor_is_left_alone(self):
        name, ref, att = "Notes.docx", "J-82", 82
        install_editor(self.home, self.home.root / "opened.txt")
        self.svc.add_document(att, name, b"PK original")
        self.start(answers="Yes")
        rc, _, err = self.app.launch_second(self.link(att, ref, name))
        self.assertEqual(rc, 0, err)
        doc = self.document_path(ref, name)
        wait_for(lambda: lock_file(doc).exists(), timeout=60, what="the editor's lock")
        self.page.wait_text(row(name, "file-status"), "Editing", timeout=60)
        doc.write_bytes(b"PK my edits")
        lock_file(doc).unlink()
        wait_for(lambda: self.page.enabled(row(name, "row-send-back")), timeout=30, what="closed, ready")
        self.app.stop()

        # Moved away while the program was not running; files.json as an earlier version stored such a
        # record: a failed discard, which its Retry ran unasked.
        aside = self.home.root / name
        shutil.move(doc, aside)
        text = (f"The local copy was not found at {doc}. If it was moved, put it back and Sync; "
                "Discard unlocks it on the service.")
        files = self.home.app_data / "files.json"
        stored = json.loads(files.read_text())
        for r in stored["checkedOutFiles"]:
            if r.get("isPrimary"):
                r.update(status="error", failedOp="discard", error=text)
        files.write_text(json.dumps(stored))

        self.start(answers="Yes")
        self.page.wait_text(row(name, "file-status"), "Not found", timeout=60)
        self.assertFalse(self.page.present(row(name, "row-retry")))
        self.assertFalse(self.page.present(row(name, "row-send-back")))
        self.assertTrue(self.page.enabled(row(name, "row-sync")))
        self.assertTrue(self.page.enabled(row(name, "row-discard")))
        self.assertTrue(page_says(self.app, text))

        # Put back, and open in its editor again: its lock stands beside it. Sync makes it a checkout.
        shutil.move(aside, doc)
        lock_file(doc).write_text(",user,host,17.12.2026 10:00,file:///home/user/.config/libreoffice/4;")
        self.page.click(row(name, "row-sync"))
        self.page.wait_text(row(name, "file-status"), "Editing", timeout=60)
        self.assertFalse(self.page.enabled(row(name, "row-send-back")))
        self.assertFalse(self.page.enabled(row(name, "row-discard")))
        self.assertEqual(doc.read_bytes(), b"PK my edits")
        self.assertTrue(lock_file(doc).exists())
        self.assertEqual(self.unlocks(att), [])
        self.assertEqual(self.svc.state()["locked"], [str(att)])
        rec = wait_for(lambda: (r := self.record(att)) and r["status"] == "ready" and r, timeout=30, what="saved as ready")
        self.assertNotIn("failedOp", rec)
        self.assertNotIn(f"Discarded: {name}", self.log())


if __name__ == "__main__":
    unittest.main()
