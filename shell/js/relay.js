// Runs in the bridge's own script world of the top frame, where the page's
// scripts and every iframe cannot reach the host's message handler. It carries
// calls from the page to the host and replies back, as text.
(() => {
  if (window.top !== window) return;
  if (location.protocol !== "tez:" || location.host !== "localhost") return;
  const KEY = "@INVOKE_KEY@";
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tez;
  if (!handler) return;

  const respond = (id, text) => {
    document.dispatchEvent(new CustomEvent("tez-shell:reply", { detail: JSON.stringify({ id, reply: text }) }));
  };

  document.addEventListener("tez-shell:invoke", (ev) => {
    if (typeof ev.detail !== "string") return;
    let req;
    try {
      req = JSON.parse(ev.detail);
    } catch {
      return;
    }
    const msg = { cmd: String(req.cmd), key: KEY };
    for (const k of ["payload", "bytes", "isolation"]) if (k in req) msg[k] = req[k];
    let sent;
    try {
      sent = handler.postMessage(JSON.stringify(msg));
    } catch (e) {
      respond(req.id, JSON.stringify({ ok: false, error: String((e && e.message) || e) }));
      return;
    }
    Promise.resolve(sent).then(
      (r) => respond(req.id, typeof r === "string" ? r : JSON.stringify({ ok: false, error: "no reply" })),
      (e) => respond(req.id, JSON.stringify({ ok: false, error: String((e && e.message) || e) })),
    );
  });
})();
