"""Clearing and restarting never lose an edit or a stranger's file: Clear
leaves a document Writer holds, its lock file and its checkout as they are;
with the data folder at ~/Documents it deletes only the files its records
name, never a folder a link named; and a checkout whose files.json save
failed after its download is listed again at the next start."""
import json
import shutil
import subprocess
import unittest

from editing import DEV_KEY_NAME, KEY, KEYCHAIN_CLI, SLOW, WriterTest, deep_link, document_text, install_editor, \
    lock_file, row
from harness import wait_for

TYPED = "Typed while Clear ran. "
SAVE_FAILED = "Could not save the list of checked-out files"


class Clearing(WriterTest):

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.original = (cls.fixtures / "Report.docx").read_bytes()

    def remember_data_dir(self, folder):
        folder.mkdir(parents=True, exist_ok=True)
        self.home.app_data.mkdir(parents=True, exist_ok=True)
        (self.home.app_data / "data_dir.json").write_text(json.dumps({"path": str(folder)}))

    def clear(self, since):
        """Clear checked-out files & downloads on the Settings page, answered Yes; waits for its log line."""
        self.page.click('[data-testid="nav-settings"]')
        self.page.click('[data-testid="clear-files"]')
        return wait_for(lambda: "Cleared " in self.log(since), timeout=60, what="the clearing")

    def test_clear_keeps_the_document_writer_holds_with_its_lock_file_and_checkout(self):
        name, ref, att = "Report.docx", "J-81", 81
        self.svc.add_document(att, name, self.original)
        self.writer_default()
        # Yes to Clear, then to Send back.
        self.start(answers="Yes,Yes")
        rc, _, err = self.app.launch_second(self.link(att, ref, name))
        self.assertEqual(rc, 0, err)
        doc = self.document_path(ref, name)
        wait_for(lambda: lock_file(doc).exists(), timeout=SLOW, what="Writer's lock")
        self.page.wait_text(row(name, "file-status"), "Editing", timeout=SLOW)

        mark = len(self.log())
        self.clear(mark)
        self.assertTrue(lock_file(doc).exists(), "Clear deleted Writer's lock file")
        self.wait_log(f'kept 1 ("{name}")', since=mark)
        self.assertEqual(doc.read_bytes(), self.original)
        self.assertEqual(self.record(att)["status"], "ready")
        self.assertEqual(self.unlocks(att), [])
        self.assertEqual(self.svc.state()["locked"], [str(att)])
        self.page.click('[data-testid="nav-files"]')
        # Still shown as held by its editor (a ready row without a lock shows no status).
        self.page.wait_text(row(name, "file-status"), "Editing")
        self.assertTrue(self.page.present(row(name, "row-lock-hint")))

        # Writer's next save is its own, and the edit reaches the service.
        win = self.writer_window(doc)
        self.save_as_a_user_does(win, doc, TYPED)
        self.close_writer(win, doc)
        saved = doc.read_bytes()
        self.page.click(row(name, "row-send-back"), timeout=SLOW)
        wait_for(lambda: self.record(att) is None, timeout=SLOW, what="sent back")
        self.assertEqual(self.svc.document(att, name), saved)
        self.assertIn(TYPED.strip(), document_text(saved))

    def test_clear_with_the_data_folder_at_documents_deletes_only_what_its_records_name(self):
        name, ref, att = "Return.docx", "T-1", 82
        docs = self.home.home / "Documents"
        self.remember_data_dir(docs)
        # The user's own folders, which a link with coll=taxes names, and one the live layout would use.
        own = [docs / "Taxes" / "2025" / "return.pdf", docs / "Dev" / "Taxes" / "letter.odt",
               docs / "Valuations" / "notes.txt", docs / "Dev" / "Taxes" / ref / "Editing" / "draft.odt"]

        def put(p):
            p.parent.mkdir(parents=True, exist_ok=True)
            p.write_bytes(b"the user's own " + p.name.encode())
        for p in own[:3]:
            put(p)
        install_editor(self.home, self.home.root / "opened.txt")
        self.svc.add_document(att, name, b"PK return")
        self.start(answers="Yes")
        rc, _, err = self.app.launch_second(deep_link(id=att, host=self.host, coll="taxes", ref=ref, name=name))
        self.assertEqual(rc, 0, err)
        doc = docs / "Dev" / "Taxes" / ref / "Editing" / name
        wait_for(lambda: lock_file(doc).exists(), timeout=60, what="the editor's lock")
        self.page.wait_text(row(name, "file-status"), "Editing", timeout=60)
        # Beside the checked-out copy, once the start's look for strays is over.
        put(own[3])
        lock_file(doc).unlink()  # the editor closed the document
        wait_for(lambda: not self.page.present(row(name, "file-status")), timeout=60, what="closed, ready")

        mark = len(self.log())
        self.clear(mark)
        self.wait_log("Cleared all checked-out files and local downloads", since=mark)
        wait_for(lambda: not doc.exists(), timeout=30, what="the checked-out copy deleted")
        for p in own:
            self.assertEqual(p.read_bytes(), b"the user's own " + p.name.encode(), p)
        self.assertEqual(self.records(), [])
        wait_for(lambda: len(self.unlocks(att)) == 1, timeout=30, what="the unlock")
        # The one file no record names is reported, not deleted.
        self.wait_log(f"belong to no checked-out file and were left where they are: {own[3]}", since=mark)

    def test_reset_stops_before_the_keys_and_settings_while_clear_keeps_a_file(self):
        name, ref, att = "Held.docx", "J-84", 84
        install_editor(self.home, self.home.root / "opened.txt")  # takes the lock and keeps it
        self.svc.add_document(att, name, b"PK held")
        self.start(answers="Yes")
        rc, _, err = self.app.launch_second(self.link(att, ref, name))
        self.assertEqual(rc, 0, err)
        doc = self.document_path(ref, name)
        self.page.wait_text(row(name, "file-status"), "Editing", timeout=60)
        pids = self.app.pids()

        mark = len(self.log())
        self.page.click('[data-testid="nav-settings"]')
        self.page.click('[data-testid="reset-all"]')
        self.wait_log(f'Reset stopped: 1 file(s) were kept ("{name}")', since=mark)
        self.assertNotIn("Cleared all checked-out files and local downloads", self.log(mark))
        self.assertNotIn("Reset: clearing API keys and settings", self.log(mark))
        wait_for(lambda: self.page.enabled('[data-testid="reset-all"]'), timeout=30, what="reset offered again")
        self.assertEqual(self.app.pids(), pids, "the program restarted")
        self.assertTrue(doc.exists() and lock_file(doc).exists())
        self.assertEqual(self.record(att)["status"], "ready")
        self.assertEqual(self.unlocks(att), [])
        # The server's key stays, so the kept file can still be sent back.
        out = subprocess.run([str(KEYCHAIN_CLI), "get", DEV_KEY_NAME], capture_output=True, text=True,
                             timeout=20).stdout
        self.assertIn(f"ok string of {len(KEY)} bytes", out)

    def test_a_checkout_whose_save_failed_after_its_download_is_listed_again_at_the_next_start(self):
        name, ref, att = "Quote.docx", "J-83", 83
        install_editor(self.home, self.home.root / "opened.txt")
        self.svc.add_document(att, name, b"PK original")
        # The download waits, so that files.json can be put out of reach after the placeholder's save.
        self.svc.behave({"path": f"/api/attachment/{att}/edit", "hold": "download", "times": 1})
        self.start(answers="Yes")
        stored = self.home.app_data / "files.json"
        rc, _, err = self.app.launch_second(self.link(att, ref, name))
        self.assertEqual(rc, 0, err)
        wait_for(lambda: (self.record(att) or {}).get("status") == "downloading", timeout=30, what="the placeholder saved")
        before = stored.read_text()
        # A directory in the way: every later save of files.json fails.
        stored.unlink()
        (stored / "in-the-way").mkdir(parents=True)
        self.svc.release("download")
        doc = self.document_path(ref, name)
        wait_for(lambda: lock_file(doc).exists(), timeout=60, what="the editor's lock")
        self.page.wait_text(row(name, "file-status"), "Editing", timeout=60)
        self.page.wait_text('[data-testid="files-save-failure"]', SAVE_FAILED, timeout=30)
        self.assertNotIn("Download failed", self.log())

        # The user edits and closes the editor; the program ends before any save got through.
        doc.write_bytes(b"PK edited")
        lock_file(doc).unlink()
        self.app.stop()
        shutil.rmtree(stored)
        stored.write_text(before)

        mark = len(self.log())
        self.start(answers="Yes")
        wait_for(lambda: (self.record(att) or {}).get("localPath") == str(doc), timeout=60, what="the checkout taken back")
        self.assertEqual(self.record(att)["status"], "ready")
        self.assertNotIn("whose download never finished", self.log(mark))
        self.assertEqual(self.svc.state()["locked"], [str(att)])
        self.page.click(row(name, "row-send-back"), timeout=60)
        wait_for(lambda: self.record(att) is None, timeout=60, what="sent back")
        self.assertEqual(self.svc.document(att, name), b"PK edited")
        self.assertEqual(len(self.unlocks(att)), 1)


if __name__ == "__main__":
    unittest.main()
