import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, statSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { afterAll, describe, expect, it } from "vitest";
import {
  SUBSET_FONT,
  iconNames,
  iconRules,
  subsetFont,
  trimIconRules,
  usedIcons,
  withFontSource,
  withoutRule,
} from "./iconRules";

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
const realSheet = createRequire(import.meta.url).resolve("@mdi/font/css/materialdesignicons.css");
const scratch = mkdtempSync(join(tmpdir(), "tez-icon-font-"));
afterAll(() => rmSync(scratch, { recursive: true, force: true }));

/** The code points a font's character map holds, read by fontTools. */
function cmapOf(font: string): number[] {
  const script = "import sys; from fontTools.ttLib import TTFont; print(sorted(TTFont(sys.argv[1]).getBestCmap()))";
  return JSON.parse(execFileSync("/usr/bin/python3", ["-c", script, font], { encoding: "utf8" }));
}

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
    const plugin = iconRules(src, scratch);
    const errors: string[] = [];
    const ctx = { error: (m: string) => errors.push(m) };
    const transform = plugin.transform as (this: unknown, code: string, id: string) => { code: string } | null;
    const generateBundle = plugin.generateBundle as (this: unknown, o: unknown, b: unknown) => void;
    expect(transform.call(ctx, SHEET, "/x/node_modules/@mdi/font/css/other.css")).toBeNull();
    const out = transform.call(ctx, SHEET, `${realSheet}?inline`);
    // SHEET lacks most of the page's icons, so the page's names without a rule are refused.
    expect(errors[0]).toMatch(/^icons named in the page have no rule in the icon font: .*mdi-file-/);
    expect(out!.code).not.toContain("abacus");
    generateBundle.call(ctx, {}, { "index.js": { type: "chunk", code: `h("i", {class: "mdi mdi-abacus"})` } });
    expect(errors[1]).toBe("icons in the page's script lost their rule: mdi-abacus");
  });
});

describe("the icon font cut to the page's icons", () => {
  it("takes the kept icons' code points and points the font face at the one cut font", () => {
    expect(trimIconRules(SHEET, new Set(["mdi-close", "mdi-file-word", "mdi-spin"])).points).toEqual([0xf0156, 0xf022c]);
    const css = withFontSource(SHEET, "../cut/font.ttf");
    const face = css.slice(css.indexOf("@font-face"), css.indexOf("}") + 1);
    expect(face).toBe(
      '@font-face {\n  src: url("../cut/font.ttf") format("truetype");\n  font-family: "Material Design Icons";\n}',
    );
    expect(css.slice(css.indexOf("}") + 1)).toBe(SHEET.slice(SHEET.indexOf("}") + 1));
    expect(() => withFontSource(".mdi-close::before {}", "x.ttf")).toThrow("no @font-face");
  });

  it("holds the glyph of every icon the page names and no other, in a small part of the whole font", () => {
    const sheet = readFileSync(realSheet, "utf8");
    const { points } = trimIconRules(sheet, usedIcons(src));
    expect(points.length).toBeGreaterThan(20);
    const whole = realSheet.replace(/css\/materialdesignicons\.css$/, "fonts/materialdesignicons-webfont.ttf");
    const cut = join(scratch, "cut", SUBSET_FONT);
    subsetFont(whole, points, cut);
    expect(cmapOf(cut)).toEqual([...points].sort((a, b) => a - b));
    expect(statSync(cut).size).toBeLessThan(statSync(whole).size / 20);
  });

  it("the build's transform writes the cut font and points the sheet at it", () => {
    const plugin = iconRules(src, join(scratch, "build"));
    const transform = plugin.transform as (this: unknown, code: string, id: string) => { code: string } | null;
    const fail = (m: string) => {
      throw new Error(m);
    };
    const out = transform.call({ error: fail }, readFileSync(realSheet, "utf8"), realSheet);
    expect(out!.code).not.toMatch(/woff2|\.eot/);
    expect(out!.code).toMatch(/src: url\("[^"]*build\/materialdesignicons-webfont\.ttf"\) format\("truetype"\);/);
    expect(cmapOf(join(scratch, "build", SUBSET_FONT))).toContain(0xf022c); // mdi-file-word, the Files page's icon
  });
});
