// @vitest-environment jsdom
import { describe, expect, it } from "vitest";
import { darkColors, lightColors } from "./colors";
import html from "../../index.html?raw";

// The entry page draws the window's frame with its own inline styles, before
// the script and the style sheet have loaded: in the theme's colours, or the
// page flashes in other colours when the application mounts.
const doc = new DOMParser().parseFromString(html, "text/html");
const css = [...doc.querySelectorAll("head style")].map((s) => s.textContent ?? "").join("\n");
const dark = css.slice(css.indexOf("@media (prefers-color-scheme: dark)"));
const light = css.slice(0, css.indexOf("@media"));

const rule = (sheet: string, selector: string) => {
  const at = sheet.indexOf(`${selector} {`);
  expect(at, `a rule for ${selector}`).toBeGreaterThanOrEqual(0);
  return sheet.slice(at, sheet.indexOf("}", at)).toLowerCase();
};

describe("the entry page's first frame", () => {
  // The card and the log bar: the dark theme sets both in one rule.
  it.each([
    ["light", light, lightColors, [".boot-card", ".boot-bar"]],
    ["dark", dark, darkColors, [".boot-card, .boot-bar"]],
  ])("is drawn in the %s theme's colours", (_, sheet, colors, panels) => {
    expect(rule(sheet, "html, body")).toContain(`background: ${colors.background.toLowerCase()}`);
    for (const selector of panels) {
      const r = rule(sheet, selector);
      expect(r).toContain(colors["surface-container-low"].toLowerCase());
      expect(r).toContain(colors["outline-variant"].toLowerCase());
    }
  });

  it("stands beside the element the application mounts on, and goes once that holds the application", () => {
    const frame = doc.querySelector("#app ~ .boot[aria-hidden='true']");
    for (const part of [".boot-drawer", ".boot-page", ".boot-bar"]) expect(frame?.querySelector(part), part).not.toBeNull();
    expect(doc.getElementById("app")?.childElementCount).toBe(0);
    expect(rule(light, "#app:not(:empty) ~ .boot")).toContain("display: none");
  });
});
