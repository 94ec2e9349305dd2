// Bytes as base64 text, by the web view's own codec where it has one (it neither
// builds a binary string nor walks it in script). The build joins this into each
// script at its "// prelude: base64" line, with "export " dropped, so it stays a
// local of that script (cmake/prelude.cmake); the page imports it as a module.
export const toBase64 =
  typeof Uint8Array.prototype.toBase64 === "function"
    ? (b) => b.toBase64()
    : (b) => {
        let s = "";
        for (let i = 0; i < b.length; i += 0x8000) s += String.fromCharCode.apply(null, b.subarray(i, i + 0x8000));
        return btoa(s);
      };
