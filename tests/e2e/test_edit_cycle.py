"""The whole edit cycle through the real page: an API key stored through the
Settings page, a vezovaded:// link handed over by a second launch, the
document checked out against the stand-in service and opened by a test
"editor" that leaves an office lock file, the related attachments fetched,
then sent back from the Files page; and the failures a user meets on the way."""
import io
import json
import re
import unittest
import zipfile

from editing import DEV_KEY_NAME, DOCX, KEY, EditTest, deep_link, install_editor, keychain, lock_file, row
from harness import BUILD, wait_for


def archive(entries):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as z:
        for name, data in entries.items():
            z.writestr(name, data)
    return buf.getvalue()


def fnv1a(text):
    """FNV-1a over the text's UTF-8 bytes, as eight hex digits."""
    h = 0x811C9DC5
    for b in text.encode():
        h = ((h ^ b) * 0x01000193) & 0xFFFFFFFF
    return f"{h:08x}"


def record_folder_name(ref):
    """A record folder's name: the reference as one path component, marked when that changed it."""
    name = ref.replace("/", "_").replace("\\", "_").replace(":", "_").replace("..", "")
    return name if name == ref else f"{name}~{fnv1a(ref)}"


class EditCycle(EditTest):
    key = None  # each test stores its key as a user does, or sets one itself

    def setUp(self):
        super().setUp()
        self.opened = self.home.root / "opened.txt"
        install_editor(self.home, self.opened)

    # -- helpers --
    def store_key_in_settings(self):
        """The user's way: Settings, the Dev server, Add API Key, Save."""
        p = self.page
        p.click('[data-testid="nav-settings"]')
        p.click('[data-testid="env-dev"]')
        p.click('[data-testid="key-add"]')
        p.type('[data-testid="key-input"] input', KEY)
        p.click('[data-testid="key-save"]')
        p.wait_text('[data-testid="key-masked"]', KEY[:4] + "..." + KEY[-4:])
        self.wait_log("API key updated for the dev environment")
        p.click('[data-testid="nav-files"]')

    def checkout(self, att_id, name, data, coll="jobs", ref="J-1", **extra):
        """Hands a link over by a second launch and waits for the checked-out, locked document."""
        self.svc.add_document(att_id, name, data)
        link = deep_link(id=att_id, host=self.host, coll=coll, ref=ref, name=name, **extra)
        rc, _, err = self.app.launch_second(link)
        self.assertEqual(rc, 0, err)
        self.wait_log(f"[perf:open] deep-link received url={link} mode=warm")
        folder = {"jobs": "Valuations"}.get(coll, coll[:1].upper() + coll[1:])
        doc = self.data_dir() / "Dev" / folder / record_folder_name(ref) / "Editing" / name
        # "ready" is saved when the download ends; the archive's later save may
        # catch the record in its unsaved "opening" state instead.
        wait_for(lambda: (self.record(att_id) or {}).get("status") in ("ready", "opening"),
                 what="downloaded record in files.json")
        wait_for(lambda: str(doc) in (self.opened.read_text() if self.opened.exists() else ""),
                 what="the editor asked to open the document")
        wait_for(lambda: lock_file(doc).exists(), what="lock file")
        self.page.wait_text(row(name, "file-status"), "Editing")
        return doc

    def checkout_report(self, att_id, ref):
        """A job's report (Report.docx) handed over by a second launch; it has no row of its own to wait on."""
        self.svc.add_document(att_id, "Report.docx", b"PK report")
        link = deep_link(id=att_id, host=self.host, coll="jobs", ref=ref, mode="report", name="Report.docx")
        self.assertEqual(self.app.launch_second(link)[0], 0)
        wait_for(lambda: (self.record(att_id) or {}).get("status") == "ready", what="report checked out")

    # -- the cycle --
    def test_link_checkout_edit_and_send_back(self):
        self.svc.add_zip("jobs", "J-1", archive({"photos/front.jpg": b"jpeg", "_missing.txt":
                                                 "# path\tid\treason\nplans/site.pdf\t91\tempty-content\n"}))
        self.start(answers="Yes")
        self.page.find('[data-testid="files-onboarding"]')
        self.store_key_in_settings()
        self.assertEqual(self.app.invoke("keychain_get", {"key": DEV_KEY_NAME}), (True, KEY))

        doc = self.checkout(7, "Report 2026.docx", b"PK original", address="12 High St")
        self.assertEqual(doc.read_bytes(), b"PK original")
        rec = self.primary()
        self.assertEqual({k: rec[k] for k in ("attachmentId", "localPath", "filename", "mimetype", "srcCollection",
                                               "srcRef", "srcHost", "mode", "address")},
                         {"attachmentId": "7", "localPath": str(doc), "filename": "Report 2026.docx",
                          "mimetype": DOCX, "srcCollection": "jobs", "srcRef": "J-1", "srcHost": self.host,
                          "mode": "attachment", "address": "12 High St"})
        self.assertEqual(self.svc.state()["locked"], ["7"])
        edit = self.requests("GET", "/api/attachment/7/edit")
        self.assertEqual(len(edit), 1)
        self.assertIn(["Authorization", f"Bearer {KEY}"], [h[:2] for h in edit[0]["headers"]])

        # The related attachments arrive in the background; the manifest is consumed.
        attachments = doc.parent.parent / "Attachments"
        wait_for(lambda: len([r for r in self.records() if not r["isPrimary"]]) == 2, what="related records")
        self.assertEqual((attachments / "photos" / "front.jpg").read_bytes(), b"jpeg")
        self.assertFalse((attachments / "_missing.txt").exists())
        related = sorted((r["filename"], r["status"], r.get("error")) for r in self.records() if not r["isPrimary"])
        self.assertEqual(related, [("photos/front.jpg", "ready", None),
                                   ("plans/site.pdf", "error", "File on server is empty")])
        self.assertEqual(self.page.text('[data-testid="nav-file-count"]').strip(), "1")

        # While the editor holds it, the page refuses to send it back.
        self.assertFalse(self.page.enabled('[data-testid="row-send-back"]'))

        # The user saves and closes the document: the lock goes, sending back is offered.
        doc.write_bytes(b"PK edited")
        lock_file(doc).unlink()
        wait_for(lambda: self.page.enabled('[data-testid="row-send-back"]'), what="send back enabled")
        self.page.click('[data-testid="row-send-back"]')

        wait_for(lambda: self.primary() is None, what="record gone")
        self.wait_log("Uploaded and unlocked: Report 2026.docx")
        self.assertEqual(self.svc.document(7, "Report 2026.docx"), b"PK edited")
        self.assertEqual(len(self.requests("PUT", "/api/attachment/7/replace")), 1)
        self.assertEqual(len(self.requests("PUT", "/api/attachment/7/helperunlock")), 1)
        self.assertEqual(self.svc.state()["locked"], [])
        self.assertFalse(doc.exists())
        # The job's related attachments go with its last document, and the emptied Editing folder; the
        # archive's own subfolder keeps Attachments (pruning removes only empty folders, not recursively).
        self.assertEqual(self.records(), [])
        record = self.data_dir() / "Dev" / "Valuations" / "J-1"
        self.assertEqual(sorted(str(p.relative_to(record)) for p in record.rglob("*")), ["Attachments",
                                                                                       "Attachments/photos"])
        self.assertIn('Test seam answers dialog', self.log())
        self.page.wait_text('[data-testid="files-subtitle"]', "No files checked out")
        wait_for(lambda: self.page.shown('[data-testid="files-empty"]'), what="empty Files page")
        self.assertFalse(self.page.present('[data-testid="file-row"]'))

    def test_send_back_while_the_editor_reopens_it_leaves_pending_cleanup(self):
        self.start(answers="Yes")
        self.store_key_in_settings()
        doc = self.checkout(8, "Valuation.docx", b"PK v1")
        # Edited: an unchanged copy is not sent back at all.
        doc.write_bytes(b"PK v1, edited")
        lock_file(doc).unlink()
        # The upload is held at the service; meanwhile the user opens the document again.
        self.svc.behave({"path": "/api/attachment/8/replace", "delay_ms": 1500, "times": 1})
        self.page.click('[data-testid="row-send-back"]')
        wait_for(lambda: (self.primary() or {}).get("status") == "uploading", what="uploading")
        lock_file(doc).touch()

        wait_for(lambda: (self.primary() or {}).get("status") == "pending-cleanup", what="pending-cleanup")
        self.assertEqual(len(self.requests("PUT", "/api/attachment/8/helperunlock")), 1)
        self.assertTrue(doc.exists())
        self.page.wait_text('[data-testid="file-status"]', "Close file to finish cleanup")

        lock_file(doc).unlink()
        # The lock watch (or the poll, within its 3 s) finishes the clean-up without asking.
        wait_for(lambda: re.search(r"Auto-cleaned (after lock release|pending file): Valuation\.docx", self.log()),
                 timeout=15, what="pending record cleaned up")
        self.assertIsNone(self.primary())
        self.assertFalse(doc.exists())
        self.page.wait_text('[data-testid="files-subtitle"]', "No files checked out")
        wait_for(lambda: self.page.shown('[data-testid="files-empty"]'), what="empty Files page")

    def test_checkout_survives_a_restart_then_relink_reopens_and_discard_unlocks(self):
        self.start(answers="Yes")
        self.store_key_in_settings()
        doc = self.checkout(11, "Survey.docx", b"PK survey")
        self.app.stop()

        # Next start: the record is taken from files.json and its lock watched again.
        self.start(answers="Yes")
        self.page.wait_text('[data-testid="file-status"]', "Editing")
        self.assertEqual(self.primary()["status"], "ready")
        lock_file(doc).unlink()
        wait_for(lambda: not self.page.present('[data-testid="file-status"]'), what="ready chip after the lock went")

        # The same link again re-opens the local copy: no second download, no second record.
        opened_before = self.opened.read_text().count(str(doc))
        link = deep_link(id=11, host=self.host, coll="jobs", ref="J-1", name="Survey.docx")
        self.assertEqual(self.app.launch_second(link)[0], 0)
        self.wait_log("[perf:open] open complete (dedup re-open)")
        wait_for(lambda: self.opened.read_text().count(str(doc)) == opened_before + 1, what="re-opened")
        self.assertEqual(len(self.requests("GET", "/api/attachment/11/edit")), 1)
        self.assertEqual(len([r for r in self.records() if r["isPrimary"]]), 1)

        # The user closes it unchanged and discards it: unlocked, nothing uploaded, copy removed.
        wait_for(lambda: lock_file(doc).exists(), what="lock after re-open")
        lock_file(doc).unlink()
        self.page.click('[data-testid="row-discard"]')
        wait_for(lambda: self.primary() is None, what="record discarded")
        self.wait_log("Discarded: Survey.docx")
        self.assertEqual(len(self.requests("PUT", "/api/attachment/11/helperunlock")), 1)
        self.assertEqual(self.requests("PUT", "/api/attachment/11/replace"), [])
        self.assertEqual(self.svc.state()["locked"], [])
        self.assertFalse(doc.exists())
        self.assertEqual(self.svc.document(11, "Survey.docx"), b"PK survey")

    def test_discard_through_an_editing_folder_replaced_by_a_link_keeps_the_other_records_file(self):
        self.start(answers="Yes")
        self.store_key_in_settings()
        mine = self.checkout(21, "Report.docx", b"PK mine", ref="J-1")
        theirs = self.checkout(22, "Report.docx", b"PK theirs", ref="J-2")
        # The other record has a second document open in its editor: its lock file stands beside the first.
        notes = self.checkout(23, "Notes.docx", b"PK notes", ref="J-2")
        # The user closes both Report.docx; the chips go with the locks.
        for doc in (mine, theirs):
            lock_file(doc).unlink()
        card = "//article[@data-group='{}']" + row("Report.docx", "{}")
        for ref in ("J-1", "J-2"):
            wait_for(lambda: not self.page.present(card.format(f"Dev/Valuations/{ref}", "file-status")),
                     what=f"{ref} Report.docx ready")

        # Something outside the program (a sync tool, another program) puts a
        # link to the other record's Editing folder in place of this one's.
        moved = self.home.root / "moved-away"
        mine.parent.rename(moved)
        mine.parent.symlink_to(theirs.parent, target_is_directory=True)

        since = len(self.log())
        self.page.click(card.format("Dev/Valuations/J-1", "row-discard"))
        wait_for(lambda: re.search(r"Discarded: Report\.docx|Could not delete .*Report\.docx", self.log(since)),
                 what="the discard's end")
        self.assertEqual(len(self.unlocks(21)), 1)
        # Nothing of the other record was touched, and this record's copy stays in view.
        self.assertTrue(theirs.exists(), "the other record's document was deleted")
        self.assertEqual(theirs.read_bytes(), b"PK theirs")
        self.assertEqual(notes.read_bytes(), b"PK notes")
        self.assertTrue(lock_file(notes).exists())
        self.assertEqual(sorted(p.name for p in theirs.parent.iterdir()), [".~lock.Notes.docx#", "Notes.docx", "Report.docx"])
        self.assertEqual((moved / "Report.docx").read_bytes(), b"PK mine")
        self.assertIsNotNone(self.record(21))
        self.assertEqual((self.record(22) or {}).get("localPath"), str(theirs))
        self.assertEqual(self.unlocks(22), [])
        self.assertIn("a folder on its path is a symbolic link, which is not followed", self.log(since))

    def test_failed_unlock_after_upload_is_kept_and_retry_sends_again(self):
        self.start(answers="Yes,Ok")
        self.store_key_in_settings()
        doc = self.checkout(12, "Quote.docx", b"PK q1")
        doc.write_bytes(b"PK q2")
        lock_file(doc).unlink()
        self.svc.behave({"path": "/api/attachment/12/helperunlock", "status": 500, "body": "unlock broke",
                         "times": 1})
        self.page.click('[data-testid="row-send-back"]')
        wait_for(lambda: (self.primary() or {}).get("status") == "error", what="failed send back")
        rec = self.primary()
        self.assertEqual(rec["failedOp"], "upload")
        self.wait_log("Upload failed for Quote.docx:")
        self.assertTrue(doc.exists())
        self.assertEqual(self.svc.state()["locked"], ["12"])
        self.page.wait_text('[data-testid="file-status"]', "Upload failed")

        # Retry takes no question: it uploads once more and unlocks.
        self.page.click('[data-testid="row-retry"]')
        wait_for(lambda: self.primary() is None, what="record gone after retry")
        self.wait_log("Retrying upload for Quote.docx")
        self.assertEqual(len(self.requests("PUT", "/api/attachment/12/replace")), 2)
        self.assertEqual(len(self.requests("PUT", "/api/attachment/12/helperunlock")), 2)
        self.assertEqual(self.svc.state()["locked"], [])
        self.assertEqual(self.svc.document(12, "Quote.docx"), b"PK q2")
        self.assertFalse(doc.exists())

    def test_two_documents_of_one_record_share_the_folder_and_its_watch(self):
        self.svc.add_zip("jobs", "J-5", archive({"site.jpg": b"jpeg"}))
        self.start(answers="Yes")
        self.store_key_in_settings()
        first, second = "Rapport #1 [draft].docx", "Notes, v2 (final).docx"
        doc1 = self.checkout(21, first, b"PK one", ref="J-5")
        doc2 = self.checkout(22, second, b"PK two", ref="J-5")
        self.assertEqual(doc1.parent, doc2.parent)
        self.assertEqual(len(self.requests("GET", "/api/attachment/helper-zip/jobs/J-5")), 1)
        self.page.wait_text('[data-testid="files-subtitle"]', "2 files across 1 record")

        # Each document's lock is told apart within the one folder. The first was edited (an unchanged
        # copy is not sent back).
        doc1.write_bytes(b"PK one, edited")
        lock_file(doc1).unlink()
        wait_for(lambda: not self.page.present(row(first, "file-status")), what="first document closed")
        self.page.wait_text(row(second, "file-status"), "Editing")

        self.page.click(row(first, "row-send-back"))
        wait_for(lambda: self.record(21) is None, what="first sent back")
        self.assertEqual(self.svc.document(21, first), b"PK one, edited")
        self.assertFalse(doc1.exists())
        # The related attachment stays while the record has a document checked out, and so does the watch.
        self.assertTrue((doc2.parent.parent / "Attachments" / "site.jpg").exists())
        lock_file(doc2).unlink()
        wait_for(lambda: not self.page.present(row(second, "file-status")), what="second document closed")
        lock_file(doc2).touch()
        self.page.wait_text(row(second, "file-status"), "Editing")

    def test_start_up_clean_up_unlocks_and_removes_an_old_checkout(self):
        self.start()
        self.store_key_in_settings()
        doc = self.checkout(31, "Old.docx", b"PK old")
        lock_file(doc).unlink()
        self.app.stop()
        self.age_checkouts()

        mark = len(self.log())
        self.start()
        self.wait_log("Startup cleanup complete", since=mark)
        self.assertIn("Cleaning up 1 stale file(s)", self.log(mark))
        self.assertEqual(self.records(), [])
        self.assertFalse(doc.exists())
        self.assertEqual(len(self.requests("PUT", "/api/attachment/31/helperunlock")), 1)
        self.assertEqual(self.svc.state()["locked"], [])
        wait_for(lambda: self.page.shown('[data-testid="files-empty"]'), what="empty Files page")

    def test_a_damaged_files_json_is_kept_aside_and_the_page_starts(self):
        self.home.app_data.mkdir(parents=True, exist_ok=True)
        damaged = b'{"checkedOutFiles": [{"id": "a", '
        (self.home.app_data / "files.json").write_bytes(damaged)
        self.start(answers="Ok")
        self.wait_log("files.json could not be read and was kept as files.json.damaged; "
                      "starting with no checked-out files.")
        self.page.wait_text('[data-testid="files-subtitle"]', "No files checked out")
        self.assertEqual((self.home.app_data / "files.json.damaged").read_bytes(), damaged)
        self.assertEqual(self.records(), [])

    def test_link_values_become_single_folder_names(self):
        self.start()
        self.store_key_in_settings()
        doc = self.checkout(41, "Inspection.docx", b"PK insp", coll="inspections", ref="../a/b:c")
        # The rule changed the reference, so the name carries a mark of the reference's own text.
        folder = self.data_dir() / "Dev" / "Inspections" / f"_a_b_c~{fnv1a('../a/b:c')}"
        self.assertEqual(doc.parent, folder / "Editing")
        self.assertTrue(doc.is_file())
        self.assertEqual([p.name for p in self.data_dir().iterdir()], ["Dev"])
        zips = [r for r in self.svc.requests() if r["path"].startswith("/api/attachment/helper-zip/")]
        self.assertEqual([r["target"] for r in zips],
                         ["/api/attachment/helper-zip/inspections/..%2Fa%2Fb%3Ac?imageQuality=resized"])

    def test_settings_clear_removes_every_checkout_and_unlocks_it(self):
        self.svc.add_zip("jobs", "J-1", archive({"site.jpg": b"jpeg"}))
        self.start(answers="Yes")
        self.store_key_in_settings()
        doc = self.checkout(51, "Clear.docx", b"PK c")
        wait_for(lambda: any(not r["isPrimary"] for r in self.records()), what="related attachment")
        lock_file(doc).unlink()
        self.page.click('[data-testid="nav-settings"]')
        self.page.click('[data-testid="clear-files"]')
        self.wait_log("Cleared all checked-out files and local downloads")
        wait_for(lambda: len(self.requests("PUT", "/api/attachment/51/helperunlock")) == 1, what="unlock sent")
        self.assertEqual(self.records(), [])
        self.assertEqual(list(self.data_dir().iterdir()), [])
        self.assertEqual(self.page.text('[data-testid="nav-file-count"]'), None)

    def test_link_brings_a_window_hidden_to_the_tray_back(self):
        self.start()
        self.store_key_in_settings()
        self.app.close_to_tray()
        self.checkout(61, "Hidden.docx", b"PK h")
        wait_for(lambda: self.app.window("state") == "viewable", what="window shown for the link")

    # -- what the user meets when it goes wrong --
    def test_link_for_a_host_without_a_key_is_refused_with_a_notice(self):
        self.svc.add_document(9, "Notes.docx", b"PK")
        link = deep_link(id=9, host=self.host, coll="jobs", ref="J-2")
        self.start(link, answers="Ok")
        self.wait_log("Edit request rejected: no API key configured for the Dev system")
        self.wait_log("No API key set for the Dev system. Add one in Settings.")
        self.wait_log("Deep link listener started")
        self.assertIn(f"[perf:open] deep-link received url={link} mode=cold", self.log())
        self.assertIn("Test seam answers dialog", self.log())
        self.assertEqual(self.records(), [])
        self.assertEqual(self.svc.requests(), [])
        # The link still switched the page to its server.
        self.assertEqual(json.loads((self.home.app_data / "settings.json").read_text())["devApiHost"], self.host)

    def test_a_link_to_another_dev_server_asks_first_and_no_sends_nothing(self):
        keychain("set", DEV_KEY_NAME, KEY)
        # The same service under another name than the Dev server the settings hold.
        other = f"127.0.0.1:{self.svc.port}"
        self.svc.add_document(71, "Other.docx", b"PK other")
        link = deep_link(id=71, host=other, coll="jobs", ref="J-7", name="Other.docx")
        self.start(answers="No,Yes")
        self.wait_log("Deep link listener started")
        settings = self.home.app_data / "settings.json"
        before = json.loads(settings.read_text())
        self.assertEqual(self.app.launch_second(link)[0], 0)
        self.wait_log(f"Dev server not switched to {other}")
        self.wait_log(f"Edit request dropped: the Dev server was not switched to {other}")
        self.assertIn(f'Test seam answers dialog "Switch Dev server" with No', self.log())
        self.assertEqual(self.svc.requests(), [])
        self.assertEqual(self.records(), [])
        self.assertEqual(json.loads(settings.read_text()), before)
        self.assertEqual(before["devApiHost"], self.host)

        # Asked again, and agreed to: the key goes there and the host is kept.
        self.assertEqual(self.app.launch_second(link)[0], 0)
        wait_for(lambda: (self.record(71) or {}).get("status") in ("ready", "opening", "editing"),
                 what="checked-out record")
        [get] = self.requests("GET", "/api/attachment/71/edit")
        self.assertIn(["Authorization", f"Bearer {KEY}"], get["headers"])
        wait_for(lambda: json.loads(settings.read_text()).get("devApiHost") == other, what="the new Dev server saved")
        self.assertEqual(json.loads(settings.read_text())["serverMode"], "dev")

    def test_a_link_asking_for_plain_http_to_a_service_host_is_refused(self):
        # Refused before anything is sent: nothing here leaves the machine.
        domain = (BUILD / "generated" / "frontend-settings.txt").read_text().split("TEZ_SERVICE_DOMAIN=.", 1)[1].split()[0]
        link = deep_link(id=73, host=f"http://api.{domain}", coll="jobs", ref="J-8")
        self.start(link, answers="Ok")
        text = f"Plain HTTP is allowed only to a local or private-network host: api.{domain}"
        self.wait_log(f"Deep link refused: {text}: {link}")
        self.wait_log('Test seam answers dialog "Error" with Ok')
        self.assertEqual(self.records(), [])
        self.assertNotIn("serverMode", json.loads((self.home.app_data / "settings.json").read_text()))

    def test_refused_key_leaves_a_failed_record_then_retry_checks_it_out(self):
        keychain("set", DEV_KEY_NAME, "stale-key")
        self.svc.behave({"path": "/api/attachment/10/edit", "status": 401, "body": "Unauthorized", "times": 1})
        self.svc.add_document(10, "Plan.docx", b"PK plan")
        text = (f"Authentication failed for the Dev system ({self.host}) — check the API key for that environment "
                "in Settings.")
        self.start(deep_link(id=10, host=self.host, coll="jobs", ref="J-3", mode="report", name="Plan.docx"),
                   answers="Ok,Yes")
        wait_for(lambda: (self.primary() or {}).get("status") == "error", what="failed record")
        rec = self.primary()
        self.assertEqual((rec["failedOp"], rec["error"], rec["localPath"]), ("download", text, ""))
        self.wait_log(f"Download failed for 10: {text}")
        # The key came from the keychain at start-up.
        edit = self.requests("GET", "/api/attachment/10/edit")
        self.assertIn(["Authorization", "Bearer stale-key"], [h[:2] for h in edit[0]["headers"]])
        self.page.wait_text('[data-testid="report-error"]', text)
        self.page.wait_text('[data-testid="report-status"]', "Download failed")
        self.assertFalse(self.opened.exists())
        self.assertEqual(self.svc.state()["locked"], [])

        # The service takes the key again: Retry replaces the failed record by a checkout.
        self.page.click('[data-testid="report-retry"]')
        doc = self.data_dir() / "Dev" / "Valuations" / "J-3" / "Editing" / "Plan.docx"
        wait_for(lambda: lock_file(doc).exists(), what="document opened in the editor")
        wait_for(lambda: (self.primary() or {}).get("status") == "ready", what="record ready")
        self.assertEqual(len([r for r in self.records() if r["isPrimary"]]), 1)
        self.assertEqual(doc.read_bytes(), b"PK plan")
        self.assertEqual(self.svc.state()["locked"], ["10"])
        self.page.wait_text('[data-testid="report-status"]', "Editing")
        self.assertFalse(self.page.present('[data-testid="report-error"]'))

        # Edited, and back from the report tile's own button.
        doc.write_bytes(b"PK plan, edited")
        lock_file(doc).unlink()
        self.page.click('[data-testid="report-send-back"]')
        wait_for(lambda: self.primary() is None, what="report sent back")
        self.assertEqual(len(self.requests("PUT", "/api/attachment/10/replace")), 1)
        self.assertEqual(len(self.requests("PUT", "/api/attachment/10/helperunlock")), 1)

    def test_a_folder_that_no_program_opens_is_told_in_words(self):
        # The session has no file manager: no program is the default for folders.
        keychain("set", DEV_KEY_NAME, KEY)
        self.start(answers="Ok")
        self.checkout_report(41, "J-4")
        since = len(self.log())
        self.page.click('[data-testid="open-attachments"]')
        folder = self.data_dir() / "Dev" / "Valuations" / "J-4" / "Attachments"
        self.wait_log(f"Could not open the folder {folder}: no program is set to open folders; install a file "
                      "manager, or choose one as the default program for folders (inode/directory) in the "
                      "desktop's settings", since=since)
        self.wait_log("Test seam answers dialog", since=since)
        self.assertNotIn("Unexpected error", self.log(since))
        self.assertNotIn("open_path", self.log(since))

    def press(self, *keys):
        """Keys as the user presses them (WebDriver actions); a tuple is a chord, e.g. (SHIFT, TAB)."""
        actions = []
        for k in keys:
            chord = k if isinstance(k, tuple) else (k,)
            actions += [{"type": "keyDown", "value": c} for c in chord]
            actions += [{"type": "keyUp", "value": c} for c in reversed(chord)]
        self.app._request("POST", f"/session/{self.app.session}/actions",
                          {"actions": [{"type": "key", "id": "keyboard", "actions": actions}]}, timeout=10)

    def test_keyboard_alone_reaches_and_uses_an_also_editing_rows_send_back(self):
        tab, enter = "\ue004", "\ue007"
        keychain("set", DEV_KEY_NAME, KEY)
        self.start(answers="Yes")
        self.checkout_report(31, "J-1")
        notes = self.checkout(32, "Notes.docx", b"PK notes")
        notes.write_bytes(b"PK notes edited")
        lock_file(notes).unlink()
        p = self.page
        send = row("Notes.docx", "row-send-back")
        p.find('[data-testid="also-editing"]')
        wait_for(lambda: p.enabled(send), what="send back enabled")
        wait_for(lambda: self.app.execute("return document.getAnimations().every(a => a.playState !== 'running')"),
                 what="transitions ended")
        # Seen: laid out, not hidden, and neither it nor a parent faded out.
        seen = (p._QUERY + "if (!e || e.getClientRects().length === 0 || getComputedStyle(e).visibility !== 'visible')"
                " return false; for (let a = e; a; a = a.parentElement) if (getComputedStyle(a).opacity !== '1')"
                " return false; return true;")
        focused = p._QUERY + "return !!e && document.activeElement === e"
        self.assertFalse(self.app.execute(seen, send), "the row's buttons show before pointer or focus is there")

        # From the top of the page, Tab until the row's Send back has the focus; it shows then.
        self.app.execute("document.activeElement && document.activeElement.blur()")
        for _ in range(60):
            self.press(tab)
            if self.app.execute(focused, send):
                break
        else:
            self.fail("Tab never reached the row's Send back")
        self.assertTrue(self.app.execute(seen, send), "the focused Send back is not shown")

        self.press(enter)
        wait_for(lambda: self.record(32) is None, what="Notes.docx sent back")
        self.wait_log("Uploaded and unlocked: Notes.docx")
        self.assertEqual(self.svc.document(32, "Notes.docx"), b"PK notes edited")
        self.assertIsNotNone(self.record(31))

    def test_record_sheet_keeps_its_controls_at_their_size_and_the_keyboard_inside(self):
        tab, shift, escape = "\ue004", "\ue008", "\ue00c"
        names = ([f"photos/site-{i:02}.jpg" for i in range(9)] + ["plan-ground.pdf", "plan-first.pdf", "survey.docx",
                 "costs.xlsx", "notes.txt", "extra.odt"])
        self.svc.add_zip("jobs", "J-8", archive({n: b"x" for n in names}))
        keychain("set", DEV_KEY_NAME, KEY)
        self.start(answers="Yes")
        self.svc.add_document(8, "Report.docx", b"PK report")
        link = deep_link(id=8, host=self.host, coll="jobs", ref="J-8", mode="report", name="Report.docx")
        rc, _, err = self.app.launch_second(link)
        self.assertEqual(rc, 0, err)
        wait_for(lambda: len([r for r in self.records() if not r["isPrimary"]]) == len(names), what="related records")
        p = self.page
        p.wait_text('[data-testid="details-link"]', "15 related files")
        p.click('[data-testid="details-link"]')
        p.wait_text('[data-testid="attachment-count"]', "15")
        active = "return document.activeElement && document.activeElement.getAttribute('data-testid')"
        in_sheet = "return document.querySelector('[data-testid=\"job-sheet\"]').contains(document.activeElement)"
        wait_for(lambda: self.app.execute(active) == "sheet-close", what="focus on the sheet's close button")

        def controls():
            """The filter field's height, and whether each type chip is whole and takes a click at its centre,
            once no transition runs (a sheet still sliding in has its chips under the scrim's edge)."""
            wait_for(lambda: self.app.execute(
                "return document.getAnimations().every(a => a.playState !== 'running')"), what="transitions ended")
            return self.app.execute(
                "const chips = [...document.querySelectorAll('[data-testid^=\"type-\"]')].map(c => {"
                "  const r = c.getBoundingClientRect();"
                "  const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);"
                "  return r.height >= 20 && !!hit && c.contains(hit); });"
                "const f = document.querySelector('[data-testid=\"attachment-filter\"]').getBoundingClientRect();"
                "return {chips, filter: Math.round(f.height)};")

        whole = {"chips": [True] * 4, "filter": controls()["filter"]}
        self.assertEqual(controls(), whole)
        self.assertLess(whole["filter"], 64, whole)
        # A filter that leaves two rows does not stretch the field into the space they leave.
        p.type('[data-testid="attachment-filter"] input', "plan-")
        p.wait_text('[data-testid="attachment-count"]', "2 / 15")
        self.assertEqual(controls(), whole)
        # In the smallest window the page is made for, fifteen rows do not squeeze the chips.
        self.app.execute("const i = document.querySelector('[data-testid=\"attachment-filter\"] input');"
                         "i.value = ''; i.dispatchEvent(new Event('input'));")
        p.wait_text('[data-testid="attachment-count"]', "15")
        self.app._request("POST", f"/session/{self.app.session}/window/rect", {"width": 820, "height": 400}, timeout=10)
        wait_for(lambda: self.app.execute("return window.innerHeight") <= 400, what="window made small")
        self.assertEqual(controls(), whole)

        # Tab and Shift+Tab walk the sheet only, round and round.
        for keys in [tab] * 25 + [(shift, tab)] * 25:
            self.press(keys)
            self.assertTrue(self.app.execute(in_sheet), f"focus left the sheet: {self.app.execute(active)}")
        # Escape empties the filter first, then closes the sheet and gives focus back to the link.
        p.type('[data-testid="attachment-filter"] input', "plan-")
        p.wait_text('[data-testid="attachment-count"]', "2 / 15")
        self.app.execute("document.querySelector('[data-testid=\"attachment-filter\"] input').focus()")
        self.press(escape)
        p.wait_text('[data-testid="attachment-count"]', "15")
        self.press(escape)
        wait_for(lambda: not p.shown('[data-testid="sheet-close"]'), what="sheet closed")
        self.assertEqual(self.app.execute(active), "details-link")


if __name__ == "__main__":
    unittest.main()
