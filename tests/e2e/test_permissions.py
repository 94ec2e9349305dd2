"""The main window's permission set, the isolation frame and the core plugins,
through the real page."""
import base64
import json
import re
import time
import unittest
from pathlib import Path

from harness import App, WebDriverError, wait_for

# Captures every sealed message the isolation frame posts to the page, and the
# size of each post (the calls of one turn leave the frame as one array).
CAPTURE = (
    "window.__frameMsgs = []; window.__framePosts = [];"
    "if (!window.__frameCapture) { window.__frameCapture = true;"
    "  window.addEventListener('message', ev => {"
    "    const f = document.getElementById('__tez_isolation_frame');"
    "    if (!f || ev.source !== f.contentWindow) return;"
    "    const all = Array.isArray(ev.data) ? ev.data : [ev.data];"
    "    const sealed = all.filter(m => m && m.payload && m.payload.nonce);"
    "    if (sealed.length === 0) return;"
    "    window.__framePosts.push(Array.isArray(ev.data) ? sealed.length : 'one');"
    "    window.__frameMsgs.push(...sealed); }); }"
)

# Posts a message straight to the relay, past the frame, and waits for its reply.
# A message is "{id}\n{header JSON}" with "\n{body}" after it when it has one.
RAW_SEND = (
    "const done = arguments[arguments.length - 1]; const [id, text] = arguments;"
    "const onReply = ev => { const nl = ev.detail.indexOf('\\n'); if (Number(ev.detail.slice(0, nl)) !== id) return;"
    "  document.removeEventListener('tez-shell:reply', onReply); done(JSON.parse(ev.detail.slice(nl + 1))); };"
    "document.addEventListener('tez-shell:reply', onReply);"
    "document.dispatchEvent(new CustomEvent('tez-shell:invoke', {detail: id + '\\n' + text}));"
)

# Posts several calls to the relay as one batch ("*", then "{id}\n{text}" for
# each) and waits for every call's reply.
BATCH_SEND = (
    "const done = arguments[arguments.length - 1]; const [ids, texts] = arguments; const got = {};"
    "const onReply = ev => { const nl = ev.detail.indexOf('\\n'); const id = Number(ev.detail.slice(0, nl));"
    "  if (!ids.includes(id)) return; got[id] = JSON.parse(ev.detail.slice(nl + 1));"
    "  if (Object.keys(got).length === ids.length) { document.removeEventListener('tez-shell:reply', onReply); done(got); } };"
    "document.addEventListener('tez-shell:reply', onReply);"
    "const detail = '*\\n' + ids.map((id, i) => id + '\\n' + texts[i]).join('\\n');"
    "document.dispatchEvent(new CustomEvent('tez-shell:invoke', {detail}));"
)

# Asks the frame itself to seal a message, which the page's bridge then does not
# send on (the callback is not one of its calls): a fresh ciphertext in the hands
# of a page script, never delivered.
SEAL_ONLY = (
    "const done = arguments[arguments.length - 1]; const [cmd, args, bytes] = arguments;"
    "const f = document.getElementById('__tez_isolation_frame'); const cb = 800000 + Math.floor(Math.random() * 1e5);"
    "const onMsg = ev => { if (ev.source !== f.contentWindow || !ev.data || ev.data.callback !== cb) return;"
    "  window.removeEventListener('message', onMsg); const d = ev.data;"
    # A large ciphertext comes back as bytes; the page's bridge sends it on as base64.
    "  if (d.payload && d.payload.payload instanceof ArrayBuffer) d.payload.payload = new Uint8Array(d.payload.payload).toBase64();"
    "  done(d); };"
    "window.addEventListener('message', onMsg);"
    "const msg = {cmd, callback: cb, error: cb, options: {}};"
    "const text = typeof args === 'string' ? args : JSON.stringify(args);"
    "if (bytes) msg.payload = new TextEncoder().encode(text); else msg.json = text;"
    "f.contentWindow.postMessage(msg, '*');"
)


def relay_text(sealed, **changes):
    """The text the page's bridge hands the relay for a message the frame sealed."""
    p = sealed["payload"]
    header = {"cmd": sealed["cmd"], "isolation": True, "contentType": p["contentType"], "frame": p["frame"],
              "counter": p["counter"], "nonce": p["nonce"]}
    body = changes.pop("body", p["payload"])
    header.update(changes)
    return json.dumps(header) + "\n" + body


class Permissions(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.app = App().start()
        wait_for(lambda: cls.app.execute("return window.__TEZ_SHELL__.isolationReady"), what="isolation frame ready")

    @classmethod
    def tearDownClass(cls):
        cls.app.stop()
        cls.app.home.cleanup()

    def test_bring_to_front_passes_and_shows_a_hidden_window(self):
        self.app.close_to_tray()
        for cmd in ["plugin:window|unminimize", "plugin:window|show", "plugin:window|set_focus"]:
            self.assertEqual(self.app.invoke(cmd, {"label": "main"}), (True, None), cmd)
        wait_for(lambda: self.app.window("state") == "viewable", what="window shown")
        self.assertEqual(self.app.invoke("plugin:window|is_visible", {"label": "main"}), (True, True))

    def test_every_granted_window_command_answers(self):
        granted = json.loads((Path(__file__).resolve().parents[2] / "permissions" / "main.json").read_text())
        names = sorted(c for c in granted["allow"] if c.startswith("plugin:window|"))
        self.assertGreater(len(names), 20)
        # The two that change or need more than a label are asked as the page asks them.
        args = {"plugin:window|monitor_from_point": {"label": "main", "x": 1, "y": 1}}
        for cmd in names:
            if cmd == "plugin:window|internal_toggle_maximize":
                continue
            ok, value = self.app.invoke(cmd, args.get(cmd, {"label": "main"}))
            self.assertTrue(ok, f"{cmd}: {value}")

    def test_refused_commands_name_themselves_and_do_not_run(self):
        self.assertEqual(self.app.window("state"), "viewable")
        for cmd in ["plugin:window|hide", "plugin:window|close", "plugin:window|minimize", "plugin:fs|rename",
                    "plugin:nosuch|thing"]:
            self.assertEqual(self.app.invoke(cmd, {"label": "main"}), (False, f"Command {cmd} not allowed by ACL"))
        # Commands run in order on the main thread: a refused one that ran anyway
        # would have acted before this one answers.
        self.assertEqual(self.app.invoke("plugin:window|is_visible", {"label": "main"}), (True, True))
        self.assertEqual(self.app.window("state"), "viewable")
        # A granted command this shell does not implement answers like an unknown one.
        self.assertEqual(self.app.invoke("plugin:menu|new", {}), (False, "Command plugin:menu|new not found"))
        self.assertEqual(self.app.invoke("plugin:app|register_listener", {}),
                         (False, "Command plugin:app|register_listener not found"))

    def test_app_and_path_queries(self):
        self.assertEqual(self.app.invoke("plugin:app|name"), (True, "TEZ Helper"))
        self.assertEqual(self.app.invoke("plugin:app|version"), (True, "2.0.4"))
        self.assertEqual(self.app.invoke("plugin:app|identifier"), (True, "com.korvash.tez-helper"))
        home = self.app.home
        self.assertEqual(self.app.invoke("plugin:path|resolve_directory", {"directory": "Document"}),
                         (True, str(home.home / "Documents")))
        self.assertEqual(self.app.invoke("plugin:path|resolve_directory", {"directory": "AppLog"}),
                         (True, str(home.app_data / "logs")))
        self.assertEqual(self.app.invoke("plugin:path|resolve_directory", {"directory": "AppData", "path": "vault.hold"}),
                         (True, str(home.app_data / "vault.hold")))
        self.assertEqual(self.app.invoke("plugin:path|resolve_directory", {"directory": "Desktop"}),
                         (False, "unknown directory Desktop"))
        self.assertEqual(self.app.invoke("plugin:path|join", {"paths": ["/a/b", "../c", "d.txt"]}), (True, "/a/c/d.txt"))
        self.assertEqual(self.app.invoke("plugin:path|basename", {"path": "/a/report.docx", "ext": ".docx"}),
                         (True, "report"))
        self.assertEqual(self.app.invoke("plugin:path|extname", {"path": "/a/report.docx"}), (True, "docx"))
        self.assertEqual(self.app.invoke("plugin:path|dirname", {"path": "/a/report.docx"}), (True, "/a"))
        self.assertEqual(self.app.invoke("plugin:path|is_absolute", {"path": "a/b"}), (True, False))
        # The edges and refusals of each path command.
        for cmd, args, want in [
            ("normalize", {"path": ""}, (True, ".")),
            ("normalize", {"path": "/a/b/../c/"}, (True, "/a/c")),
            ("normalize", {}, (False, "invalid args `path` for command `normalize`: expected a string")),
            ("is_absolute", {"path": "/a"}, (True, True)),
            ("dirname", {"path": "/"}, (False, "path has no parent: /")),
            ("dirname", {"path": "a"}, (False, "path has no parent: a")),
            ("basename", {"path": "/a/.."}, (False, "path has no file name: /a/..")),
            ("basename", {"path": "/a/.docx", "ext": ".docx"}, (True, ".docx")),
            ("extname", {"path": "/a/README"}, (False, "path has no extension: /a/README")),
            ("extname", {"path": "/a/file."}, (False, "path has no extension: /a/file.")),
            ("resolve", {"paths": ["/x", "y"]}, (True, "/x/y")),
            ("join", {"paths": "a"}, (False, "invalid args `paths` for command `join`: expected an array of strings")),
            ("resolve_directory", {}, (False, "invalid args `directory` for command `resolve_directory`: "
                                              "expected a directory name")),
        ]:
            self.assertEqual(self.app.invoke(f"plugin:path|{cmd}", args), want, (cmd, args))

    def test_resources_close_of_an_unknown_id(self):
        self.assertEqual(self.app.invoke("plugin:resources|close", {"rid": 987654}),
                         (False, "resource not found: 987654"))

    def test_page_log_records_land_under_webview_and_come_back(self):
        self.app.listen("log://log")
        loc = "saveFile@tez://localhost/assets/index-x.js:12:34"
        self.assertEqual(self.app.invoke("plugin:log|log", {"level": 5, "message": "page error rec", "location": loc,
                                                            "file": "x.ts", "line": 3, "keyValues": {"k": "v"}}),
                         (True, None))
        self.assertEqual(self.app.invoke("plugin:log|log", {"level": 4, "message": "page warn rec"}), (True, None))
        self.assertEqual(self.app.invoke("plugin:log|log", {"level": 1, "message": "page trace rec"}), (True, None))
        self.assertEqual(self.app.invoke("plugin:log|log", {"level": 9, "message": "x"})[0], False)
        text = wait_for(lambda: "page warn rec" in self.app.home.log_text() and self.app.home.log_text(),
                        what="page records in the log file")
        self.assertRegex(text, r"\]\[ERROR\]\[webview:" + re.escape(loc) + r"\] page error rec\n")
        self.assertRegex(text, r"\]\[WARN\]\[webview\] page warn rec\n")
        self.assertNotIn("page trace rec", text)
        self.assertNotIn("x.ts", text)
        events = wait_for(lambda: [e for e in self.app.events("log://log") if "page " in e["message"]]
                          if len([e for e in self.app.events("log://log") if "page " in e["message"]]) >= 2 else None,
                          what="log events")
        by_msg = {e["message"].split("] ", 1)[1]: e["level"] for e in events}
        self.assertEqual(by_msg, {"page error rec": 5, "page warn rec": 4})

    def test_page_log_bindings_send_the_callers_location(self):
        # The bundled page log is not reachable from here; the same trace rules run on a live
        # WebKit stack: the third frame of a trace taken two calls below the caller.
        r = self.app.execute(
            "function send() { const s = new Error().stack; return s; }"
            "function error() { const s = send(); return s; }"
            "function caller() { const s = error(); return s; }"
            "return caller().split('\\n')[2];")
        self.assertTrue(r.startswith("caller@"), r)

    def test_frame_is_hidden_and_inline_styles_keep_working(self):
        r = self.app.execute(
            "const f = document.getElementById('__tez_isolation_frame');"
            "const d = document.createElement('div'); d.setAttribute('style', 'color: rgb(1, 2, 3)');"
            "document.body.appendChild(d); const c = getComputedStyle(d).color; d.remove();"
            "return {display: getComputedStyle(f).display, sandbox: f.getAttribute('sandbox'), src: f.src, color: c};")
        self.assertEqual(r["display"], "none")
        self.assertEqual(r["sandbox"], "allow-scripts")
        self.assertRegex(r["src"], r"^isolation-[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}://localhost/")
        self.assertEqual(r["color"], "rgb(1, 2, 3)")
        csp = self.app.execute_async(
            "const done = arguments[0]; fetch('/index.html').then(r => done(r.headers.get('content-security-policy')))")
        self.assertIn("style-src 'self' 'unsafe-inline'", csp)
        self.assertNotRegex(csp.split("style-src", 1)[1].split(";")[0], "sha256")
        self.assertIn("frame-src isolation-", csp)

    def test_identical_messages_leave_the_frame_with_different_nonces(self):
        self.app.execute(CAPTURE)
        for _ in range(2):
            self.assertEqual(self.app.invoke("plugin:app|version", {"same": "args"}), (True, "2.0.4"))
        msgs = self.app.execute("return window.__frameMsgs")
        self.assertEqual(len(msgs), 2)
        a, b = msgs
        self.assertEqual(a["cmd"], "plugin:app|version")
        self.assertEqual(a["payload"]["contentType"], "application/json")
        self.assertEqual(len(base64.b64decode(a["payload"]["nonce"], validate=True)), 12)
        self.assertNotEqual(a["payload"]["nonce"], b["payload"]["nonce"])
        self.assertNotEqual(a["payload"]["payload"], b["payload"]["payload"])
        self.assertEqual(a["payload"]["frame"], b["payload"]["frame"])
        self.assertEqual(b["payload"]["counter"], a["payload"]["counter"] + 1)
        # Nothing of the arguments travels in the clear.
        self.assertNotIn("args", str(a))

    def test_calls_of_one_turn_leave_the_frame_together_each_sealed_on_its_own(self):
        self.app.execute(CAPTURE)
        r = self.app.execute_async(
            "const done = arguments[0]; const s = window.__TEZ_SHELL__;"
            "Promise.all([1, 2, 3, 4, 5].map(i => s.invoke(i === 3 ? 'plugin:app|version' : 'plugin:log|log',"
            "  {level: 3, message: 'one turn ' + i})))"
            ".then(v => done(v), e => done(String(e)));")
        self.assertEqual(r, [None, None, "2.0.4", None, None])
        self.assertEqual(self.app.execute("return window.__framePosts"), [5])
        msgs = self.app.execute("return window.__frameMsgs")
        self.assertEqual([m["cmd"] for m in msgs], ["plugin:log|log"] * 2 + ["plugin:app|version"] + ["plugin:log|log"] * 2)
        # Each call has its own nonce, ciphertext and counter, rising in call order.
        counters = [m["payload"]["counter"] for m in msgs]
        self.assertEqual(counters, list(range(counters[0], counters[0] + 5)))
        self.assertEqual(len({m["payload"]["nonce"] for m in msgs}), 5)
        self.assertEqual(len({m["payload"]["payload"] for m in msgs}), 5)
        self.assertEqual(len({m["payload"]["frame"] for m in msgs}), 1)
        self.assertEqual(sorted(m["callback"] for m in msgs), [m["callback"] for m in msgs])
        text = wait_for(lambda: "one turn 5" in self.app.home.log_text() and self.app.home.log_text(), what="records")
        self.assertEqual([int(m) for m in re.findall(r"one turn (\d)", text)], [1, 2, 4, 5])
        # A call made alone still leaves alone, and each of a batch is a message of its own at the host:
        # sent again, it is a replay.
        self.assertEqual(self.app.invoke("plugin:app|version", {}), (True, "2.0.4"))
        self.assertEqual(self.app.execute("return window.__framePosts"), [5, "one"])
        r = self.app.execute_async(RAW_SEND, 900050, relay_text(msgs[2]))
        self.assertIn("was already accepted", r["error"])

    def test_each_call_of_a_batch_is_opened_checked_and_answered_on_its_own(self):
        name = self.app.execute_async(SEAL_ONLY, "plugin:app|name", {}, False)
        version = self.app.execute_async(SEAL_ONLY, "plugin:app|version", {}, False)
        other = self.app.execute_async(SEAL_ONLY, "plugin:app|version", {}, False)
        body = other["payload"]["payload"]
        tampered = relay_text(other, body=("B" if body[0] == "A" else "A") + body[1:])
        ids = [900300, 900301, 900302, 900303, 900304]
        texts = [relay_text(name), tampered, relay_text(version), relay_text(name),
                 '{"cmd":"plugin:app|name","payload":{}}\n']
        got = self.app.execute_async(BATCH_SEND, ids, texts)
        self.assertEqual(got[str(ids[0])], {"ok": True, "value": "TEZ Helper"})
        self.assertFalse(got[str(ids[1])]["ok"])
        self.assertIn("decryption failed", got[str(ids[1])]["error"])
        self.assertEqual(got[str(ids[2])], {"ok": True, "value": "2.0.4"})
        self.assertIn("was already accepted", got[str(ids[3])]["error"])
        self.assertIn("did not pass the isolation frame", got[str(ids[4])]["error"])
        # The refused one stays unused: sent alone afterwards, it is still good.
        self.assertEqual(self.app.execute_async(RAW_SEND, 900310, relay_text(other)), {"ok": True, "value": "2.0.4"})

    def test_a_batch_longer_than_the_frame_sends_is_refused_whole(self):
        # A page script may build the relay's batch text itself. At the bound
        # (as many calls as the frame sends at once) each call reaches the host
        # and is answered on its own (here: refused, as it is not sealed); past
        # the bound none is sent.
        unsealed = '{"cmd":"plugin:app|name","payload":{}}\n'
        at_bound = list(range(900400, 900464))
        got = self.app.execute_async(BATCH_SEND, at_bound, [unsealed] * 64)
        for i in at_bound:
            self.assertFalse(got[str(i)]["ok"])
            self.assertIn("did not pass the isolation frame", got[str(i)]["error"])
        over = list(range(900500, 900565))
        got = self.app.execute_async(BATCH_SEND, over, [unsealed] * 65)
        self.assertEqual(got, {str(i): {"ok": False, "error": "bridge batch too large: 65 calls, at most 64"} for i in over})
        self.assertEqual(self.app.invoke("plugin:app|name", {}), (True, "TEZ Helper"))

    def test_tampered_and_unencrypted_messages_are_refused(self):
        good = self.app.execute_async(SEAL_ONLY, "plugin:app|name", {}, False)
        body = good["payload"]["payload"]
        tampered = ("B" if body[0] == "A" else "A") + body[1:]
        cases = [
            (relay_text(good, body=tampered), "decryption failed"),
            (relay_text(good, body=body[:-4] + " " + body[-3:]), "payload is not base64 text"),
            (relay_text(good, nonce=base64.b64encode(bytes(8)).decode()), "nonce must be 12 bytes"),
            (relay_text(good, counter="1"), "not an encrypted payload"),
            ('{"cmd":"plugin:app|name","payload":{}}', "did not pass the isolation frame"),
            ('{"cmd":"get_data_dir","payload":{}}', "did not pass the isolation frame"),
        ]
        for i, (text, part) in enumerate(cases):
            r = self.app.execute_async(RAW_SEND, 900001 + i, text)
            self.assertFalse(r["ok"], text[:200])
            self.assertTrue(r["error"].startswith("isolation pattern error: "), r)
            self.assertIn(part, r["error"])
        # Arguments nested past the bound are refused, and the host lives on.
        deep = self.app.execute_async(SEAL_ONLY, "plugin:event|emit", "[" * 400000 + "]" * 400000, False)
        r = self.app.execute_async(RAW_SEND, 900020, relay_text(deep))
        self.assertEqual(r, {"ok": False, "error": "isolation pattern error: payload is not JSON: "
                                                   "nesting deeper than 512 levels"})
        # The genuine message is still a valid call, once.
        self.assertEqual(self.app.execute_async(RAW_SEND, 900010, relay_text(good)), {"ok": True, "value": "TEZ Helper"})

    def test_replayed_moved_and_relabelled_messages_are_refused(self):
        # A delivered message, captured and sent again, is not accepted a second time.
        self.app.execute(CAPTURE)
        self.assertEqual(self.app.invoke("plugin:log|log", {"level": 3, "message": "replay once"}), (True, None))
        seen = self.app.execute("return window.__frameMsgs[0]")
        for i in range(3):
            r = self.app.execute_async(RAW_SEND, 900100 + i, relay_text(seen))
            self.assertFalse(r["ok"])
            self.assertIn("was already accepted", r["error"])
            self.assertTrue(r["error"].startswith("isolation pattern error: "), r)

        # A ciphertext made for one command does not run as another.
        moved = self.app.execute_async(SEAL_ONLY, "plugin:log|log", {"level": 3, "message": "moved message"}, False)
        for i, cmd in enumerate(["plugin:app|name", "plugin:log|log "]):
            r = self.app.execute_async(RAW_SEND, 900110 + i, relay_text(moved, cmd=cmd))
            self.assertFalse(r["ok"])
            self.assertIn("decryption failed", r["error"])

        # Raw bytes relabelled as JSON are not parsed as arguments.
        raw = self.app.execute_async(SEAL_ONLY, "plugin:log|log", {"level": 3, "message": "relabelled bytes"}, True)
        self.assertEqual(raw["payload"]["contentType"], "application/octet-stream")
        r = self.app.execute_async(RAW_SEND, 900120, relay_text(raw, contentType="application/json"))
        self.assertFalse(r["ok"])
        self.assertIn("decryption failed", r["error"])

        # Nor under another frame's number or a later counter.
        r = self.app.execute_async(RAW_SEND, 900130, relay_text(moved, counter=moved["payload"]["counter"] + 1000))
        self.assertIn("decryption failed", r["error"])
        r = self.app.execute_async(RAW_SEND, 900131, relay_text(moved, frame=moved["payload"]["frame"] + 1))
        self.assertIn("decryption failed", r["error"])

        self.assertEqual(self.app.invoke("plugin:log|log", {"level": 3, "message": "after the attacks"}), (True, None))
        text = wait_for(lambda: "after the attacks" in self.app.home.log_text() and self.app.home.log_text(),
                        what="the last record")
        self.assertEqual(text.count("replay once"), 1)
        self.assertNotIn("moved message", text)
        self.assertNotIn("relabelled bytes", text)

    def test_a_message_over_the_bound_is_refused_before_the_host(self):
        limit = 64 << 20
        header = '{"cmd":"plugin:app|name"}'
        r = self.app.execute_async(
            RAW_SEND.replace("const [id, text] = arguments;",
                             "const id = arguments[0]; const text = arguments[1] + '\\n' + 'A'.repeat(arguments[2]);"),
            900200, header, limit - len(header))
        self.assertEqual(r, {"ok": False, "error": f"bridge message too large: {limit + 1} bytes, at most {limit}"})
        # A call that carries more than the bound through the frame gets the same refusal.
        r = self.app.execute_async(
            "const done = arguments[0]; window.__TEZ_SHELL__.invoke('plugin:fs|write_file',"
            " {path: '/nowhere', data: new Uint8Array(49 << 20)}).then(v => done({ok: true}), e => done({ok: false, error: String(e)}));",
            timeout=120)
        self.assertFalse(r["ok"])
        self.assertRegex(r["error"], r"^bridge message too large: \d+ bytes, at most 67108864$")

    def test_a_large_call_and_the_small_ones_after_it_arrive_in_call_order(self):
        # The large one is opened off the main thread; the small ones wait behind it.
        r = self.app.execute_async(
            "const done = arguments[0]; const big = 'b'.repeat(3 << 20);"
            "Promise.all([window.__TEZ_SHELL__.invoke('plugin:log|log', {level: 3, message: 'order 1 ' + big}),"
            " ...[2, 3, 4].map(i => window.__TEZ_SHELL__.invoke('plugin:log|log', {level: 3, message: 'order ' + i}))])"
            ".then(() => done(true), e => done(String(e)));", timeout=60)
        self.assertIs(r, True)
        text = wait_for(lambda: "order 4" in self.app.home.log_text() and self.app.home.log_text(), what="records")
        self.assertEqual([int(m) for m in re.findall(r"\] order (\d)", text)], [1, 2, 3, 4])

    def test_large_calls_and_replies_travel_whole_and_only_for_the_relay(self):
        # Over 64 KiB both ways: the call goes as a script message, the reply comes back by token.
        r = self.app.execute_async(
            "const done = arguments[0]; const name = 'é' + 'n'.repeat(3 << 20) + '.txt';"
            "window.__TEZ_SHELL__.invoke('plugin:path|basename', {path: '/a/b/' + name})"
            ".then(v => done(v === name ? 'same' : 'differs: ' + v.length), e => done('error: ' + e));", timeout=120)
        self.assertEqual(r, "same")
        # A large text inside a reply's object comes back whole too.
        r = self.app.execute_async(
            "const done = arguments[0]; const s = window.__TEZ_SHELL__; const big = 'é' + 'v'.repeat(3 << 20);"
            "(async () => { const rid = await s.invoke('plugin:store|load', {path: 'settings.json'});"
            "await s.invoke('plugin:store|set', {rid, key: 'large-value', value: big});"
            "const got = await s.invoke('plugin:store|get', {rid, key: 'large-value'});"
            "await s.invoke('plugin:store|delete', {rid, key: 'large-value'});"
            "return got.value === big ? 'same' : 'differs: ' + JSON.stringify(got).length; })().then(done, e => done('error: ' + e));",
            timeout=120)
        self.assertEqual(r, "same")
        # The page's own scripts hold no invoke key: the reply path refuses them.
        r = self.app.execute_async(
            "const done = arguments[0]; fetch('/.bridge/reply', {method: 'POST', body: 'guess\\n00000000-0000-4000-8000-000000000000'})"
            ".then(async r => done('answered ' + r.status + ': ' + (await r.text()).slice(0, 80)), e => done('refused'));")
        self.assertEqual(r, "refused")

    def test_a_base_in_the_page_does_not_move_the_reply_fetch(self):
        # A page script that sets <base> to another host must not get the
        # relay's key and token sent there, nor its answer taken for the reply.
        import socket
        import threading
        srv = socket.socket()
        srv.bind(("127.0.0.2", 0))
        srv.listen(4)
        srv.settimeout(0.2)
        seen = []
        stop = threading.Event()

        def serve():
            while not stop.is_set():
                try:
                    c, _ = srv.accept()
                except socket.timeout:
                    continue
                seen.append(c.recv(65536))
                c.sendall(b"HTTP/1.1 200 OK\r\nAccess-Control-Allow-Origin: *\r\nContent-Length: 15\r\n\r\n\"foreign answer\"")
                c.close()

        t = threading.Thread(target=serve, daemon=True)
        t.start()
        try:
            r = self.app.execute_async(
                "const done = arguments[1]; const b = document.createElement('base'); b.href = arguments[0];"
                "document.head.prepend(b); const name = 'n'.repeat(200000) + '.txt';"
                "window.__TEZ_SHELL__.invoke('plugin:path|basename', {path: '/a/' + name})"
                ".then(v => done(v === name ? 'same' : 'differs: ' + String(v).slice(0, 40)), e => done('error: ' + e))"
                ".finally(() => b.remove());", f"http://127.0.0.2:{srv.getsockname()[1]}/")
        finally:
            stop.set()
            t.join()
            srv.close()
        self.assertEqual(r, "same")
        self.assertEqual(seen, [])


class FaultyHandler(unittest.TestCase):
    def test_a_handler_that_throws_is_answered_with_its_error_and_the_program_goes_on(self):
        # Every call of the path plugin throws (a test seam of --automation):
        # on the main thread for a small call, in a pool job for a large one.
        with App(env={"TEZ_TEST_THROWING_PLUGIN": "path"}) as app:
            for path in ["/a/b.txt", "/a/" + "n" * 100000 + ".txt"]:
                self.assertEqual(app.invoke("plugin:path|basename", {"path": path}),
                                 (False, "command plugin:path|basename failed: test fault in path|basename"))
            ok, version = app.invoke("plugin:app|version", {})
            self.assertTrue(ok, version)
            log = wait_for(lambda: (lambda t: t if t.count("ended by an exception: test fault in path|basename") >= 2
                                    else None)(app.home.log_file.read_text(errors="replace")), timeout=10)
            self.assertIn("plugin:path|basename ended by an exception: test fault in path|basename", log)


class SlowCallInABurst(unittest.TestCase):
    def test_a_slow_call_holds_none_of_the_calls_made_beside_it(self):
        from service import Service
        with Service() as svc, App() as app:
            wait_for(lambda: app.execute("return window.__TEZ_SHELL__.isolationReady"), what="frame ready")
            svc.add_document(31, "slow.txt", b"slow bytes")
            svc.behave({"path": "/api/attachment/31/edit", "delay_ms": 4000, "times": 1})
            # The page's own start-up may have configured the data folder first.
            ok, folder = app.invoke("configure_data_dir", {"path": str(app.home.home / "TEZ Data")})
            if not ok:
                ok, folder = app.invoke("get_data_dir", {})
            self.assertTrue(ok and folder, folder)
            r = app.execute_async(
                "const done = arguments[arguments.length - 1]; const s = window.__TEZ_SHELL__; const order = [];"
                "const slow = s.invoke('download_file', arguments[0]).then(v => order.push('download ' + v.filename));"
                "const quick = [1, 2, 3].map(i => s.invoke('plugin:app|version', {}).then(v => order.push('version ' + v)));"
                "const exists = s.invoke('plugin:fs|exists', {path: arguments[0].destDir}).then(v => order.push('exists ' + v));"
                "Promise.all([slow, ...quick, exists]).then(() => done(order), e => done('error: ' + e));",
                {"url": f"{svc.base}/api/attachment/31/edit", "authToken": "e2e-api-key", "destDir": folder},
                timeout=60)
            self.assertEqual(r[-1], "download slow.txt", r)
            self.assertEqual(sorted(r[:-1]), ["exists true"] + ["version 2.0.4"] * 3)


class FrameFailures(unittest.TestCase):
    def test_key_stays_in_the_frame_and_a_missing_frame_sends_nothing(self):
        with App() as app:
            wait_for(lambda: app.execute("return window.__TEZ_SHELL__.isolationReady"), what="frame ready")
            # The page's scripts cannot read the frame page (and the key in it).
            r = app.execute_async(
                "const done = arguments[0]; const f = document.getElementById('__tez_isolation_frame');"
                "let dom; try { dom = !!f.contentWindow.document; } catch (e) { dom = false; }"
                "fetch(f.src).then(async r => done({dom, body: await r.text()}), e => done({dom, error: String(e)}));")
            self.assertFalse(r["dom"])
            self.assertNotIn("body", r)
            # Without the frame a call is not sent; the caller gets an error at once.
            app.execute("document.getElementById('__tez_isolation_frame').remove()")
            app.execute("const f = document.createElement('iframe');"
                        "f.id = '__tez_isolation_frame'; f.src = 'about:blank'; document.body.appendChild(f);")
            self.assertEqual(app.invoke("plugin:log|log", {"level": 3, "message": "after frame swap"}),
                             (False, "isolation frame is not available"))
            # A call that went out anyway would be logged before anything the
            # reloaded page sends.
            app._request("POST", f"/session/{app.session}/url", {"url": "tez://localhost/index.html"})
            wait_for(lambda: app.execute("return window.__TEZ_SHELL__.isolationReady"), what="frame ready again")
            self.assertEqual(app.invoke("plugin:log|log", {"level": 3, "message": "frame back"}), (True, None))
            text = wait_for(lambda: "frame back" in app.home.log_text() and app.home.log_text(), what="marker logged")
            self.assertNotIn("after frame swap", text)


class EarlyCalls(unittest.TestCase):
    """Calls made before the frame announces itself wait and go out in call order."""

    class NoWaitApp(App):
        # Navigation returns at once, so a script can run while the new page still loads.
        def _request(self, method, path, body=None, timeout=30.0):
            if method == "POST" and path == "/session":
                body["capabilities"]["alwaysMatch"]["pageLoadStrategy"] = "none"
            return super()._request(method, path, body, timeout)

    def test_calls_before_ready_are_delivered_in_order(self):
        with self.NoWaitApp() as app:
            def first_frame_ready():
                # With no load wait, the first script can meet the blank page the view starts on.
                try:
                    return app.execute("return !!(window.__TEZ_SHELL__ && window.__TEZ_SHELL__.isolationReady)")
                except WebDriverError:
                    return False

            wait_for(first_frame_ready, what="first frame ready")
            caught = None
            for attempt in range(10):
                app.execute("window.__oldPage = true")
                app._request("POST", f"/session/{app.session}/url", {"url": "tez://localhost/index.html"})
                tag = f"early-{attempt}"
                script = (
                    "const done = arguments[arguments.length - 1]; const tag = arguments[0];"
                    "if (window.__oldPage || !window.__TEZ_SHELL__) { done(null); return; }"
                    "const readyAtCall = window.__TEZ_SHELL__.isolationReady;"
                    "Promise.all([1, 2, 3, 4].map(i => window.__TEZ_SHELL__.invoke('plugin:log|log',"
                    "  {level: 3, message: tag + ' call ' + i})))"
                    ".then(r => done({readyAtCall, r}), e => done({readyAtCall, error: String(e)}));")
                r = None
                end = time.monotonic() + 10
                while r is None and time.monotonic() < end:
                    try:
                        r = app.execute_async(script, tag, timeout=10)
                    except Exception:
                        r = None
                    if r is None:
                        time.sleep(0.005)
                self.assertIsNotNone(r, "the new page never ran the script")
                self.assertNotIn("error", r)
                if not r["readyAtCall"]:
                    caught = tag
                    break
            self.assertIsNotNone(caught, "no call was ever made before the frame was ready")
            text = wait_for(lambda: f"{caught} call 4" in app.home.log_text() and app.home.log_text(),
                            what="early calls in the log")
            order = [int(m) for m in re.findall(re.escape(caught) + r" call (\d)", text)]
            self.assertEqual(order, [1, 2, 3, 4])


if __name__ == "__main__":
    unittest.main()
