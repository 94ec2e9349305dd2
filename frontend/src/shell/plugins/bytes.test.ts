import { describe, expect, it } from "vitest";
import { fromBase64, toBase64 } from "./bytes";

describe("base64 across the bridge", () => {
  // Lengths around the padding cases and the script codec's 32 KiB chunks.
  it.each([0, 1, 2, 3, 0x8000 - 1, 0x8000, 0x8000 + 1, 3 * 0x8000 + 2])("round-trips %i bytes", (n) => {
    const bytes = Uint8Array.from({ length: n }, (_, i) => (i * 131 + 7) & 0xff);
    const text = toBase64(bytes);
    expect(text).toBe(btoa(Array.from(bytes, (b) => String.fromCharCode(b)).join("")));
    expect(fromBase64(text)).toEqual(bytes);
  });

  it("refuses text that is not base64", () => {
    expect(() => fromBase64("not base64!")).toThrow();
  });
});
