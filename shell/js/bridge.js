// The page's side of the shell: window.__TEZ_SHELL__ with invoke, channels and
// event listening. Calls go to the relay of the bridge's script world as DOM
// events; replies, channel messages and events come back the same way or
// through __deliver.
//
// A call travels as one text, "{id}\n{header JSON}" with "\n{body}" after it
// when it carries a body, so that nothing on the way parses or rewrites a
// large payload; a reply comes back as "{id}\n{reply JSON}".
(() => {
  if (window.__TEZ_SHELL__ || window.top !== window) return;
  let next = 1;
  const pending = new Map();
  const channels = new Map();

  document.addEventListener("tez-shell:reply", (ev) => {
    const d = ev.detail;
    if (typeof d !== "string") return;
    const nl = d.indexOf("\n");
    const id = Number(d.slice(0, nl));
    const p = pending.get(id);
    if (nl < 1 || !p) return;
    pending.delete(id);
    let r;
    try {
      r = JSON.parse(d.slice(nl + 1));
    } catch {
      r = { ok: false, error: "invalid reply from host" };
    }
    if (r && r.ok) p.resolve(r.value);
    else p.reject(r ? r.error : "invalid reply from host");
  });

  const isBytes = (v) => v instanceof ArrayBuffer || ArrayBuffer.isView(v);
  const u8 = (v) => (v instanceof ArrayBuffer ? new Uint8Array(v) : new Uint8Array(v.buffer, v.byteOffset, v.byteLength));

  // prelude: base64

  const send = (id, header, body) => {
    const detail = `${id}\n${header}` + (body === undefined ? "" : `\n${body}`);
    document.dispatchEvent(new CustomEvent("tez-shell:invoke", { detail }));
  };

  // Where a message leaves the page; the isolation frame replaces it. Without
  // the frame, bytes go as base64 text.
  let transport = (req) => {
    const cmd = JSON.stringify(req.cmd);
    if (req.bytes) return send(req.id, `{"cmd":${cmd},"bytes":true}`, toBase64(req.bytes));
    let json = req.json;
    if (req.fields) {
      const args = JSON.parse(json);
      for (const [k, v] of Object.entries(req.fields)) args[k] = toBase64(v);
      json = JSON.stringify(args);
    }
    send(req.id, `{"cmd":${cmd},"payload":${json}}`);
  };

  // The arguments as plain data, written once as JSON text (arrays element by
  // element, objects that know their serialised form by that form); bytes, as
  // the whole payload or as top-level fields of an object, stay bytes.
  const request = (id, cmd, args) => {
    const req = { id, cmd: String(cmd) };
    if (isBytes(args)) {
      req.bytes = u8(args);
      return req;
    }
    if (args !== null && typeof args === "object" && !Array.isArray(args) && typeof args.toJSON !== "function") {
      let fields;
      const rest = {};
      for (const [k, v] of Object.entries(args)) {
        if (isBytes(v)) (fields ??= {})[k] = u8(v);
        else rest[k] = v;
      }
      if (fields) {
        req.fields = fields;
        req.json = JSON.stringify(rest);
        return req;
      }
    }
    req.json = args === undefined ? "{}" : JSON.stringify(args) ?? "{}";
    return req;
  };

  const shell = {
    invoke(cmd, args) {
      return new Promise((resolve, reject) => {
        const id = next++;
        pending.set(id, { resolve, reject });
        try {
          transport(request(id, cmd, args));
        } catch (e) {
          pending.delete(id);
          reject(String((e && e.message) || e));
        }
      });
    },
    channel(onmessage) {
      const id = next++;
      channels.set(id, onmessage);
      return id;
    },
    closeChannel(id) {
      channels.delete(id);
    },
    listen(event, handler) {
      const ch = shell.channel((m) => handler(m));
      return shell.invoke("plugin:event|listen", { event, handler: `tez-channel:${ch}` }).then(
        (eventId) => () => {
          channels.delete(ch);
          return shell.invoke("plugin:event|unlisten", { event, eventId });
        },
        (e) => {
          channels.delete(ch);
          throw e;
        },
      );
    },
    __setTransport(t) {
      transport = t;
    },
    __deliver(id, msg) {
      const f = channels.get(id);
      if (f) {
        try {
          f(msg);
        } catch (e) {
          console.error(e);
        }
      }
    },
  };
  Object.defineProperty(window, "__TEZ_SHELL__", { value: shell, writable: false, configurable: false });
})();
