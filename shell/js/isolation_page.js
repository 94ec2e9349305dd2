// The page's side of the isolation frame. Every call goes through a hidden,
// sandboxed frame that runs the isolation hook and encrypts the arguments, then
// on to the relay; replies come back from the host directly. Calls made before
// the frame has announced itself wait, in call order.
(() => {
  if (window.top !== window || location.protocol !== "tez:" || location.host !== "localhost") return;
  const shell = window.__TEZ_SHELL__;
  if (!shell || typeof shell.__setTransport !== "function") return;
  const ORIGIN = "@ISOLATION_ORIGIN@";
  const FRAME_ID = "@FRAME_ID@";
  const HIDE_RULE = "@HIDE_RULE@";
  const READY = "__TEZ_ISOLATION_READY__";

  let ready = false;
  const queue = [];
  const inflight = new Set();

  const frameWindow = () => {
    const el = document.getElementById(FRAME_ID);
    if (!el || typeof el.src !== "string" || !el.src.startsWith(ORIGIN + "/")) return null;
    return el.contentWindow || null;
  };

  const fail = (id, text) => {
    const reply = JSON.stringify({ ok: false, error: text });
    document.dispatchEvent(new CustomEvent("tez-shell:reply", { detail: `${id}\n${reply}` }));
  };

  // The calls of one turn of the event loop go to the frame in arrays of up to
  // BATCH calls, so a burst costs one message each way per array rather than
  // one per call; the bound keeps each message's buffers small.
  const BATCH = @BATCH_CALLS@;
  const ALONE = 64 * 1024;
  let batch = null;
  // A large call's JSON text goes to the frame as UTF-8 bytes the frame takes
  // over, and its ciphertext comes back the same way: a text would be copied
  // into the frame and out again.
  const encoder = new TextEncoder();

  // prelude: base64

  const flush = (msgs) => {
    if (msgs === batch) batch = null;
    const w = frameWindow();
    if (!w) {
      for (const m of msgs) {
        inflight.delete(m.callback);
        console.error(`isolation frame is missing or not ours; ${m.cmd} was not sent`);
        fail(m.callback, "isolation frame is not available");
      }
      return;
    }
    // The sandboxed frame has an opaque origin, so no target origin can name it;
    // the window itself was checked above.
    const transfer = msgs.flatMap((m) => (m.jsonBytes ? [m.jsonBytes.buffer] : []));
    w.postMessage(msgs.length === 1 ? msgs[0] : msgs, { targetOrigin: "*", transfer });
  };

  const post = (req) => {
    inflight.add(req.id);
    const msg = { cmd: req.cmd, callback: req.id, error: req.id, options: {} };
    if (req.bytes) msg.payload = req.bytes;
    else if (!req.fields && req.json.length > ALONE) msg.jsonBytes = encoder.encode(req.json);
    else {
      msg.json = req.json;
      if (req.fields) msg.fields = req.fields;
    }
    if (batch && batch.length < BATCH) batch.push(msg);
    else {
      const msgs = (batch = [msg]);
      queueMicrotask(() => flush(msgs));
    }
  };

  // "{id}\n{header}\n{ciphertext}": the ciphertext goes on as it came, after a
  // header of the small parts.
  const relayText = (m) => {
    if (!m || typeof m !== "object" || !inflight.has(m.callback)) return null;
    inflight.delete(m.callback);
    const p = m.payload || {};
    const header = JSON.stringify({
      cmd: m.cmd,
      isolation: true,
      contentType: p.contentType,
      frame: p.frame,
      counter: p.counter,
      nonce: p.nonce,
    });
    const sealed =
      typeof p.payload === "string" ? p.payload : p.payload instanceof ArrayBuffer ? toBase64(new Uint8Array(p.payload)) : "";
    return `${m.callback}\n${header}\n${sealed}`;
  };

  const toRelay = (detail) => document.dispatchEvent(new CustomEvent("tez-shell:invoke", { detail }));

  // Small calls of a batch go on to the relay as one text, "*" and then each
  // call's text; a large one goes alone, in its place, so it is copied no more.
  const forward = (msgs) => {
    let small = [];
    const flushSmall = () => {
      if (small.length === 1) toRelay(small[0]);
      else if (small.length > 1) toRelay(`*\n${small.join("\n")}`);
      small = [];
    };
    for (const m of msgs) {
      const text = relayText(m);
      if (text === null) continue;
      if (text.length > ALONE) {
        flushSmall();
        toRelay(text);
      } else small.push(text);
    }
    flushSmall();
  };

  window.addEventListener("message", (ev) => {
    const w = frameWindow();
    if (!w || ev.source !== w) return;
    if (ev.data === READY) {
      if (!ready) {
        ready = true;
        for (const req of queue.splice(0)) post(req);
      }
      return;
    }
    forward(Array.isArray(ev.data) ? ev.data : [ev.data]);
  });

  // Mounted as soon as the document has an element to hold it, so the frame
  // loads beside the page's own scripts rather than after them.
  const mount = () => {
    if (document.getElementById(FRAME_ID)) return;
    const root = document.documentElement;
    const style = document.createElement("style");
    style.textContent = HIDE_RULE;
    (document.head || root).appendChild(style);
    const frame = document.createElement("iframe");
    frame.id = FRAME_ID;
    frame.setAttribute("sandbox", "allow-scripts");
    frame.src = ORIGIN + "/index.html";
    (document.body || root).appendChild(frame);
  };
  if (document.documentElement) mount();
  else document.addEventListener("readystatechange", mount, { once: true });

  shell.__setTransport((req) => {
    if (ready) post(req);
    else queue.push(req);
  });
  // Nothing later may route calls around the frame.
  delete shell.__setTransport;
  Object.defineProperty(shell, "isolationReady", { get: () => ready });
})();
