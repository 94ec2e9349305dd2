// The page's side of the shell: window.__TEZ_SHELL__ with invoke, channels and
// event listening. Calls go to the relay of the bridge's script world as DOM
// events; replies, channel messages and events come back the same way or
// through __deliver.
(() => {
  if (window.__TEZ_SHELL__ || window.top !== window) return;
  let next = 1;
  const pending = new Map();
  const channels = new Map();

  document.addEventListener("tez-shell:reply", (ev) => {
    let msg;
    try {
      msg = JSON.parse(ev.detail);
    } catch {
      return;
    }
    const p = pending.get(msg.id);
    if (!p) return;
    pending.delete(msg.id);
    let r;
    try {
      r = JSON.parse(msg.reply);
    } catch {
      r = { ok: false, error: "invalid reply from host" };
    }
    if (r.ok) p.resolve(r.value);
    else p.reject(r.error);
  });

  const toBase64 = (bytes) => {
    let s = "";
    for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    return btoa(s);
  };

  // Where a message leaves the page; the isolation frame replaces it.
  let transport = (req) => {
    document.dispatchEvent(new CustomEvent("tez-shell:invoke", { detail: JSON.stringify(req) }));
  };

  const shell = {
    invoke(cmd, args) {
      return new Promise((resolve, reject) => {
        const id = next++;
        pending.set(id, { resolve, reject });
        const req = { id, cmd: String(cmd) };
        if (args instanceof ArrayBuffer) req.bytes = toBase64(new Uint8Array(args));
        else if (ArrayBuffer.isView(args)) req.bytes = toBase64(new Uint8Array(args.buffer, args.byteOffset, args.byteLength));
        else req.payload = args === undefined ? {} : JSON.parse(JSON.stringify(args));
        try {
          transport(req);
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
      return shell.invoke("plugin:event|listen", { event, handler: `__CHANNEL__:${ch}` }).then(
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
