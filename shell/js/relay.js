// Runs in the bridge's own script world of the top frame, where the page's
// scripts and every iframe cannot reach the host's message handler. It carries
// calls from the page to the host and replies back, as text, without parsing
// them: a call is "{id}\n{message}", and the host gets "{invoke key}\n{message}".
// A large call goes to the host as a request on the page's scheme, and only its
// token as a message; a large reply comes back as a token to fetch the same way.
(() => {
  if (window.top !== window) return;
  if (location.protocol !== "tez:" || location.host !== "localhost") return;
  const KEY = "@INVOKE_KEY@";
  const MAX_MESSAGE = @MAX_MESSAGE@;
  const BULK_MIN = @BULK_MIN@;
  const CALL_PATH = "@CALL_PATH@";
  const REPLY_PATH = "@REPLY_PATH@";
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tez;
  if (!handler) return;

  const respond = (id, text) => {
    document.dispatchEvent(new CustomEvent("tez-shell:reply", { detail: `${id}\n${text}` }));
  };
  const failure = (e) => JSON.stringify({ ok: false, error: typeof e === "string" ? e : String((e && e.message) || e) });

  const request = (path, text) =>
    fetch(path, { method: "POST", body: `${KEY}\n${text}`, cache: "no-store" }).then(
      (r) => (r.ok ? r.text() : Promise.reject(`bridge request failed: ${r.status}`)),
      (e) => Promise.reject(`bridge request failed: ${(e && e.message) || e}`),
    );

  const post = (id, message) => {
    let sent;
    try {
      sent = handler.postMessage(`${KEY}\n${message}`);
    } catch (e) {
      respond(id, failure(e));
      return;
    }
    Promise.resolve(sent)
      .then((r) => {
        if (typeof r !== "string") return failure("no reply");
        return r.startsWith("@") ? request(REPLY_PATH, r.slice(1)) : r;
      })
      .then(
        (text) => respond(id, text),
        (e) => respond(id, failure(e)),
      );
  };

  // Calls reach the host in the order they were made: while a large call is on
  // its way, the calls after it wait.
  let tail = null;
  const after = (send) => {
    const p = (tail || Promise.resolve()).then(send);
    tail = p;
    p.then(() => {
      if (tail === p) tail = null;
    });
  };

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
    const message = d.slice(nl + 1);
    if (size > BULK_MIN) {
      after(() =>
        request(CALL_PATH, message).then(
          (token) => post(id, `@${token}`),
          (e) => respond(id, failure(e)),
        ),
      );
    } else if (tail) {
      after(() => post(id, message));
    } else {
      post(id, message);
    }
  });
})();
