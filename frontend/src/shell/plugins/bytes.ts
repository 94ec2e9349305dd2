// Bytes cross the bridge as base64 text. The web view's own codec is used where
// it has one: it neither builds a binary string nor walks it in script.

interface NativeBase64 {
  fromBase64?: (text: string) => Uint8Array<ArrayBuffer>;
}

const native = Uint8Array as unknown as NativeBase64;

// The one encoder, shared with the shell's scripts.
export { toBase64 } from "../../../../shell/js/prelude/base64.js";

export function fromBase64(text: string): Uint8Array<ArrayBuffer> {
  if (native.fromBase64) return native.fromBase64(text);
  const s = atob(text);
  const out = new Uint8Array(s.length);
  for (let i = 0; i < s.length; i++) out[i] = s.charCodeAt(i);
  return out;
}
