"""Downloads, uploads and the attachment archive through the page, against the stand-in service."""
import io
import os
import unittest
import zipfile

from harness import HostApp as App
from service import Service

KEY = "e2e-api-key"


class Transfer(unittest.TestCase):
    def test_edit_cycle_download_upload_and_archive(self):
        with Service() as svc, App() as app:
            svc.add_document(7, "Report 2026.docx", b"PK original bytes")
            buf = io.BytesIO()
            with zipfile.ZipFile(buf, "w") as z:
                z.writestr("photos/front.jpg", b"jpeg")
                z.writestr("_missing.txt", "none")
            svc.add_zip("jobs", "J-1", buf.getvalue())

            data = app.home.home / "TEZ Data"
            ok, folder = app.invoke("configure_data_dir", {"path": str(data)})
            self.assertTrue(ok, folder)
            editing = f"{folder}/jobs/J-1/Editing"

            # The page makes the record's folders itself before it downloads.
            (data / "jobs" / "J-1" / "Editing").mkdir(parents=True)
            reply = app.execute_async(
                "const done = arguments[arguments.length - 1];"
                "window.__TEZ_SHELL__.invoke('download_file', arguments[0]).then("
                "v => done({ok: true, value: v, keys: Object.keys(v)}), e => done({ok: false, error: String(e)}));",
                {"url": f"{svc.base}/api/attachment/7/edit", "authToken": KEY, "destDir": editing})
            self.assertTrue(reply["ok"], reply.get("error"))
            result, keys = reply["value"], reply["keys"]
            self.assertEqual(keys, ["localPath", "filename", "mimetype", "size"])
            self.assertEqual(result["filename"], "Report 2026.docx")
            self.assertEqual(result["localPath"], f"{editing}/Report 2026.docx")
            self.assertEqual(result["size"], len(b"PK original bytes"))
            with open(result["localPath"], "rb") as f:
                self.assertEqual(f.read(), b"PK original bytes")

            req = [r for r in svc.requests() if r["path"] == "/api/attachment/7/edit"][0]
            names = [h[0].lower() for h in req["headers"]]
            self.assertIn(["Authorization", f"Bearer {KEY}"], [[h[0], h[1]] for h in req["headers"]])
            self.assertLess(names.index("authorization"), names.index("x-tez-app-id"))
            self.assertLess(names.index("x-tez-app-id"), names.index("x-tez-app-version"))

            with open(result["localPath"], "wb") as f:
                f.write(b"PK edited bytes")
            ok, value = app.invoke("upload_file", {
                "url": f"{svc.base}/api/attachment/7/replace", "authToken": KEY, "localPath": result["localPath"],
                "filename": result["filename"], "mimetype": result["mimetype"]})
            self.assertTrue(ok, value)
            st = os.stat(result["localPath"])
            self.assertEqual(value, {"sentSize": len(b"PK edited bytes"), "sentMtimeNs": str(st.st_mtime_ns),
                                     "sentCtimeNs": str(st.st_ctime_ns), "sentFileId": f"{st.st_dev}:{st.st_ino}"})
            self.assertEqual(svc.document(7, "Report 2026.docx"), b"PK edited bytes")

            ok, files = app.invoke("download_and_extract_zip", {
                "url": f"{svc.base}/api/attachment/helper-zip/jobs/J-1?imageQuality=resized", "authToken": KEY,
                "destDir": f"{folder}/jobs/J-1/Attachments"})
            self.assertTrue(ok, files)
            self.assertEqual(files, ["photos/front.jpg", "_missing.txt"])

    def test_refusals_carry_their_codes(self):
        with Service() as svc, App() as app:
            ok, folder = app.invoke("configure_data_dir", {"path": str(app.home.home / "TEZ Data")})
            self.assertTrue(ok, folder)
            cases = [
                ({"url": f"{svc.base}/api/attachment/404/edit", "authToken": KEY, "destDir": f"{folder}/x"},
                 "FILE_NOT_FOUND::"),
                ({"url": "http://example.org/api/attachment/1/edit", "authToken": KEY, "destDir": f"{folder}/x"},
                 "DOWNLOAD_FAILED::"),
                ({"url": f"{svc.base}/api/attachment/1/edit", "authToken": KEY, "destDir": "/tmp/outside"},
                 "DOWNLOAD_FAILED::"),
            ]
            for args, prefix in cases:
                ok, err = app.invoke("download_file", args)
                self.assertFalse(ok)
                self.assertTrue(err.startswith(prefix), err)


if __name__ == "__main__":
    unittest.main()
