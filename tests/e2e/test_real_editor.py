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
import subprocess
import unittest
import zipfile

from editing import DOCX, ODT, SLOW, WRITER, WriterTest, document_text, lock_file, row
from harness import wait_for

TYPED = "Edited in Writer by the test. "


class RealEditor(WriterTest):
    fixture_kinds = ("docx", "odt")

    def setUp(self):
        super().setUp()
        self.writer_default()

    def test_a_word_document_edited_in_writer_kept_in_word_format_and_sent_back(self):
        saved = self.edit_in_writer_and_send_back(31, "Report.docx")
        with zipfile.ZipFile(io.BytesIO(saved)) as z:
            self.assertIn("word/document.xml", z.namelist())

    def test_an_opendocument_text_edited_in_writer_and_sent_back(self):
        saved = self.edit_in_writer_and_send_back(32, "Report.odt")
        with zipfile.ZipFile(io.BytesIO(saved)) as z:
            self.assertEqual(z.read("mimetype"), ODT.encode())

    def edit_in_writer_and_send_back(self, att_id, name):
        for t in (DOCX, ODT):
            q = subprocess.run(["xdg-mime", "query", "default", t], env=self.home.env(), capture_output=True,
                               text=True, timeout=30)
            self.assertEqual(q.stdout.strip(), WRITER, t)
        self.svc.add_document(att_id, name, (self.fixtures / name).read_bytes())
        self.start(answers="Yes")
        page = self.page
        page.find('[data-testid="files-onboarding"]')

        # The link, handed over by a second launch as the browser does.
        ref = f"J-{att_id}"
        rc, _, err = self.app.launch_second(self.link(att_id, ref, name))
        self.assertEqual(rc, 0, err)
        doc = self.document_path(ref, name)
        wait_for(doc.exists, timeout=60, what="the downloaded document")
        self.assertEqual(self.svc.state()["locked"], [str(att_id)])

        # LibreOffice opens it and takes its lock; the page shows the record as being edited.
        wait_for(self.writer_pids, timeout=60, what="LibreOffice started for the document")
        wait_for(lambda: lock_file(doc).exists(), timeout=SLOW, what="LibreOffice's lock file")
        page.wait_text(row(name, "file-status"), "Editing", timeout=SLOW)
        self.assertFalse(page.enabled('[data-testid="row-send-back"]'))

        window = self.writer_window(doc)
        self.save_as_a_user_does(window, doc, TYPED)
        self.close_writer(window, doc)
        saved = doc.read_bytes()
        self.assertIn(TYPED.strip(), document_text(saved))

        # Send back, confirmed (the test seam answers the question with Yes).
        wait_for(lambda: page.enabled('[data-testid="row-send-back"]'), timeout=SLOW, what="send back offered")
        page.click('[data-testid="row-send-back"]')
        wait_for(lambda: self.primary() is None, timeout=SLOW, what="record gone")
        self.wait_log("Uploaded and unlocked: " + name, timeout=60)
        self.assertEqual(self.svc.document(att_id, name), saved)
        self.assertEqual(self.svc.state()["locked"], [])
        self.assertEqual(len(self.unlocks(att_id)), 1)
        self.assertFalse(doc.exists())
        return saved

if __name__ == "__main__":
    unittest.main()
