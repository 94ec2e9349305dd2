// The icon font's stylesheet has one rule for each of its 7,000-odd icons; the
// page shows a few dozen. This build step keeps the rules of the icons the page
// names (in its sources and in the component library's icon aliases) and every
// other rule (sizes, rotations), and the font face points at a font cut down to
// those icons' glyphs by fontTools' subsetter: the whole font's 400 KB took the
// page's thread tens of milliseconds to decode at every start. The names are read
// from the sources at each build, and the bundle is checked afterwards, so no list
// is kept by hand.
import { execFileSync } from "node:child_process";
import { mkdirSync, readdirSync, readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { dirname, join, relative, resolve } from "node:path";
import type { Plugin } from "vite";

const NAME = /\bmdi-[a-z0-9]+(?:-[a-z0-9]+)*/g;
const ICON_RULE = /\.(mdi-[a-z0-9-]+)::?before\s*\{\s*content:\s*"\\([0-9A-Fa-f]+)";?\s*\}\s*/g;
const CLASS = /\.(mdi-[a-z0-9-]+)/g;
const STYLESHEET = "/@mdi/font/css/materialdesignicons.css";
const FONT_SOURCES = /^[ \t]*src:[^;]*;[ \t]*\n/gm;
const FONT_FACE = /@font-face\s*\{[^}]*\}/;
// The cut font's name as the page's assets carry it (with the build's hash).
export const SUBSET_FONT = "materialdesignicons-webfont.ttf";

/** Every mdi-* name that TEXT mentions. */
export function iconNames(text: string): Set<string> {
  return new Set(text.match(NAME) ?? []);
}

/** Drops the icon rules of icons not in USED; returns the sheet, what it kept
 * and had, and the kept icons' code points in the sheet's order. */
export function trimIconRules(
  css: string,
  used: Set<string>,
): { css: string; kept: Set<string>; icons: Set<string>; points: number[] } {
  const kept = new Set<string>();
  const icons = new Set<string>();
  const points = new Set<number>();
  const out = css.replace(ICON_RULE, (rule: string, name: string, hex: string) => {
    icons.add(name);
    if (!used.has(name)) return "";
    kept.add(name);
    points.add(parseInt(hex, 16));
    return rule;
  });
  return { css: out, kept, icons, points: [...points] };
}

/** Names with no rule at all in the sheet (a misspelt or removed icon). */
export function withoutRule(css: string, used: Set<string>): string[] {
  const classes = new Set([...css.matchAll(CLASS)].map((m) => m[1]));
  return [...used].filter((n) => !classes.has(n)).sort();
}

/** The files below DIR whose names match NAME (the page's sources by default), tests left out. */
export function sourceFiles(dir: string, name = /\.(ts|vue)$/): string[] {
  return readdirSync(dir, { withFileTypes: true, recursive: true })
    .filter((e) => e.isFile() && name.test(e.name) && !/\.test\.ts$/.test(e.name))
    .map((e) => join(e.parentPath, e.name));
}

/** The icons the page names: its sources under SRC and the component library's aliases. */
export function usedIcons(src: string): Set<string> {
  const aliases = createRequire(import.meta.url).resolve("vuetify/iconsets/mdi");
  const used = new Set<string>();
  for (const file of [...sourceFiles(src), aliases]) for (const n of iconNames(readFileSync(file, "utf8"))) used.add(n);
  return used;
}

/** The sheet with its font face's sources replaced by one TrueType font at URL. */
export function withFontSource(css: string, url: string): string {
  const face = css.match(FONT_FACE);
  if (!face) throw new Error("the icon font's sheet has no @font-face");
  const one = face[0].replace(FONT_SOURCES, "").replace(/\{/, `{\n  src: url("${url}") format("truetype");`);
  return css.replace(face[0], one);
}

/** Writes FONT cut down to the glyphs of POINTS (and nothing else) to OUT. */
export function subsetFont(font: string, points: number[], out: string): void {
  mkdirSync(dirname(out), { recursive: true });
  const unicodes = points.map((p) => p.toString(16).toUpperCase()).join(",");
  const args = [font, `--unicodes=${unicodes}`, `--output-file=${out}`, "--no-hinting", "--desubroutinize"];
  execFileSync("/usr/bin/python3", ["-m", "fontTools.subset", ...args], { stdio: ["ignore", "ignore", "pipe"] });
}

/** OUT_DIR is where the cut font is written before the bundle takes it in. */
export function iconRules(src: string, outDir: string): Plugin {
  let kept = new Set<string>();
  let icons = new Set<string>();
  return {
    name: "icon-rules",
    apply: "build",
    enforce: "pre",
    transform(code, id) {
      const file = id.split("?")[0];
      if (!file.endsWith(STYLESHEET)) return null;
      const used = usedIcons(src);
      const missing = withoutRule(code, used);
      if (missing.length) this.error(`icons named in the page have no rule in the icon font: ${missing.join(", ")}`);
      const r = trimIconRules(code, used);
      ({ kept, icons } = r);
      const font = resolve(dirname(file), "../fonts/materialdesignicons-webfont.ttf");
      const cut = join(outDir, SUBSET_FONT);
      subsetFont(font, r.points, cut);
      return { code: withFontSource(r.css, relative(dirname(file), cut)), map: null };
    },
    generateBundle(_options, bundle) {
      // Whatever reached the page's script must still have its rule.
      const dropped = new Set<string>();
      for (const out of Object.values(bundle)) {
        if (out.type !== "chunk") continue;
        for (const n of iconNames(out.code)) if (icons.has(n) && !kept.has(n)) dropped.add(n);
      }
      if (dropped.size) this.error(`icons in the page's script lost their rule: ${[...dropped].sort().join(", ")}`);
    },
  };
}
