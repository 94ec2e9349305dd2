"""One action at a time on a checked-out file, tried against the real program
and the stand-in service, whose answers the tests hold at the moment that
matters: Clear leaves a document alone while it is being sent back,
downloaded or opened; a link for a document that Send back or Discard is at
work on waits for it and then checks the document out anew; Discard all
leaves a document that is being sent back to its upload; a discarded copy
that Writer takes during its unlock and saves is kept, and one it only
looked at goes; a checkout cut short at start-up becomes a failed download
without taking another file for its own; and a record that names a file
outside its folder ends without that file being deleted."""
import json
import subprocess
import unittest
import uuid
from datetime import datetime, timedelta, timezone

from editing import SLOW, EditTest, WriterTest, document_text, install_editor, lock_file, row
from harness import end_process, wait_for

# What the page showed, collected as it happens: every notice, and each row's
# status chip in turn ("" for a row without one), by the row's file name. A
# notice is up for a few seconds only, and a status may last less.
WATCH_PAGE = """
if (window.__tezSeen) return;
const seen = window.__tezSeen = {notices: [], rows: {}};
const ownText = (e) => [...e.childNodes].filter((c) => c.nodeType === Node.TEXT_NODE).map((c) => c.textContent).join('');
const look = () => {
  for (const e of document.querySelectorAll('.v-snackbar__content')) {
    const t = e.innerText.trim();
    if (t && !seen.notices.includes(t)) seen.notices.push(t);
  }
  for (const r of document.querySelectorAll('[data-testid=file-row]')) {
    const n = r.querySelector('.file-name');
    if (!n) continue;
    const chip = r.querySelector('[data-testid=file-status]');
    const list = seen.rows[ownText(n)] = seen.rows[ownText(n)] || [];
    const status = chip ? chip.innerText.trim() : '';
    if (list[list.length - 1] !== status) list.push(status);
  }
};
new MutationObserver(look).observe(document.body, {subtree: true, childList: true, characterData: true});
look();
"""

# Whether a menu's item has its place: the menu's opening has ended and the item is what is at its middle.
MENU_ITEM_SETTLED = """
const e = document.querySelector(arguments[0]);
const menu = e && e.closest('.v-overlay__content');
if (!menu || menu.getAnimations({subtree: true}).length > 0) return false;
const r = e.getBoundingClientRect();
return e.contains(document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2));
"""

LEFT_ALONE_BY_CLEAR = ('1 file(s) were left alone ("{}"): they were being downloaded, opened, sent back or discarded. '
                       "Clear again once that has finished.")
CLOSE_FIRST = "Close the file first, then try discarding again."


class PageAndService:
    """What the page showed since watch() (see WATCH_PAGE); the service's answers held and its requests."""

    def watch(self):
        self.app.execute(WATCH_PAGE)

    def notices(self):
        return self.app.execute("return (window.__tezSeen || {}).notices || []")

    def statuses(self, name):
        return self.app.execute("return ((window.__tezSeen || {}).rows || {})[arguments[0]] || []", name)

    def wait_notice(self, text, timeout=60):
        return wait_for(lambda: text in self.notices(), timeout=timeout, what=f"the notice {text!r}")

    def discard_all(self):
        """Discard all in the card's menu, once the menu has opened (its question answered by the seam):
        an item clicked while the menu still grows is not under the pointer."""
        self.page.click('[data-testid="group-menu"]')
        wait_for(lambda: self.app.execute(MENU_ITEM_SETTLED, '[data-testid="discard-all"]'), what="the card's menu open")
        self.page.click('[data-testid="discard-all"]')

    def hold(self, att, endpoint, gate, **answer):
        """The service's next answer at the attachment's ENDPOINT waits for the gate GATE."""
        self.svc.behave({"path": f"/api/attachment/{att}/{endpoint}", "hold": gate, "times": 1, **answer})
        # A test that fails before it lets go leaves no request waiting on the service.
        self.addCleanup(self.svc.release, gate)

    def arrived(self, method, att, endpoint, count=1):
        wait_for(lambda: len(self.requests(method, f"/api/attachment/{att}/{endpoint}")) >= count, timeout=60,
                 what=f"{method} {endpoint} of {att} at the service")


class OneOwner(PageAndService, EditTest):

    def setUp(self):
        super().setUp()
        self.opened = self.home.root / "opened.txt"
        install_editor(self.home, self.opened)

    # -- steps --
    def check_out(self, att, ref, name, data=b"PK original"):
        """A link for the document; the stand-in editor has it open. Answers its copy's path."""
        self.svc.add_document(att, name, data)
        rc, _, err = self.app.launch_second(self.link(att, ref, name))
        self.assertEqual(rc, 0, err)
        doc = self.document_path(ref, name)
        wait_for(lambda: lock_file(doc).exists(), timeout=60, what="the editor's lock")
        self.page.wait_text(row(name, "file-status"), "Editing", timeout=60)
        return doc

    def close_editor(self, doc, name, edits=None):
        """The user saves EDITS (if any) and closes the editor."""
        if edits is not None:
            doc.write_bytes(edits)
        lock_file(doc).unlink()
        wait_for(lambda: self.page.enabled(row(name, "row-send-back")), timeout=30, what="closed, ready")

    def clear(self):
        """Clear checked-out files & downloads on the Settings page (its question answered by the seam)."""
        mark = len(self.log())
        self.page.click('[data-testid="nav-settings"]')
        self.page.click('[data-testid="clear-files"]')
        wait_for(lambda: "Cleared " in self.log(mark) or "Clear left " in self.log(mark), timeout=60,
                 what="the clearing")
        return mark

    def files_page(self):
        self.page.click('[data-testid="nav-files"]')

    def link_waits(self, att, ref, name, by):
        """A link for the document while an action holds it: it says it waits."""
        mark = len(self.log())
        rc, _, err = self.app.launch_second(self.link(att, ref, name))
        self.assertEqual(rc, 0, err)
        self.wait_log(f"Edit request for {att} waits until the {by} of {name} has ended", since=mark)

    def checked_out_again(self, att, name, doc, first, notice):
        """Once the held action has ended with NOTICE, the waiting link's new checkout: a second download,
        in the editor, saved as a record of its own."""
        self.arrived("GET", att, "edit", count=2)
        self.wait_notice(notice)
        wait_for(lambda: lock_file(doc).exists(), timeout=60, what="the editor's lock on the new copy")
        self.page.wait_text(row(name, "file-status"), "Editing", timeout=60)
        rec = wait_for(lambda: (r := self.record(att)) and r["status"] == "ready" and r, timeout=30,
                       what="the new checkout saved")
        self.assertNotEqual(rec["id"], first)

    # -- Clear while another action has the document --
    def clear_during_held_upload(self, failure):
        name, ref, att = "Valuation.docx", "J-11", 11
        # Yes to Send back and to Clear; Ok to a failed upload's error.
        self.start(answers="Yes,Yes,Ok")
        doc = self.check_out(att, ref, name)
        self.close_editor(doc, name, b"PK my edits")
        self.hold(att, "replace", "upload", **failure)
        self.watch()
        self.page.click(row(name, "row-send-back"))
        self.arrived("PUT", att, "replace")

        mark = self.clear()
        self.assertTrue(doc.exists(), "Clear deleted a copy that was being sent back")
        self.assertEqual(doc.read_bytes(), b"PK my edits")
        self.assertEqual((self.record(att) or {}).get("status"), "uploading")
        self.assertEqual(self.unlocks(att), [], "Clear unlocked a document that was being sent back")
        self.wait_log(f'Clear left 1 file(s) alone ("{name}")', since=mark)
        self.wait_notice(LEFT_ALONE_BY_CLEAR.format(name))
        self.svc.release("upload")
        self.files_page()
        return name, att, doc

    def test_clear_during_an_upload_that_fails_leaves_the_copy_its_record_and_the_lock(self):
        name, att, doc = self.clear_during_held_upload({"status": 500, "body": "Internal Server Error"})
        self.page.wait_text(row(name, "file-status"), "Upload failed", timeout=60)
        rec = wait_for(lambda: (r := self.record(att)) and r["status"] == "error" and r, timeout=30,
                       what="the failed upload saved")
        self.assertEqual(rec["failedOp"], "upload")
        self.assertEqual(rec["localPath"], str(doc))
        self.assertEqual(doc.read_bytes(), b"PK my edits")
        self.assertTrue(self.page.enabled(row(name, "row-retry")))
        self.assertEqual(self.unlocks(att), [])
        self.assertEqual(self.svc.state()["locked"], [str(att)])
        self.assertEqual(self.svc.document(att, name), b"PK original")

    def test_clear_during_an_upload_that_succeeds_leaves_it_to_end_as_sent(self):
        name, att, doc = self.clear_during_held_upload({})
        self.wait_notice("File uploaded and unlocked")
        wait_for(lambda: self.record(att) is None, timeout=30, what="the record ended")
        self.assertFalse(doc.exists())
        self.assertEqual(self.svc.document(att, name), b"PK my edits")
        self.assertEqual(len(self.unlocks(att)), 1)
        self.assertEqual(self.svc.state()["locked"], [])
        self.assertNotIn("changed while it was sent", self.log())
        self.assertFalse([n for n in self.notices() if "changed after it was sent back" in n], self.notices())

    def test_clear_during_a_download_leaves_it_to_become_a_checkout(self):
        name, ref, att = "Survey.docx", "J-12", 12
        self.svc.add_document(att, name, b"PK survey")
        self.hold(att, "edit", "download")
        self.start(answers="Yes")
        self.watch()
        rc, _, err = self.app.launch_second(self.link(att, ref, name))
        self.assertEqual(rc, 0, err)
        wait_for(lambda: (self.record(att) or {}).get("status") == "downloading", timeout=30,
                 what="the placeholder saved")

        mark = self.clear()
        self.assertEqual((self.record(att) or {}).get("status"), "downloading", "Clear ended a checkout being downloaded")
        self.assertEqual(self.unlocks(att), [])
        self.svc.release("download")

        doc = self.document_path(ref, name)
        wait_for(lambda: lock_file(doc).exists(), timeout=60, what="the editor's lock on the new copy")
        self.files_page()
        self.page.wait_text(row(name, "file-status"), "Editing", timeout=60)
        rec = wait_for(lambda: (r := self.record(att)) and r["status"] == "ready" and r, timeout=30,
                       what="the checkout saved")
        self.assertEqual(rec["localPath"], str(doc))
        self.assertEqual(doc.read_bytes(), b"PK survey")
        self.assertEqual(self.opened.read_text().splitlines(), [str(doc)])
        self.assertEqual(len(self.requests("GET", f"/api/attachment/{att}/edit")), 1)
        self.assertEqual(self.unlocks(att), [])
        self.assertEqual(self.svc.state()["locked"], [str(att)])
        self.assertNotIn("finished after its checkout ended", self.log())
        self.assertIn(f'Clear left 1 file(s) alone ("{name}")', self.log(mark))
        self.assertIn(LEFT_ALONE_BY_CLEAR.format(name), self.notices())

    def test_clear_while_the_editor_is_starting_leaves_the_copy_and_its_record(self):
        name, ref, att = "Letter.docx", "J-13", 13
        go = self.home.root / "editor-may-lock"
        # An editor that takes its time to lock the document: until the test lets it, at most five minutes.
        self.home.install_default_program(
            "tez-slow-editor",
            f"printf '%s\\n' \"$1\" >> '{self.opened}'\n"
            f"i=0; while [ ! -e '{go}' ] && [ $i -lt 3000 ]; do sleep 0.1; i=$((i+1)); done\n"
            ": > \"$(dirname \"$1\")/.~lock.$(basename \"$1\")#\"\n",
            ["application/vnd.openxmlformats-officedocument.wordprocessingml.document"])
        self.addCleanup(go.touch)
        self.svc.add_document(att, name, b"PK letter")
        self.start(answers="Yes")
        self.watch()
        rc, _, err = self.app.launch_second(self.link(att, ref, name))
        self.assertEqual(rc, 0, err)
        doc = self.document_path(ref, name)
        wait_for(lambda: self.opened.exists() and str(doc) in self.opened.read_text(), timeout=60,
                 what="the editor started")
        self.page.wait_text(row(name, "file-status"), "Opening", timeout=30)

        mark = self.clear()
        self.assertTrue(doc.exists(), "Clear deleted a copy its editor was starting on")
        self.assertEqual(doc.read_bytes(), b"PK letter")
        self.assertEqual((self.record(att) or {}).get("localPath"), str(doc))
        self.assertEqual(self.unlocks(att), [])
        self.wait_log(f'Clear left 1 file(s) alone ("{name}")', since=mark)
        self.wait_notice(LEFT_ALONE_BY_CLEAR.format(name))

        go.touch()
        wait_for(lambda: lock_file(doc).exists(), timeout=30, what="the editor's lock")
        self.files_page()
        self.page.wait_text(row(name, "file-status"), "Editing", timeout=60)
        self.assertEqual(doc.read_bytes(), b"PK letter")
        self.assertEqual(self.record(att)["status"], "ready")
        self.assertEqual(self.svc.state()["locked"], [str(att)])

    # -- a link for a document that another action holds --
    def test_a_link_during_a_send_back_waits_and_then_checks_the_document_out_anew(self):
        name, ref, att = "Appraisal.docx", "J-21", 21
        self.start(answers="Yes")
        doc = self.check_out(att, ref, name)
        first = self.record(att)["id"]
        self.close_editor(doc, name, b"PK sent edits")
        self.hold(att, "replace", "upload")
        self.hold(att, "helperunlock", "unlock")
        self.watch()
        self.page.click(row(name, "row-send-back"))
        self.arrived("PUT", att, "replace")

        self.link_waits(att, ref, name, "send")
        self.svc.release("upload")
        self.arrived("PUT", att, "helperunlock")
        # Up to the unlock's answer the row was the upload's alone.
        shown = self.statuses(name)
        self.assertIn("Sending back…", shown)
        self.assertNotIn("Opening…", shown)
        self.assertEqual(len(self.requests("GET", f"/api/attachment/{att}/edit")), 1)
        self.svc.release("unlock")

        self.checked_out_again(att, name, doc, first, "File uploaded and unlocked")
        self.assertEqual(doc.read_bytes(), b"PK sent edits")
        self.assertEqual(self.svc.document(att, name), b"PK sent edits")
        self.assertEqual(len(self.unlocks(att)), 1)
        self.assertEqual(self.svc.state()["locked"], [str(att)])
        log = self.log()
        self.assertLess(log.index(f"Uploaded and unlocked: {name}"), log.rindex(f"Downloaded: {name}"))

    def test_a_link_during_a_discard_waits_and_then_checks_the_document_out_again(self):
        name, ref, att = "Inspection.docx", "J-22", 22
        self.start(answers="Yes")
        doc = self.check_out(att, ref, name)
        first = self.record(att)["id"]
        self.close_editor(doc, name)
        self.hold(att, "helperunlock", "unlock")
        self.watch()
        self.page.click(row(name, "row-discard"))
        self.arrived("PUT", att, "helperunlock")

        self.link_waits(att, ref, name, "discard")
        self.assertEqual(len(self.requests("GET", f"/api/attachment/{att}/edit")), 1)
        self.svc.release("unlock")

        self.checked_out_again(att, name, doc, first, "File discarded")
        self.assertEqual(doc.read_bytes(), b"PK original")
        self.assertEqual(self.svc.state()["locked"], [str(att)])
        self.assertNotIn(CLOSE_FIRST, self.log())
        self.assertNotIn(CLOSE_FIRST, " ".join(self.notices()))

    # -- an action skipped for a busy record says so --
    def test_discard_all_leaves_a_document_being_sent_back_to_its_upload_and_says_so(self):
        ref = "J-31"
        sent, other = ("Main.docx", 31), ("Annex.docx", 32)
        self.start(answers="Yes,Yes")
        docs = {}
        for name, att in (sent, other):
            docs[name] = self.check_out(att, ref, name)
            self.close_editor(docs[name], name)
        docs[sent[0]].write_bytes(b"PK main edits")
        self.hold(sent[1], "replace", "upload")
        self.watch()
        self.page.click(row(sent[0], "row-send-back"))
        self.arrived("PUT", sent[1], "replace")

        self.discard_all()
        wait_for(lambda: self.record(other[1]) is None, timeout=30, what="the other document discarded")
        self.assertFalse(docs[other[0]].exists())
        self.assertEqual(len(self.unlocks(other[1])), 1)
        self.assertEqual(self.unlocks(sent[1]), [], "Discard all unlocked a document that was being sent back")
        self.assertEqual((self.record(sent[1]) or {}).get("status"), "uploading")
        self.assertEqual(docs[sent[0]].read_bytes(), b"PK main edits")
        self.wait_notice(f'1 file(s) were left alone ("{sent[0]}"): another action is at work on them.')

        self.svc.release("upload")
        self.wait_notice("File uploaded and unlocked")
        wait_for(lambda: self.record(sent[1]) is None, timeout=30, what="sent back")
        self.assertEqual(self.svc.document(sent[1], sent[0]), b"PK main edits")
        self.assertEqual(len(self.unlocks(sent[1])), 1)
        self.assertEqual(self.svc.state()["locked"], [])


class StoredRecords(PageAndService, EditTest):
    """files.json as an earlier run, or a hand, left it, in the data folder ~/Documents/TEZ Helper."""

    def setUp(self):
        super().setUp()
        self.opened = self.home.root / "opened.txt"
        install_editor(self.home, self.opened)
        self.data = self.home.home / "Documents" / "TEZ Helper"
        self.data.mkdir(parents=True)
        (self.home.app_data / "data_dir.json").write_text(json.dumps({"path": str(self.data)}))
        # The user works on the Dev server, as an earlier run's link left it.
        (self.home.app_data / "settings.json").write_text(json.dumps({"devApiHost": self.host, "serverMode": "dev"}))

    def editing(self, ref):
        return self.data / "Dev" / "Valuations" / ref / "Editing"

    def store(self, *records):
        (self.home.app_data / "files.json").write_text(json.dumps({"checkedOutFiles": list(records)}))

    def stored(self, att, ref, filename, local_path="", status="ready", age=timedelta(0), **more):
        at = datetime.now(timezone.utc) - age
        return {"id": str(uuid.uuid4()), "attachmentId": str(att), "localPath": str(local_path), "filename": filename,
                "mimetype": "", "srcCollection": "jobs", "srcRef": ref, "srcHost": self.host, "mode": "attachment",
                "isPrimary": True, "checkedOutAt": at.isoformat(timespec="milliseconds").replace("+00:00", "Z"),
                "status": status, **more}

    # -- a checkout that the last run left downloading --
    def start_after_an_interrupted_download(self, answers=""):
        """A placeholder for B.docx, a minute old; since then the user saved A.odt into its folder, beside notes.txt."""
        name, ref, att = "B.docx", "J-41", 41
        self.svc.add_document(att, name, b"PK b")
        folder = self.editing(ref)
        folder.mkdir(parents=True)
        strangers = {folder / "A.odt": b"PK the user's Save As", folder / "notes.txt": b"the user's notes"}
        for p, data in strangers.items():
            p.write_bytes(data)
        self.store(self.stored(att, ref, name, status="downloading", age=timedelta(minutes=1)))
        self.start(answers=answers)
        self.watch()
        self.wait_log("Startup cleanup complete", timeout=60)
        rec = self.record(att)
        self.assertIsNotNone(rec, f"the interrupted checkout's record is gone: {self.records()}")
        self.assertEqual((rec["status"], rec.get("failedOp"), rec["localPath"]), ("error", "download", ""))
        self.assert_untouched(strangers)
        self.page.wait_text(row(name, "file-status"), "Download failed", timeout=60)
        self.wait_log("belong to no checked-out file and were left where they are: ")
        line = next(l for l in self.log().splitlines() if "belong to no checked-out file" in l)
        self.assertIn("2 document(s)", line)
        for p in strangers:
            self.assertIn(str(p), line)
        self.wait_log('1 checkout(s) were interrupted before their download was recorded ("B.docx")')
        self.assertEqual(self.requests("GET", f"/api/attachment/{att}/edit"), [])
        return name, ref, att, strangers

    def assert_untouched(self, files):
        for p, data in files.items():
            self.assertEqual(p.read_bytes(), data, p)

    def test_an_interrupted_download_is_retried_without_taking_a_file_of_the_users(self):
        name, ref, att, strangers = self.start_after_an_interrupted_download()
        self.page.click(row(name, "row-retry"))
        self.arrived("GET", att, "edit")
        doc = self.editing(ref) / name
        wait_for(lambda: lock_file(doc).exists(), timeout=60, what="the editor's lock on the download")
        self.page.wait_text(row(name, "file-status"), "Editing", timeout=60)
        self.assertEqual(doc.read_bytes(), b"PK b")
        self.assertEqual(self.record(att)["localPath"], str(doc))
        self.assert_untouched(strangers)
        self.assertEqual([r["filename"] for r in self.records()], [name])

    def test_an_interrupted_download_is_discarded_with_an_unlock_and_nothing_deleted(self):
        name, ref, att, strangers = self.start_after_an_interrupted_download(answers="Yes")
        self.page.click(row(name, "row-discard"))
        self.arrived("PUT", att, "helperunlock")
        wait_for(lambda: self.records() == [], timeout=30, what="the record ended")
        self.assert_untouched(strangers)
        self.assertEqual(self.requests("GET", f"/api/attachment/{att}/edit"), [])

    def test_the_download_an_interrupted_checkout_wrote_is_taken_back(self):
        name, ref, att = "B.docx", "J-42", 42
        doc = self.editing(ref) / name
        doc.parent.mkdir(parents=True)
        doc.write_bytes(b"PK downloaded")
        self.store(self.stored(att, ref, name, status="downloading", age=timedelta(minutes=1)))
        self.start()
        self.watch()
        rec = wait_for(lambda: (r := self.record(att)) and r["status"] == "ready" and r, timeout=60,
                       what="the download taken back")
        self.assertEqual(rec["localPath"], str(doc))
        self.assertNotIn("failedOp", rec)
        self.assertEqual(doc.read_bytes(), b"PK downloaded")
        self.wait_log(f"Took back {doc} for the checkout of {att}")
        self.assertNotIn("belong to no checked-out file", self.log())
        wait_for(lambda: self.page.enabled(row(name, "row-send-back")), timeout=30, what="send back offered")

    # -- records that name a file outside their folder --
    def outside_records(self):
        """Two records whose files are the user's own, outside the data folder: one named
        outright, one through ".." from its record's folder."""
        docs = self.home.home / "Documents"
        letter, outside = docs / "letter.txt", docs / "outside.txt"
        letter.write_bytes(b"the user's letter")
        outside.write_bytes(b"the user's other file")
        self.editing("J-52").mkdir(parents=True)
        dotted = f"{self.editing('J-52')}/../../../../../outside.txt"
        self.store(self.stored(51, "J-51", "letter.txt", letter), self.stored(52, "J-52", "outside.txt", dotted))
        return {"letter.txt": (str(letter), letter), "outside.txt": (dotted, outside)}

    def test_discarding_a_record_of_a_file_outside_its_folder_ends_it_and_keeps_the_file(self):
        named = self.outside_records()
        self.start(answers="Yes,Yes")
        self.watch()
        for name, (stored_path, real) in named.items():
            with self.subTest(name=name):
                self.page.click(row(name, "row-discard"), timeout=60)
                wait_for(lambda: name not in [r["filename"] for r in self.records()] or not real.exists(), timeout=30,
                         what="its record ended")
                self.assertTrue(real.exists(), f"Discard deleted {real}")
                self.wait_notice(f'"{name}" is not in its record\'s folder ({stored_path}). Its record was ended; '
                                 "the file was left where it is.")
        self.assertEqual(named["letter.txt"][1].read_bytes(), b"the user's letter")
        self.assertEqual(named["outside.txt"][1].read_bytes(), b"the user's other file")

    def test_clear_ends_records_of_files_outside_their_folders_and_deletes_nothing_there(self):
        named = self.outside_records()
        self.start(answers="Yes")
        self.watch()
        self.page.find(row("letter.txt", "row-discard"), timeout=60)
        mark = len(self.log())
        self.page.click('[data-testid="nav-settings"]')
        self.page.click('[data-testid="clear-files"]')
        self.wait_log("Cleared ", since=mark, timeout=60)
        self.assertEqual(named["letter.txt"][1].read_bytes(), b"the user's letter")
        self.assertEqual(named["outside.txt"][1].read_bytes(), b"the user's other file")
        wait_for(lambda: self.records() == [], timeout=30, what="the records ended")
        paths = ", ".join(p for p, _ in named.values())
        self.wait_notice(f"2 record(s) named a file outside its record's folder and were ended; nothing was deleted "
                         f"there: {paths}")


class DiscardWhileWriterTakesTheCopy(PageAndService, WriterTest):
    """Discard all answered Yes; while the service answers the unlock, the user
    opens the copy in Writer from its folder; then the user either saves an
    edit or only looks."""

    TYPED = "Typed after Discard all. "

    def discard_all_while_writer_opens_the_copy(self):
        name, ref, att = "Report.docx", "J-61", 61
        original = (self.fixtures / name).read_bytes()
        self.svc.add_document(att, name, original)
        # The checkout's editor: the stand-in, which the test closes.
        install_editor(self.home, self.home.root / "opened.txt")
        self.start(answers="Yes")
        self.watch()
        rc, _, err = self.app.launch_second(self.link(att, ref, name))
        self.assertEqual(rc, 0, err)
        doc = self.document_path(ref, name)
        wait_for(lambda: lock_file(doc).exists(), timeout=60, what="the stand-in editor's lock")
        self.page.wait_text(row(name, "file-status"), "Editing", timeout=60)
        lock_file(doc).unlink()
        wait_for(lambda: self.page.enabled(row(name, "row-discard")), timeout=30, what="closed, ready")

        # Writer already runs, on a document of the user's, so that it opens the copy at once later.
        scratch = self.home.home / "Scratch.docx"
        scratch.write_bytes(original)
        self.writer(scratch)
        wait_for(lambda: lock_file(scratch).exists(), timeout=SLOW, interval=0.5, what="Writer started")

        self.hold(att, "helperunlock", "unlock")
        self.discard_all()
        self.arrived("PUT", att, "helperunlock")
        self.writer(doc)
        wait_for(lambda: lock_file(doc).exists(), timeout=SLOW, interval=0.5, what="Writer's lock on the copy")
        self.svc.release("unlock")

        self.page.wait_text(row(name, "file-status"), "Close file to finish cleanup", timeout=60)
        rec = wait_for(lambda: (r := self.record(att)) and r["status"] == "pending-cleanup" and r, timeout=30,
                       what="the copy waiting for Writer")
        self.assertTrue(rec.get("discarded"))
        self.assertEqual(doc.read_bytes(), original)
        self.assertEqual(self.svc.state()["locked"], [])
        return name, att, doc

    def writer(self, path):
        """Writer on PATH, as the user opens it from the file manager."""
        p = subprocess.Popen(["soffice", "--norestore", "--nologo", str(path)], env=self.home.env(),
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(end_process, p)

    def test_a_discarded_copy_that_writer_took_and_saved_is_kept_unlocked(self):
        name, att, doc = self.discard_all_while_writer_opens_the_copy()
        window = self.writer_window(doc)
        self.save_as_a_user_does(window, doc, self.TYPED)
        self.close_writer(window, doc)

        # The copy's clean-up has judged it once its record left "pending-cleanup".
        wait_for(lambda: (self.record(att) or {}).get("status") != "pending-cleanup", timeout=60,
                 what="the waiting copy judged")
        self.assertTrue(doc.exists(), "the saved edit was deleted")
        self.assertIn(self.TYPED.strip(), document_text(doc.read_bytes()))
        rec = self.record(att)
        self.assertEqual(rec["status"], "ready")
        self.assertTrue(rec.get("unlocked"))
        self.wait_notice(f'"{name}" changed after you chose to discard it and was kept. '
                         "It was unlocked in the Dev system: send it back to upload the changes.")
        self.page.wait_text(row(name, "row-unlocked"),
                            "No longer locked on the service: send it back to upload your changes.", timeout=30)
        self.assertNotIn(f"{name} cleaned up", self.notices())
        self.assertEqual(len(self.unlocks(att)), 1)

    def test_a_discarded_copy_that_writer_only_showed_goes_once_writer_closes(self):
        name, att, doc = self.discard_all_while_writer_opens_the_copy()
        self.close_writer(self.writer_window(doc), doc)

        self.wait_notice(f"{name} cleaned up")
        wait_for(lambda: not doc.exists(), timeout=30, what="the copy deleted")
        wait_for(lambda: self.record(att) is None, timeout=30, what="the record ended")
        self.assertFalse([n for n in self.notices() if "changed after you chose to discard it" in n], self.notices())
        self.assertEqual(len(self.unlocks(att)), 1)


if __name__ == "__main__":
    unittest.main()
