// @vitest-environment jsdom
import { describe, expect, it, vi } from "vitest";
import { normalizeStartPath, routes } from ".";

vi.mock("../views/FilesView.vue", () => ({ default: { name: "FilesView" } }));
vi.mock("../views/SettingsView.vue", () => ({ default: { name: "SettingsView" } }));
vi.mock("../views/AboutView.vue", () => ({ default: { name: "AboutView" } }));

describe("routes", () => {
  it("three pages by path and name", () => {
    expect(routes.map((r) => [r.path, r.name])).toEqual([
      ["/", "files"],
      ["/settings", "settings"],
      ["/about", "about"],
    ]);
  });

  it("the shell's start address /index.html becomes the root, keeping query and hash", () => {
    window.history.replaceState(null, "", "/index.html?x=1#h");
    normalizeStartPath();
    expect(window.location.pathname + window.location.search + window.location.hash).toBe("/?x=1#h");
    window.history.replaceState(null, "", "/settings");
    normalizeStartPath();
    expect(window.location.pathname).toBe("/settings");
  });
});
