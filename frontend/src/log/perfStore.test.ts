import { describe, expect, it, vi } from "vitest";
import { createPinia, setActivePinia } from "pinia";
import { usePerfStore } from "./perfStore";

describe("deep-link arrival marks", () => {
  it("returns none without a mark, and the later of two marks", () => {
    setActivePinia(createPinia());
    const p = usePerfStore();
    expect(p.consumeDeepLinkArrival()).toBeNull();
    const now = vi.spyOn(performance, "now");
    now.mockReturnValueOnce(10).mockReturnValueOnce(20);
    p.markDeepLinkArrival();
    p.markDeepLinkArrival();
    expect(p.consumeDeepLinkArrival()).toBe(20);
    expect(p.consumeDeepLinkArrival()).toBeNull();
    now.mockRestore();
  });
});
