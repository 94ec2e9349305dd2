import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";
import { trimRules, usedWords, words } from "./utilityRules";

const SHEET = `@layer vuetify-core.reset {
  html { box-sizing: border-box; }
  *, ::before { background-repeat: no-repeat; }
}
@layer vuetify-utilities.helpers {
  .d-flex { display: flex !important; }
  .d-grid { display: grid !important; }
  .ga-2, .ga-9 { gap: 8px !important; }
  .v-theme--dark .d-flex, .v-theme--dark .d-grid { color: red; }
  .rounded-lg { border-radius: 8px !important; }
  .rounded-xs { border-radius: 2px !important; }
  .md\\:d-flex { display: flex; }
}
@layer vuetify-utilities.helpers {
  @media (min-width: 600px) {
    .d-sm-grid { display: grid !important; }
  }
}
@layer vuetify-final.transitions {
  @keyframes v-shake { 60% { margin-left: 2px; } }
}
`;

const used = words(`<div class="d-flex ga-2 v-theme--dark" :rounded="'lg'">`);

describe("helper-class trimming", () => {
  const out = trimRules(SHEET, used);
  it.each([
    ["a rule whose classes are named", ".d-flex { display: flex !important; }"],
    ["the named selectors of a list", ".ga-2 {"],
    ["the named selector of a compound list", ".v-theme--dark .d-flex {"],
    ["a class built from a named prop value", ".rounded-lg {"],
    ["a rule that names no class", "html { box-sizing: border-box; }"],
    ["a selector list without classes", "*, ::before {"],
    ["keyframes", "@keyframes v-shake { 60% { margin-left: 2px; } }"],
  ])("keeps %s", (_what, text) => expect(out).toContain(text));

  it.each([
    ["a rule whose class is named nowhere", ".d-grid"],
    ["the unnamed selector of a list", ".ga-9"],
    ["a class built from a value named nowhere", ".rounded-xs"],
    ["an escaped class named nowhere", "md\\:d-flex"],
    ["a media block left empty, and its layer", "@media"],
  ])("drops %s", (_what, text) => expect(out).not.toContain(text));

  it("keeps the library's sheet the helpers the page uses, and little else", () => {
    const src = fileURLToPath(new URL("../src", import.meta.url));
    const sheet = readFileSync(createRequire(import.meta.url).resolve("vuetify/styles"), "utf8");
    const trimmed = trimRules(sheet, usedWords(src));
    const ruled = new Set([...trimmed.matchAll(/\.([a-z][a-z0-9-]*)/g)].map((m) => m[1]));
    for (const cls of ["d-flex", "ga-2", "text-medium-emphasis", "text-title-large", "ms-auto", "v-theme-on-light"])
      expect(ruled).toContain(cls);
    expect(ruled).not.toContain("d-sm-inline-flex");
    expect(trimmed.length).toBeLessThan(sheet.length / 4);
  });
});
