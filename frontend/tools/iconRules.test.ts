import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";
import { iconNames, iconRules, trimIconRules, usedIcons, withoutRule } from "./iconRules";

const SHEET = `@font-face {
  font-family: "Material Design Icons";
  src: url("../fonts/materialdesignicons-webfont.woff2?v=7.4.47") format("woff2");
}

.mdi:before,
.mdi-set {
  display: inline-block;
}

.mdi-close::before {
  content: "\\F0156";
}

.mdi-abacus::before {
  content: "\\F16E0";
}
.mdi-file-word:before{content:"\\F022C"}
.mdi-spin:before {
  animation: mdi-spin 2s infinite linear;
}
`;

const src = fileURLToPath(new URL("../src", import.meta.url));

describe("icon stylesheet trimming", () => {
  it("keeps the used icons' rules and every rule that is not an icon's", () => {
    const r = trimIconRules(SHEET, new Set(["mdi-close", "mdi-file-word"]));
    expect(r.css).toContain('.mdi-close::before {\n  content: "\\F0156";\n}');
    expect(r.css).toContain('.mdi-file-word:before{content:"\\F022C"}');
    expect(r.css).not.toContain("abacus");
    for (const kept of ["@font-face", "webfont.woff2", ".mdi:before,\n.mdi-set", ".mdi-spin:before {\n  animation"])
      expect(r.css).toContain(kept);
    expect([...r.kept].sort()).toEqual(["mdi-close", "mdi-file-word"]);
    expect([...r.icons].sort()).toEqual(["mdi-abacus", "mdi-close", "mdi-file-word"]);
  });

  it("names the used icons that have no rule at all, helpers and icons alike counted as rules", () => {
    expect(withoutRule(SHEET, new Set(["mdi-close", "mdi-spin", "mdi-set", "mdi-clsoe", "mdi-nope"]))).toEqual([
      "mdi-clsoe",
      "mdi-nope",
    ]);
  });

  it("reads whole names out of code", () => {
    expect([...iconNames(`icon="mdi-chevron-up" :icon="x ? 'mdi-alert' : 'mdi-alert-circle'"`)]).toEqual([
      "mdi-chevron-up",
      "mdi-alert",
      "mdi-alert-circle",
    ]);
  });

  it("finds the page's icons and the component library's aliases, each with a rule in the icon font", () => {
    const used = usedIcons(src);
    expect(used).toContain("mdi-file-word"); // the Files page's document icon
    expect(used).toContain("mdi-checkbox-marked"); // a component library alias
    const sheet = readFileSync(createRequire(import.meta.url).resolve("@mdi/font/css/materialdesignicons.css"), "utf8");
    expect(withoutRule(sheet, used)).toEqual([]);
  });

  it("fails the build when the bundle names an icon whose rule was dropped, or the page one without a rule", () => {
    const plugin = iconRules(src);
    const errors: string[] = [];
    const ctx = { error: (m: string) => errors.push(m) };
    const transform = plugin.transform as (this: unknown, code: string, id: string) => { code: string } | null;
    const generateBundle = plugin.generateBundle as (this: unknown, o: unknown, b: unknown) => void;
    expect(transform.call(ctx, SHEET, "/x/node_modules/@mdi/font/css/other.css")).toBeNull();
    const out = transform.call(ctx, SHEET, "/x/node_modules/@mdi/font/css/materialdesignicons.css?inline");
    // SHEET lacks most of the page's icons, so the page's names without a rule are refused.
    expect(errors[0]).toMatch(/^icons named in the page have no rule in the icon font: .*mdi-file-/);
    expect(out!.code).not.toContain("abacus");
    generateBundle.call(ctx, {}, { "index.js": { type: "chunk", code: `h("i", {class: "mdi mdi-abacus"})` } });
    expect(errors[1]).toBe("icons in the page's script lost their rule: mdi-abacus");
  });
});
