// Runs in the bridge's own script world of the top frame, where the page's
// scripts and every iframe cannot reach the host's message handler. It carries
// calls from the page to the host and replies back, as text, without parsing
// them: a call is "{id}\n{message}", and the host gets "{invoke key}\n{message}".
// A large reply comes back as a token, and the relay fetches its text by a
// request to the page's own origin.
// Small calls that the page sends together ("*" and then "{id}\n{message}" for
// each) go to the host together.
(() => {
  if (window.top !== window) return;
  if (location.protocol !== "tez:" || location.host !== "localhost") return;
  const KEY = "@INVOKE_KEY@";
  const MAX_MESSAGE = @MAX_MESSAGE@;
  // By its whole URL: a <base> that the page's scripts add changes where a
  // relative one leads, and the key would go with it.
  const REPLY_URL = "@REPLY_URL@";
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tez;
  if (!handler) return;

  const respond = (id, text) => {
    document.dispatchEvent(new CustomEvent("tez-shell:reply", { detail: `${id}\n${text}` }));
  };
  const failure = (e) => JSON.stringify({ ok: false, error: typeof e === "string" ? e : String((e && e.message) || e) });

  // A large reply, fetched once by its token.
  const fetchReply = (token) =>
    fetch(REPLY_URL, { method: "POST", body: `${KEY}\n${token}`, cache: "no-store" }).then(
      (r) => (r.ok ? r.text() : Promise.reject(`bridge request failed: ${r.status}`)),
      (e) => Promise.reject(`bridge request failed: ${(e && e.message) || e}`),
    );

  const send = (text) => {
    try {
      return handler.postMessage(text);
    } catch (e) {
      return Promise.reject(e);
    }
  };

  // Answers a call with the host's reply, fetching a large one by its token.
  const settle = (id, sent) =>
    Promise.resolve(sent)
      .then((r) => {
        if (typeof r !== "string") return failure("no reply");
        return r.startsWith("@") ? fetchReply(r.slice(1)) : r;
      })
      .then(
        (text) => respond(id, text),
        (e) => respond(id, failure(e)),
      );

  const post = (id, message) => settle(id, send(`${KEY}\n${message}`));

  // Several small calls as one message, "*" then "{header}\n{body}" for each.
  // The host answers with a line per call in call order: its reply, or
  // "#{token}" for a call still running, whose reply is claimed by the token.
  const postBatch = (ids, message) =>
    Promise.resolve(send(`${KEY}\n${message}`)).then(
      (r) => {
        const lines = typeof r === "string" ? r.split("\n") : [];
        // One line for several calls: the host refused the message as a whole.
        const whole = lines.length === 1 && ids.length > 1 ? lines[0] : undefined;
        ids.forEach((id, i) => {
          const line = whole ?? lines[i];
          if (line === undefined) respond(id, failure("no reply"));
          else settle(id, line.startsWith("#") ? send(`${KEY}#${line.slice(1)}`) : line);
        });
      },
      (e) => ids.forEach((id) => respond(id, failure(e))),
    );

  const single = (d) => {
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
    // A large call goes as a script message too: sent as a request, its body
    // stayed in the web process long after (hundreds of MiB after ten 10 MiB
    // calls), where a script message's text is collected.
    post(id, message);
  };

  // "*" then "{id}\n{header}\n{body}" for each call, at most BATCH_CALLS of them
  // (as many as the isolation frame sends at once). The calls go in messages of
  // several calls, each at most BATCH_BYTES long; a call longer than that goes alone.
  const BATCH_BYTES = @BATCH_BYTES@;
  const BATCH_CALLS = @BATCH_CALLS@;
  const batch = (d) => {
    const lines = d.split("\n");
    if (lines.length < 4 || (lines.length - 1) % 3 !== 0) return;
    for (let i = 1; i < lines.length; i += 3) if (lines[i] === "" || !Number.isSafeInteger(Number(lines[i]))) return;
    const calls = (lines.length - 1) / 3;
    if (calls > BATCH_CALLS) {
      const refused = failure(`bridge batch too large: ${calls} calls, at most ${BATCH_CALLS}`);
      for (let i = 1; i < lines.length; i += 3) respond(Number(lines[i]), refused);
      return;
    }
    let ids = [];
    let parts = ["*"];
    let size = 1;
    const flush = () => {
      if (ids.length === 1) post(ids[0], `${parts[1]}\n${parts[2]}`);
      else if (ids.length > 1) postBatch(ids, parts.join("\n"));
      ids = [];
      parts = ["*"];
      size = 1;
    };
    for (let i = 1; i < lines.length; i += 3) {
      const call = lines[i + 1].length + lines[i + 2].length + 2;
      if (call > BATCH_BYTES) {
        flush();
        single(`${lines[i]}\n${lines[i + 1]}\n${lines[i + 2]}`);
        continue;
      }
      if (size + call > BATCH_BYTES) flush();
      ids.push(Number(lines[i]));
      parts.push(lines[i + 1], lines[i + 2]);
      size += call;
    }
    flush();
  };

  document.addEventListener("tez-shell:invoke", (ev) => {
    const d = ev.detail;
    if (typeof d !== "string") return;
    if (d.startsWith("*\n")) batch(d);
    else single(d);
  });
})();
