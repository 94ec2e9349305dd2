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
    document.dispatchEvent(new CustomEvent("tez-shell:reply", { detail: JSON.stringify({ id, reply }) }));
  };

  const fromBase64 = (text) => Uint8Array.from(atob(text), (c) => c.charCodeAt(0));

  const post = (req) => {
    const w = frameWindow();
    if (!w) {
      console.error(`isolation frame is missing or not ours; ${req.cmd} was not sent`);
      fail(req.id, "isolation frame is not available");
      return;
    }
    inflight.add(req.id);
    const payload = "bytes" in req ? fromBase64(req.bytes) : req.payload;
    // The sandboxed frame has an opaque origin, so no target origin can name it;
    // the window itself was checked above.
    w.postMessage({ cmd: req.cmd, callback: req.id, error: req.id, payload, options: {} }, "*");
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
    const m = ev.data;
    if (!m || typeof m !== "object" || !inflight.has(m.callback)) return;
    inflight.delete(m.callback);
    const detail = JSON.stringify({ id: m.callback, cmd: m.cmd, payload: m.payload, isolation: true });
    document.dispatchEvent(new CustomEvent("tez-shell:invoke", { detail }));
  });

  const mount = () => {
    if (document.getElementById(FRAME_ID)) return;
    const style = document.createElement("style");
    style.textContent = HIDE_RULE;
    (document.head || document.documentElement).appendChild(style);
    const frame = document.createElement("iframe");
    frame.id = FRAME_ID;
    frame.setAttribute("sandbox", "allow-scripts");
    frame.src = ORIGIN + "/index.html";
    (document.body || document.documentElement).appendChild(frame);
  };
  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", mount, { once: true });
  else mount();

  shell.__setTransport((req) => {
    if (ready) post(req);
    else queue.push(req);
  });
  // Nothing later may route calls around the frame.
  delete shell.__setTransport;
  Object.defineProperty(shell, "isolationReady", { get: () => ready });
})();
