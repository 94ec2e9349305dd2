// The bridge benchmark, the same for the program and for the raw web view:
// `calls` gives small(), text(t) -> t and bytes(b) -> b. Prints nothing;
// resolves to the figures.
async function benchCalls(calls, only) {
  const median = (v) => [...v].sort((a, b) => a - b)[Math.floor(v.length / 2)];
  const range = (v) => [Math.min(...v), Math.max(...v)];
  const out = {};
  if (!only || only === "small") {
    for (let i = 0; i < 50; i++) await calls.small();
    const batches = [];
    // The page's clock is coarse, so each batch of ten sequential calls gives its mean.
    for (let b = 0; b < 100; b++) {
      const s = performance.now();
      for (let i = 0; i < 10; i++) await calls.small();
      batches.push((performance.now() - s) / 10);
    }
    out.small_ms = { median: median(batches), range: range(batches) };
    const rates = [];
    for (let r = 0; r < 5; r++) {
      const s = performance.now();
      await Promise.all(Array.from({ length: 1000 }, () => calls.small()));
      rates.push(1000 / ((performance.now() - s) / 1000));
    }
    out.pipelined_per_s = { median: median(rates), range: range(rates) };
  }
  if (!only || only === "large") {
    const n = 10 << 20;
    let text = "";
    const chunk = Array.from({ length: 1024 }, (_, i) => String.fromCharCode(65 + (i % 26) + (i % 3 === 0 ? 32 : 0))).join("");
    text = chunk.repeat(n / 1024);
    const bytes = new Uint8Array(n);
    for (let i = 0; i < n; i++) bytes[i] = (i * 2654435761) >>> 24;
    const times = { text: [], bytes: [] };
    for (let r = 0; r < 5; r++) {
      let s = performance.now();
      const t = await calls.text(text);
      times.text.push(performance.now() - s);
      if (t.length !== text.length || t !== text) throw new Error("text came back changed");
      s = performance.now();
      const b = await calls.bytes(bytes);
      times.bytes.push(performance.now() - s);
      if (b.length !== bytes.length || b[12345] !== bytes[12345] || b[n - 1] !== bytes[n - 1])
        throw new Error("bytes came back changed");
    }
    out.text_10mib_ms = { median: median(times.text), range: range(times.text) };
    out.bytes_10mib_ms = { median: median(times.bytes), range: range(times.bytes) };
  }
  return out;
}
