"""The shell plugins through the real page bridge: key-value store, file system
with watching, dialogs, deep links, opener and process restart."""
import json
import os
import signal
import subprocess
import unittest
from pathlib import Path

from harness import BINARY, HostApp as App, Home, WebDriverError, wait_for

LINK = "vezovaded://open?id=42&host=localhost%3A3000&coll=jobs&ref=1234"


def channel_watch(app, paths, delay_ms, into="__watch"):
    """Starts an fs watch whose events the page collects in window[into]."""
    return app.execute_async(
        "const done = arguments[arguments.length - 1]; const into = arguments[2]; window[into] = [];"
        "const ch = window.__TEZ_SHELL__.channel(m => window[into].push(m));"
        "window.__TEZ_SHELL__.invoke('plugin:fs|watch', {paths: arguments[0], options: {delayMs: arguments[1]},"
        " onEvent: `tez-channel:${ch}`}).then(rid => done({ok: true, rid}), e => done({ok: false, error: String(e)}));",
        paths, delay_ms, into)


def install_fake_browser(home, append):
    """Makes a script the default program for https URLs; it writes each URL it gets
    to the returned file (one per line when appending, else only the last)."""
    seen = home.root / "seen.txt"
    write = f"printf '%s\\n' \"$1\" >> '{seen}'" if append else f"printf '%s' \"$1\" > '{seen}'"
    home.install_default_program("fake-browser", write + "\n", ["x-scheme-handler/https"], arg="%u")
    return seen


class Store(unittest.TestCase):
    def test_values_survive_a_restart_and_handles_share_one_store(self):
        home = Home()
        try:
            with App(home=home) as app:
                ok, a = app.invoke("plugin:store|load", {"path": "settings.json"})
                self.assertTrue(ok, a)
                ok, b = app.invoke("plugin:store|load", {"path": "settings.json"})
                self.assertTrue(ok, b)
                self.assertNotEqual(a, b)
                self.assertEqual(app.invoke("plugin:store|set", {"rid": a, "key": "serverMode", "value": "dev"}), (True, None))
                self.assertEqual(app.invoke("plugin:store|save", {"rid": a}), (True, None))
                app.invoke("plugin:store|set", {"rid": b, "key": "logLevel", "value": "debug"})
                app.invoke("plugin:store|set", {"rid": b, "key": "nothing", "value": None})
                self.assertEqual(app.invoke("plugin:store|save", {"rid": b}), (True, None))
            text = (home.app_data / "settings.json").read_text()
            self.assertEqual(json.loads(text), {"serverMode": "dev", "logLevel": "debug", "nothing": None})
            self.assertIn('\n  "logLevel": "debug"', text)

            with App(home=home) as app:
                ok, rid = app.invoke("plugin:store|load", {"path": "settings.json"})
                self.assertTrue(ok, rid)
                get = lambda key: app.invoke("plugin:store|get", {"rid": rid, "key": key})[1]
                self.assertEqual(get("serverMode"), {"exists": True, "value": "dev"})
                self.assertEqual(get("nothing"), {"exists": True, "value": None})
                self.assertEqual(get("missing"), {"exists": False, "value": None})
                self.assertEqual(app.invoke("plugin:store|length", {"rid": rid}), (True, 3))
                self.assertEqual(app.invoke("plugin:resources|close", {"rid": rid}), (True, None))
                ok, err = app.invoke("plugin:store|get", {"rid": rid, "key": "serverMode"})
                self.assertFalse(ok)
        finally:
            home.cleanup()

    def test_unreadable_file_is_reported_and_kept(self):
        home = Home()
        try:
            home.app_data.mkdir(parents=True, exist_ok=True)
            (home.app_data / "files.json").write_text('{"checkedOutFiles": [')
            with App(home=home) as app:
                ok, err = app.invoke("plugin:store|load", {"path": "files.json"})
                self.assertFalse(ok)
                self.assertIn("is not valid JSON", err)
                ok, err = app.invoke("plugin:store|load", {"path": "../outside.json"})
                self.assertFalse(ok)
            self.assertEqual((home.app_data / "files.json").read_text(), '{"checkedOutFiles": [')
        finally:
            home.cleanup()


class HostFiles(unittest.TestCase):
    """The files the host keeps beside the page's stores stay out of the page's reach."""

    def test_store_opens_only_the_pages_files_and_the_parent_of_home_is_no_data_folder(self):
        home = Home()
        try:
            home.app_data.mkdir(parents=True, exist_ok=True)
            config = home.app_data / "data_dir.json"
            with App(home=home) as app:
                for name in ("data_dir.json", "salt.txt", "vault.hold", "logs/helper.log", "other.json"):
                    self.assertEqual(app.invoke("plugin:store|load", {"path": name}),
                                     (False, "store path must be one of the page's store files "
                                             f"(settings.json, files.json): {name}"))
                self.assertFalse(config.exists())
                ok, rid = app.invoke("plugin:store|load", {"path": "files.json"})
                self.assertTrue(ok, rid)
                # A folder that holds home would widen the file-system scope to all of it.
                for folder in (home.root, home.root.parent):
                    self.assertEqual(app.invoke("configure_data_dir", {"path": str(folder)}),
                                     (False, f"'{folder}' contains your home directory; choose a folder inside it."))
                self.assertEqual(app.invoke("get_data_dir"), (True, None))
            # A data_dir.json rewritten behind the program's back is refused at the next start.
            config.write_text(json.dumps({"path": str(home.root)}))
            with App(home=home) as app:
                self.assertEqual(app.invoke("get_data_dir"), (True, None))
                ssh = home.home / ".ssh"
                ssh.mkdir()
                (ssh / "id").write_text("key")
                self.assertEqual(app.invoke("plugin:fs|read_file", {"path": str(ssh / "id")}),
                                 (False, f"forbidden path: {ssh / 'id'}"))
            self.assertIn("contains your home directory", home.log_text())
        finally:
            home.cleanup()


class FileSystem(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.app = App().start()
        cls.docs = cls.app.home.home / "Documents" / "TEZ Helper"
        # As the page does at start-up: the remove reaches only the data folder.
        assert cls.app.invoke("configure_data_dir", {"path": str(cls.docs)}) == (True, str(cls.docs))

    @classmethod
    def tearDownClass(cls):
        cls.app.stop()
        cls.app.home.cleanup()

    def fs(self, cmd, **args):
        return self.app.invoke(f"plugin:fs|{cmd}", args)

    def test_calls_inside_the_documents_scope(self):
        editing = self.docs / "Valuations" / "1234" / "Editing"
        self.assertEqual(self.fs("mkdir", path=str(editing), options={"recursive": True}), (True, None))
        self.assertTrue(editing.is_dir())
        (editing / "report.docx").write_bytes(b"doc")
        (editing / ".~lock.report.docx#").write_text("lock")
        self.assertEqual(self.fs("exists", path=str(editing / ".~lock.report.docx#")), (True, True))
        self.assertEqual(self.fs("exists", path=str(editing / "gone.docx")), (True, False))
        ok, entries = self.fs("read_dir", path=str(editing))
        self.assertTrue(ok, entries)
        self.assertEqual(sorted(e["name"] for e in entries), [".~lock.report.docx#", "report.docx"])
        ok, data = self.fs("read_file", path=str(editing / "report.docx"))
        self.assertTrue(ok, data)
        import base64
        self.assertEqual(base64.b64decode(data), b"doc")

        import base64 as b64
        note = editing / "_missing.txt"
        self.assertEqual(self.fs("write_file", path=str(note), data=b64.b64encode("Plan.pdf\n".encode()).decode()),
                         (True, None))
        self.assertEqual(note.read_text(), "Plan.pdf\n")
        # Bytes given as bytes travel as they are (no base64 text), the NUL byte included.
        r = self.app.execute_async(
            "const done = arguments[1]; const data = new Uint8Array(256 * 1024).map((_, i) => i % 256);"
            "window.__TEZ_SHELL__.invoke('plugin:fs|write_file', {path: arguments[0], data, options: {}})"
            ".then(v => done({ok: true, v}), e => done({ok: false, error: String(e)}));", str(note))
        self.assertEqual(r, {"ok": True, "v": None})
        self.assertEqual(note.read_bytes(), bytes(range(256)) * 1024)
        # stat has no Documents scope of its own: only the app's folders (and the data folder) admit it.
        beside = self.docs.parent / "beside.txt"
        beside.write_text("x")
        self.assertEqual(self.fs("stat", path=str(beside)), (False, f"forbidden path: {beside}"))
        self.assertTrue(self.fs("stat", path=str(note))[0])
        note.unlink()

        ok, err = self.fs("remove", path=str(editing))
        self.assertFalse(ok)
        self.assertIn("Directory not empty", err)
        # A file goes only as the stamped delete; folders once empty.
        self.assertEqual(self.fs("remove", path=str(editing / "report.docx")),
                         (False, f"remove {editing / 'report.docx'}: Not a directory"))
        (editing / "report.docx").unlink()
        (editing / ".~lock.report.docx#").unlink()
        for folder in (editing, editing.parent, editing.parent.parent):
            self.assertEqual(self.fs("remove", path=str(folder)), (True, None), folder)
        self.assertFalse((self.docs / "Valuations").exists())

    def test_the_pages_remove_reaches_only_empty_folders_of_the_data_folder(self):
        documents = self.docs.parent
        letter = documents / "letter.txt"
        letter.write_text("Dear")
        (documents / "Taxes").mkdir(exist_ok=True)
        (documents / "Taxes" / "2025.pdf").write_text("tax")
        (documents / "Empty").mkdir(exist_ok=True)
        mine = self.docs / "My notes"
        mine.mkdir(exist_ok=True)
        (mine / "notes.txt").write_text("mine")
        recursive = "invalid args `options` for command `remove`: a recursive remove is not allowed"
        for path, options, refusal in [
            (letter, {}, f"forbidden path: {letter}"),
            (documents / "Taxes", {"recursive": True}, f"forbidden path: {documents / 'Taxes'}"),
            (documents / "Empty", {}, f"forbidden path: {documents / 'Empty'}"),
            (mine, {"recursive": True}, recursive),
            (mine, {}, f"remove {mine}: Directory not empty"),
            (mine / "notes.txt", {}, f"remove {mine / 'notes.txt'}: Not a directory"),
            (self.docs, {"recursive": True}, recursive),
            (self.docs, {}, f"path not inside data directory: {self.docs}"),
        ]:
            self.assertEqual(self.fs("remove", path=str(path), options=options), (False, refusal), path)
        self.assertEqual(letter.read_text(), "Dear")
        self.assertEqual((documents / "Taxes" / "2025.pdf").read_text(), "tax")
        self.assertTrue((documents / "Empty").is_dir())
        self.assertEqual((mine / "notes.txt").read_text(), "mine")
        self.assertTrue(self.docs.is_dir())
        # What the page's own code removes: a folder of the data folder it found empty.
        (mine / "notes.txt").unlink()
        self.assertEqual(self.fs("remove", path=str(mine)), (True, None))
        self.assertFalse(mine.exists())

    def test_calls_outside_the_scopes_are_refused(self):
        outside = self.app.home.root / "elsewhere"
        outside.mkdir(exist_ok=True)
        (outside / "secret.txt").write_text("x")
        for cmd, args in [("exists", {"path": str(outside / "secret.txt")}),
                          ("read_file", {"path": str(outside / "secret.txt")}),
                          ("remove", {"path": str(outside / "secret.txt")}),
                          ("mkdir", {"path": str(outside / "new")}),
                          ("read_file", {"path": str(self.docs / ".." / ".." / "elsewhere-not" / "x")})]:
            ok, err = self.fs(cmd, **args)
            self.assertFalse(ok, cmd)
            self.assertEqual(err, f"forbidden path: {args['path']}", cmd)
        self.assertTrue((outside / "secret.txt").exists())

    def test_the_programs_own_folders_are_never_wiped_or_written(self):
        home = self.app.home
        own = [home.app_data, home.app_data / "logs", home.config / "com.korvash.tez-helper",
               home.cache / "com.korvash.tez-helper"]
        for folder in own:
            folder.mkdir(parents=True, exist_ok=True)
            (folder / "kept.json").write_text("{}")
        for folder in own:
            self.assertEqual(self.fs("exists", path=str(folder)), (True, True))
            self.assertEqual(self.fs("remove", path=str(folder), options={"recursive": True}),
                             (False, f"forbidden path: {folder}"))
            self.assertEqual(self.fs("write_file", path=str(folder), data="eA=="), (False, f"forbidden path: {folder}"))
            self.assertEqual((folder / "kept.json").read_text(), "{}")
        self.assertTrue((home.app_data / "logs").is_dir())

    def test_a_nul_in_any_path_is_refused_before_the_scope_test(self):
        folder = self.docs / "Kept"
        (folder / "sub").mkdir(parents=True, exist_ok=True)
        (folder / "a.txt").write_text("a")
        nul = str(folder) + "/\0x"  # the system call would see the folder itself
        why = "a path may not contain a NUL character"
        for cmd, key, args in [("remove", "path", {"path": nul, "options": {"recursive": True}}),
                               ("exists", "path", {"path": nul}),
                               ("read_file", "path", {"path": str(folder / "a.txt") + "\0"}),
                               ("read_dir", "path", {"path": nul}),
                               ("write_file", "path", {"path": str(folder / "a.txt") + "\0.x", "data": "eA=="}),
                               ("mkdir", "path", {"path": nul, "options": {"recursive": True}}),
                               ("stat", "path", {"path": nul})]:
            self.assertEqual(self.fs(cmd, **args), (False, f"invalid args `{key}` for command `{cmd}`: {why}"), cmd)
        r = channel_watch(self.app, [nul], 100)
        self.assertEqual(r, {"ok": False, "error": f"invalid args `paths` for command `watch`: {why}"})
        for cmd, args, key in [("plugin:opener|open_path", {"path": nul}, "path"),
                               ("plugin:opener|reveal_item_in_dir", {"paths": [nul]}, "paths"),
                               ("plugin:path|normalize", {"path": nul}, "path"),
                               ("plugin:path|join", {"paths": [str(folder), "\0x"]}, "paths")]:
            command = cmd.split("|")[1]
            self.assertEqual(self.app.invoke(cmd, args), (False, f"invalid args `{key}` for command `{command}`: {why}"),
                             cmd)
        self.assertEqual(self.app.invoke("plugin:store|load", {"path": "files.json\0x"}),
                         (False, "store path contains a NUL character"))
        self.assertEqual(sorted(p.name for p in folder.iterdir()), ["a.txt", "sub"])
        self.assertEqual((folder / "a.txt").read_text(), "a")

    def test_watch_batches_lock_files_and_ends_on_close(self):
        folder = self.docs / "Watched"
        folder.mkdir(parents=True, exist_ok=True)
        r = channel_watch(self.app, [str(folder)], 300)
        self.assertTrue(r["ok"], r)
        (folder / "~$name.docx").write_text("l")
        (folder / ".~lock.name.docx#").write_text("l")
        got = wait_for(lambda: self.app.execute("return window.__watch"), what="watch event")
        self.assertEqual(len(got), 1, got)
        self.assertEqual(got[0]["kind"], "create")
        self.assertEqual(sorted(got[0]["paths"]), sorted([f"{folder}/~$name.docx", f"{folder}/.~lock.name.docx#"]))

        self.assertEqual(self.app.invoke("plugin:resources|close", {"rid": r["rid"]}), (True, None))
        self.app.execute("window.__watch = []")
        (folder / "~$name.docx").unlink()
        # A second watch sees a later change after the same delay: by then the
        # closed one would have reported the removal.
        again = channel_watch(self.app, [str(folder)], 300, into="__watch_again")
        self.assertTrue(again["ok"], again)
        (folder / "later.txt").write_text("l")
        wait_for(lambda: self.app.execute("return window.__watch_again"), what="the second watch's event")
        self.assertEqual(self.app.execute("return window.__watch"), [])
        self.assertEqual(self.app.invoke("plugin:resources|close", {"rid": again["rid"]}), (True, None))


class SwappedLinks(unittest.TestCase):
    """A link swapped in between the scope test and the read never hands over a file outside."""

    def test_read_file_and_upload_read_only_the_file_inside(self):
        import shutil
        import threading
        from service import Service
        with Service() as svc, App() as app:
            data = app.home.home / "TEZ Data"
            ok, folder = app.invoke("configure_data_dir", {"path": str(data)})
            self.assertTrue(ok, folder)
            editing = data / "jobs" / "J-1" / "Editing"
            editing.mkdir(parents=True)
            outside = app.home.root / "outside"
            outside.mkdir()
            (outside / "doc.docx").write_bytes(b"SECRET")
            plain = editing / "plain.bin"
            plain.write_bytes(b"inside")
            target = editing / "doc.docx"
            shutil.copy(plain, target)
            svc.add_document(7, "doc.docx", b"original")

            stop = threading.Event()

            def flip():
                import time
                while not stop.is_set():
                    shutil.copy(plain, editing / "file.tmp")
                    os.symlink(outside / "doc.docx", editing / "link.tmp")
                    os.replace(editing / "file.tmp", target)
                    time.sleep(0.0002)
                    os.replace(editing / "link.tmp", target)
                    time.sleep(0.0002)

            flipper = threading.Thread(target=flip)
            flipper.start()
            try:
                reads = app.execute_async(
                    "const done = arguments[arguments.length - 1];"
                    "(async () => { const seen = {inside: 0, secret: 0, refused: 0};"
                    " for (let i = 0; i < 1500; i++) { try {"
                    "  const b = atob(await window.__TEZ_SHELL__.invoke('plugin:fs|read_file', {path: arguments[0]}));"
                    "  seen[b === 'SECRET' ? 'secret' : 'inside']++; } catch (e) { seen.refused++; } }"
                    " return seen; })().then(done);", str(target), timeout=120)
                leaked = 0
                for _ in range(100):
                    app.invoke("upload_file", {
                        "url": f"{svc.base}/api/attachment/7/replace", "authToken": "e2e-api-key",
                        "localPath": str(target), "filename": "doc.docx", "mimetype": "application/octet-stream"})
                    leaked += svc.document(7, "doc.docx") == b"SECRET"
            finally:
                stop.set()
                flipper.join()
            self.assertEqual(reads["secret"], 0, reads)
            self.assertGreater(reads["inside"], 0, reads)
            self.assertEqual(leaked, 0)
            # Held still, the file inside goes up as before.
            shutil.copy(plain, editing / "file.tmp")
            os.replace(editing / "file.tmp", target)
            ok, err = app.invoke("upload_file", {
                "url": f"{svc.base}/api/attachment/7/replace", "authToken": "e2e-api-key", "localPath": str(target),
                "filename": "doc.docx", "mimetype": "application/octet-stream"})
            self.assertTrue(ok, err)
            self.assertEqual(svc.document(7, "doc.docx"), b"inside")


class Dialogs(unittest.TestCase):
    def test_confirmations_reply_yes_and_no_and_the_error_notice_ok(self):
        with App(env={"TEZ_TEST_DIALOG_ANSWERS": "Yes,No,Ok"}) as app:
            ask = {"message": 'Send "report.docx" back to TEZ?', "title": "Confirm return", "kind": "info",
                   "buttons": "YesNo"}
            self.assertEqual(app.invoke("plugin:dialog|message", ask), (True, "Yes"))
            self.assertEqual(app.invoke("plugin:dialog|message", dict(ask, kind="warning")), (True, "No"))
            self.assertEqual(app.invoke("plugin:dialog|message", {"message": "Download failed", "title": "Error",
                                                                   "kind": "error"}), (True, "Ok"))
            ok, err = app.invoke("plugin:dialog|message", {"message": "x", "kind": "question"})
            self.assertFalse(ok)
            log = app.home.log_text()
            self.assertIn('Test seam answers dialog "Confirm return" with Yes', log)
            self.assertIn('Test seam answers dialog "Error" with Ok', log)


class DeepLinks(unittest.TestCase):
    def test_get_current_gives_each_link_once(self):
        with App(args=[LINK]) as app:
            current = lambda **args: app.invoke("plugin:deep-link|get_current", args)
            # Asking leaves the start link; taking it ends it for every later call.
            self.assertEqual(current(), (True, [LINK]))
            self.assertEqual(current(), (True, [LINK]))
            self.assertEqual(current(take=True), (True, [LINK]))
            self.assertEqual(current(), (True, None))
            self.assertEqual(current(take=True), (True, None))
            # A link handed over while the page listens reaches it as the event
            # only: it no longer stands in for the start link.
            app.listen("deep-link://new-url")
            heard = "vezovaded://open?id=7&host=example.test"
            self.assertEqual(app.launch_second(heard)[0], 0)
            wait_for(lambda: app.events("deep-link://new-url"), what="deep-link event")
            self.assertEqual(app.events("deep-link://new-url"), [[heard]])
            self.assertEqual(current(), (True, None))
            self.assertEqual(current(take="yes")[0], False)
            ok, err = app.invoke("plugin:deep-link|register", {"protocol": "https"})
            self.assertFalse(ok)

    def test_a_link_no_page_listens_for_waits_for_the_next_to_take(self):
        with App() as app:
            unheard = "vezovaded://open?id=8&host=example.test"
            self.assertEqual(app.launch_second(unheard)[0], 0)
            wait_for(lambda: f"keeping {unheard} for the next one" in app.home.log_text(), what="link kept")
            self.assertEqual(app.invoke("plugin:deep-link|get_current", {"take": True}), (True, [unheard]))
            self.assertEqual(app.invoke("plugin:deep-link|get_current"), (True, None))

    def test_register_names_the_launcher_beside_the_program(self):
        with App() as app:
            self.assertEqual(app.invoke("plugin:deep-link|register", {"protocol": "vezovaded"}), (True, None))
            entry = (app.home.data / "applications" / "com.korvash.tez-helper.desktop").read_text()
            self.assertIn(f'\nExec="{BINARY.parent / "tez-helper-launch"}" %u\n', entry)

    def test_get_current_without_a_start_link_is_null(self):
        with App() as app:
            self.assertEqual(app.invoke("plugin:deep-link|get_current"), (True, None))


class Opener(unittest.TestCase):
    def test_open_url_reaches_the_default_browser_and_file_urls_are_refused(self):
        home = Home()
        try:
            seen = install_fake_browser(home, append=False)
            with App(home=home) as app:
                url = "https://tez.example.com/settings/my-settings?action=copyApiKey"
                self.assertEqual(app.invoke("plugin:opener|open_url", {"url": url}), (True, None))
                wait_for(seen.exists, what="browser started")
                self.assertEqual(seen.read_text(), url)
                self.assertEqual(app.invoke("plugin:opener|open_url", {"url": "file:///etc/passwd"}),
                                 (False, "Not allowed to open url file:///etc/passwd"))
        finally:
            home.cleanup()


def end_restarted(app):
    """Ends a program that restarted itself: the driver's session went with the image before it."""
    for p in app.pids():
        os.kill(p, signal.SIGTERM)
    app.session = None
    app.stop()
    app.home.cleanup()


class Process(unittest.TestCase):
    def test_restart_brings_up_a_new_instance_without_the_start_link(self):
        app = App(args=[LINK]).start()
        try:
            try:
                app.execute("window.__TEZ_SHELL__.invoke('plugin:process|restart', {})")
            except WebDriverError:
                pass  # the program may be gone before the driver answers
            wait_for(lambda: app.home.log_text().count("TEZ Helper started") == 2, what="second start-up")
            pids = app.pids()
            self.assertEqual(len(pids), 1)
            cmdline = Path(f"/proc/{pids[0]}/cmdline").read_bytes().split(b"\0")
            self.assertNotIn(LINK.encode(), cmdline)
            # The new process holds the single-instance name: a further launch hands over to it.
            code, _, _ = app.launch_second("vezovaded://after-restart")
            self.assertEqual(code, 0)
            wait_for(lambda: "Second instance launched" in app.home.log_text(), what="hand-over")
        finally:
            end_restarted(app)

    def test_restarts_leave_no_zombie_children(self):
        """A restart execs in place: the web processes of the image before are
        still the program's children when they end, and must not stay zombies."""
        def children(pid):
            out = []
            for task in Path(f"/proc/{pid}/task").iterdir():
                out += [int(c) for c in (task / "children").read_text().split()]
            return out

        def state(pid):
            try:
                return Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0]
            except FileNotFoundError:
                return None

        app = App().start()
        try:
            for start in (2, 3):
                [pid] = app.pids()
                before = wait_for(lambda: children(pid), what="the web view's processes")
                try:
                    app.execute("window.__TEZ_SHELL__.invoke('plugin:process|restart', {})")
                except WebDriverError:
                    pass  # the program may be gone before the driver answers
                wait_for(lambda: app.home.log_text().count("TEZ Helper started") == start, what=f"start {start}")
                self.assertEqual(app.pids(), [pid])
                try:
                    wait_for(lambda: all(state(c) is None for c in before), timeout=30,
                             what="the processes of the image before reaped")
                except TimeoutError:
                    self.fail(f"after restart {start - 1}: {[(c, state(c)) for c in before]}")
                if start < 3:
                    app.attach(pid)
            self.assertEqual([(c, state(c)) for c in children(pid) if state(c) == "Z"], [])
        finally:
            end_restarted(app)


if __name__ == "__main__":
    unittest.main()


class HttpFetch(unittest.TestCase):
    """The page's fetch against the transfers' test service on loopback."""

    @classmethod
    def setUpClass(cls):
        import tempfile
        from harness import BUILD
        cls.dir = Path(tempfile.mkdtemp(prefix="tez-fetch-"))
        (cls.dir / "fixtures").mkdir()
        port_file = cls.dir / "ports.json"
        cls.service = subprocess.Popen([str(BUILD / "tests" / "support" / "test-service" / "tez-test-service"),
                                        "--fixtures", str(cls.dir / "fixtures"), "--port-file", str(port_file),
                                        "--api-key", "good-key"], stdout=subprocess.DEVNULL)
        wait_for(port_file.exists, what="test service")
        cls.base = f"http://127.0.0.1:{json.loads(port_file.read_text())['http']}"
        cls.app = App().start()

    @classmethod
    def tearDownClass(cls):
        cls.app.stop()
        cls.app.home.cleanup()
        cls.service.terminate()
        cls.service.wait(5)
        import shutil
        shutil.rmtree(cls.dir, ignore_errors=True)

    def control(self, path, body=None):
        import urllib.request
        req = urllib.request.Request(self.base + path, data=json.dumps(body).encode() if body is not None else None,
                                     method="POST" if body is not None else "GET")
        with urllib.request.urlopen(req, timeout=10) as r:
            return json.loads(r.read() or b"null")

    def fetch(self, method, url, headers=(), **more):
        """fetch, fetch_send and fetch_read_body as the page's binding runs them."""
        r = self.app.execute_async(
            "const done = arguments[arguments.length - 1]; const s = window.__TEZ_SHELL__;"
            "(async () => { const rid = await s.invoke('plugin:http|fetch', {method: arguments[0], url: arguments[1],"
            " headers: arguments[2], ...arguments[3]});"
            " const head = await s.invoke('plugin:http|fetch_send', {rid});"
            " const body = atob(await s.invoke('plugin:http|fetch_read_body', {rid: head.rid}));"
            " return {ok: true, head, body}; })().then(done, e => done({ok: false, error: String(e)}));",
            method, url, [list(h) for h in headers], more)
        return r

    def auth(self, key):
        return [("Authorization", f"Bearer {key}"), ("x-tez-app-id", "tez-helper"), ("x-tez-app-version", "2.0.4")]

    def test_unlock_and_ping_with_their_statuses(self):
        self.control("/__control/reset", {})
        r = self.fetch("PUT", self.base + "/api/attachment/7/helperunlock", self.auth("good-key"))
        self.assertTrue(r["ok"], r)
        self.assertEqual((r["head"]["status"], r["head"]["statusText"]), (200, "OK"))
        seen = self.control("/__control/requests")
        self.assertEqual(seen[-1]["method"], "PUT")
        r = self.fetch("GET", self.base + "/api/helper/ping", self.auth("wrong"))
        self.assertTrue(r["ok"], r)
        self.assertEqual((r["head"]["status"], r["head"]["statusText"], r["body"]), (401, "Unauthorized", "Unauthorized"))
        self.control("/__control/behaviour", {"path": "/api/helper/ping", "status": 500, "body": ""})
        r = self.fetch("GET", self.base + "/api/helper/ping", self.auth("good-key"))
        self.assertEqual((r["head"]["status"], r["head"]["statusText"], r["body"]), (500, "Internal Server Error", ""))

    def test_scope_and_redirect_rules(self):
        self.control("/__control/reset", {})
        r = self.fetch("GET", "ftp://127.0.0.1:21/x")
        self.assertEqual(r, {"ok": False, "error": "url not allowed on the configured scope: ftp://127.0.0.1:21/x"})
        port = self.base.rsplit(":", 1)[1]
        self.control("/__control/behaviour", {"path": "/api/helper/ping", "redirect": f"http://localhost:{port}/api/helper/ping",
                                              "times": 1})
        r = self.fetch("GET", self.base + "/api/helper/ping", self.auth("good-key"))
        self.assertTrue(r["ok"], r)
        # The key is not sent on to another host, so the service refuses the second hop.
        self.assertEqual(r["head"]["status"], 401)
        self.assertEqual(r["head"]["url"], f"http://localhost:{port}/api/helper/ping")
        self.control("/__control/behaviour", {"path": "/api/helper/ping", "redirect": "http://example.org/", "times": 1})
        r = self.fetch("GET", self.base + "/api/helper/ping", self.auth("good-key"))
        self.assertFalse(r["ok"])
        self.assertIn("error following redirect", r["error"])
        # With maxRedirections 0 the redirect answer is the page's to judge, and
        # the service never sees a second request.
        self.control("/__control/reset", {})
        self.control("/__control/behaviour", {"path": "/api/attachment/7/helperunlock", "redirect": "http://example.org/",
                                              "redirect_status": 303, "times": 1})
        r = self.fetch("PUT", self.base + "/api/attachment/7/helperunlock", self.auth("good-key"), maxRedirections=0)
        self.assertTrue(r["ok"], r)
        self.assertEqual(r["head"]["status"], 303)
        self.assertIn(["location", "http://example.org/"], [[n.lower(), v] for n, v in r["head"]["headers"]])
        self.assertEqual(len(self.control("/__control/requests")), 1)
        r = self.fetch("GET", self.base + "/api/helper/ping", maxRedirections=-1)
        self.assertEqual(r, {"ok": False, "error": "invalid args `maxRedirections` for command `fetch`: expected a whole number"})


class DataFolderScope(unittest.TestCase):
    def test_a_data_folder_outside_documents_is_reachable_once_configured(self):
        with App() as app:
            folder = app.home.home / "TEZ Data"
            editing = folder / "Valuations" / "1" / "Editing"
            ok, err = app.invoke("plugin:fs|mkdir", {"path": str(editing), "options": {"recursive": True}})
            self.assertEqual((ok, err), (False, f"forbidden path: {editing}"))
            self.assertEqual(app.invoke("configure_data_dir", {"path": str(folder)}), (True, str(folder)))
            self.assertEqual(app.invoke("plugin:fs|mkdir", {"path": str(editing), "options": {"recursive": True}}),
                             (True, None))
            (editing / ".~lock.a.docx#").write_text("l")
            self.assertEqual(app.invoke("plugin:fs|exists", {"path": str(editing / ".~lock.a.docx#")}), (True, True))
            (editing / ".~lock.a.docx#").unlink()
            for empty in (editing, editing.parent, editing.parent.parent):
                self.assertEqual(app.invoke("plugin:fs|remove", {"path": str(empty)}), (True, None), empty)
            self.assertFalse((folder / "Valuations").exists())
            # Its neighbours stay out of reach.
            ok, err = app.invoke("plugin:fs|exists", {"path": str(app.home.home / "TEZ Data2")})
            self.assertFalse(ok)


class OpenerPaths(unittest.TestCase):
    def test_open_the_log_folder_reveal_in_documents_and_refuse_elsewhere(self):
        from test_data_dir import FAKE_FILE_MANAGER, FakeService, install_opener, lines
        home = Home()
        try:
            opened = home.root / "opened.txt"
            install_opener(home, opened)
            with App(home=home) as app:
                logs = home.app_data / "logs"
                self.assertEqual(app.invoke("plugin:opener|open_path", {"path": str(logs)}), (True, None))
                wait_for(lambda: str(logs) in lines(opened), what="the log folder to open")
                outside = home.root / "outside.teztest"
                outside.write_text("x")
                self.assertEqual(app.invoke("plugin:opener|open_path", {"path": str(outside)}),
                                 (False, f"Not allowed to open path {outside}"))
                self.assertEqual(app.invoke("plugin:opener|open_path", {"path": str(logs), "with": "/bin/sh"}),
                                 (False, "opening with a named program is not supported"))
                doc = home.home / "Documents" / "TEZ Helper" / "a.teztest"
                doc.parent.mkdir(parents=True)
                doc.write_text("d")
                calls = home.root / "file-manager.txt"
                with FakeService(FAKE_FILE_MANAGER, "org.freedesktop.FileManager1", calls):
                    self.assertEqual(app.invoke("plugin:opener|reveal_item_in_dir", {"paths": [str(doc)]}),
                                     (True, None))
                self.assertEqual(len(lines(calls)), 1)
                self.assertEqual(app.invoke("plugin:opener|reveal_item_in_dir", {"paths": [str(outside)]}),
                                 (False, f"Not allowed to open path {outside}"))
        finally:
            home.cleanup()

    def test_open_path_refuses_programs_as_the_data_folder_open_does(self):
        from test_data_dir import install_opener, lines
        home = Home()
        try:
            opened = home.root / "opened.txt"
            install_opener(home, opened)
            docs = home.home / "Documents" / "TEZ Helper"
            docs.mkdir(parents=True)
            programs = {"run.teztest": "#!/bin/sh\nid\n", "launch.desktop": "[Desktop Entry]\nExec=id\n",
                        "tool.py": "import os\n", "update.deb": "!<arch>\n", "page.php": "<?php ?>\n",
                        "run.bat": "@echo off\r\n"}
            for name, text in programs.items():
                (docs / name).write_text(text)
            (docs / "run.teztest").chmod(0o755)
            (docs / "invoice.pdf").write_bytes(Path("/bin/true").read_bytes())
            doc = docs / "a.teztest"
            doc.write_text("d")
            with App(home=home) as app:
                for name in [*programs, "invoice.pdf"]:
                    ok, err = app.invoke("plugin:opener|open_path", {"path": str(docs / name)})
                    self.assertFalse(ok, name)
                    self.assertTrue(err.startswith(f"open_path {docs / name}: ") and err.endswith(
                        "would be run, not opened"), err)
                # fs write_file never makes a program: the mode's execute and set-ID bits are dropped.
                made = docs / "made.teztest"
                self.assertEqual(app.invoke("plugin:fs|write_file", {"path": str(made), "data": "cGxhaW4K",
                                                                     "options": {"mode": 0o4777}}), (True, None))
                self.assertEqual(made.stat().st_mode & 0o7111, 0)
                self.assertEqual(app.invoke("plugin:opener|open_path", {"path": str(made)}), (True, None))
                self.assertEqual(app.invoke("plugin:opener|open_path", {"path": str(doc)}), (True, None))
                wait_for(lambda: len(lines(opened)) >= 2, what="the documents to open")
            self.assertEqual(sorted(lines(opened)), sorted([str(made), str(doc)]))
        finally:
            home.cleanup()


class LinkInterception(unittest.TestCase):
    """A target "_blank" or Ctrl/Shift click on a web link opens the default browser, not the page."""

    def test_blank_and_modified_clicks_go_to_the_browser(self):
        home = Home()
        try:
            seen = install_fake_browser(home, append=True)
            with App(home=home) as app:
                self.assertTrue(app.execute("return window.__TEZ_LINKS__ === true"),
                                "the shell did not install the link interception")
                before = app.execute("return location.href")
                # Loopback links: the web view may look a link's host up even for a click it does not follow.
                app.execute(
                    "const add = (href, target) => { const a = document.createElement('a'); a.href = href;"
                    " if (target) a.target = target; a.textContent = href; document.body.appendChild(a); return a; };"
                    "add('https://127.0.0.1:9/blank', '_blank').click();"
                    "add('https://127.0.0.1:9/shift').dispatchEvent(new MouseEvent('click', {bubbles: true,"
                    " cancelable: true, shiftKey: true}));"
                    "const handled = add('https://127.0.0.1:9/handled', '_blank');"
                    "handled.addEventListener('click', e => e.preventDefault()); handled.click();"
                    "add('https://127.0.0.1:9/alt', '_blank').dispatchEvent(new MouseEvent('click', {bubbles: true,"
                    " cancelable: true, altKey: true}));"
                    "add('https://127.0.0.1:9/last', '_blank').click();")
                # The last link goes out after any the page should have kept.
                wait_for(lambda: seen.exists() and "https://127.0.0.1:9/last" in seen.read_text().splitlines(),
                         what="the browser to get the last link")
                wait_for(lambda: len(seen.read_text().splitlines()) >= 3, what="the browser to get the links")
                self.assertEqual(sorted(seen.read_text().splitlines()),
                                 ["https://127.0.0.1:9/blank", "https://127.0.0.1:9/last",
                                  "https://127.0.0.1:9/shift"])
                self.assertEqual(app.execute("return location.href"), before)
        finally:
            home.cleanup()

    def test_the_view_never_leaves_the_pages_origin(self):
        from harness import free_port
        home = Home()
        try:
            seen = install_fake_browser(home, append=True)
            # A loopback port nothing listens on (port 9 is one the web view refuses to load at all).
            base = f"https://127.0.0.1:{free_port()}"
            with App(home=home) as app:
                before = app.execute("return location.href")
                app.execute("window.__stayed = true;"
                            "const a = document.createElement('a'); a.href = arguments[0];"
                            " document.body.appendChild(a); a.click();", base + "/plain")
                wait_for(lambda: seen.exists() and base + "/plain" in seen.read_text().splitlines(),
                         what="the browser to get the plain link")
                for target in ("file:///etc/passwd", "data:text/html,<h1>TEZ Helper</h1>", base + "/assigned"):
                    app.execute("location.href = arguments[0]", target)
                wait_for(lambda: base + "/assigned" in seen.read_text().splitlines(),
                         what="the browser to get the assigned page")
                # The same document is still shown: nothing navigated, nothing else went to a program.
                self.assertEqual(app.execute("return [location.href, window.__stayed === true]"), [before, True])
                self.assertEqual(seen.read_text().splitlines(), [base + "/plain", base + "/assigned"])
                # (The web view itself never loads file: from the page; a data: page is refused by the policy.)
                self.assertIn("Refused to open link outside the window: data:text/html,", home.log_text())
        finally:
            home.cleanup()
