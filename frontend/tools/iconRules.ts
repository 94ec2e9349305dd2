// The icon font's stylesheet has one rule for each of its 7,000-odd icons; the
// page shows a few dozen. This build step keeps the rules of the icons the page
// names (in its sources and in the component library's icon aliases) and every
// other rule (the font faces, sizes, rotations), so the font files stay as they
// are. The names are read from the sources at each build, and the bundle is
// checked afterwards, so no list is kept by hand.
import { readdirSync, readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { join } from "node:path";
import type { Plugin } from "vite";

const NAME = /\bmdi-[a-z0-9]+(?:-[a-z0-9]+)*/g;
const ICON_RULE = /\.(mdi-[a-z0-9-]+)::?before\s*\{\s*content:\s*"\\[0-9A-Fa-f]+";?\s*\}\s*/g;
const CLASS = /\.(mdi-[a-z0-9-]+)/g;
const STYLESHEET = "/@mdi/font/css/materialdesignicons.css";

/** Every mdi-* name that TEXT mentions. */
export function iconNames(text: string): Set<string> {
  return new Set(text.match(NAME) ?? []);
}

/** Drops the icon rules of icons not in USED; returns the sheet and what it kept and had. */
export function trimIconRules(css: string, used: Set<string>): { css: string; kept: Set<string>; icons: Set<string> } {
  const kept = new Set<string>();
  const icons = new Set<string>();
  const out = css.replace(ICON_RULE, (rule: string, name: string) => {
    icons.add(name);
    if (!used.has(name)) return "";
    kept.add(name);
    return rule;
  });
  return { css: out, kept, icons };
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

export function iconRules(src: string): Plugin {
  let kept = new Set<string>();
  let icons = new Set<string>();
  return {
    name: "icon-rules",
    apply: "build",
    enforce: "pre",
    transform(code, id) {
      if (!id.split("?")[0].endsWith(STYLESHEET)) return null;
      const used = usedIcons(src);
      const missing = withoutRule(code, used);
      if (missing.length) this.error(`icons named in the page have no rule in the icon font: ${missing.join(", ")}`);
      const r = trimIconRules(code, used);
      ({ kept, icons } = r);
      return { code: r.css, map: null };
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
