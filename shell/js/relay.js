// Runs in the bridge's own script world of the top frame, where the page's
// scripts and every iframe cannot reach the host's message handler. It carries
// calls from the page to the host and replies back, as text, without parsing
// them: a call is "{id}\n{message}", and the host gets "{invoke key}\n{message}".
(() => {
  if (window.top !== window) return;
  if (location.protocol !== "tez:" || location.host !== "localhost") return;
  const KEY = "@INVOKE_KEY@";
  const MAX_MESSAGE = @MAX_MESSAGE@;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tez;
  if (!handler) return;

  const respond = (id, text) => {
    document.dispatchEvent(new CustomEvent("tez-shell:reply", { detail: `${id}\n${text}` }));
  };
  const failure = (e) => JSON.stringify({ ok: false, error: typeof e === "string" ? e : String((e && e.message) || e) });

  document.addEventListener("tez-shell:invoke", (ev) => {
    const d = ev.detail;
    if (typeof d !== "string") return;
    const nl = d.indexOf("\n");
    const id = Number(d.slice(0, nl));
    if (nl < 1 || !Number.isSafeInteger(id)) return;
    // Each character is at least one byte, so this refuses only what the host would.
    const size = d.length - nl - 1;
    if (size > MAX_MESSAGE) {
      respond(id, failure(`bridge message too large: ${size} bytes, at most ${MAX_MESSAGE}`));
      return;
    }
    let sent;
    try {
      sent = handler.postMessage(KEY + d.slice(nl));
    } catch (e) {
      respond(id, failure(e));
      return;
    }
    Promise.resolve(sent).then(
      (r) => respond(id, typeof r === "string" ? r : failure("no reply")),
      (e) => respond(id, failure(e)),
    );
  });
})();
