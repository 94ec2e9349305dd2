// The component library's main sheet is mostly helper classes (spacing, flex,
// typography, named colours): some 4,800 rules, of which the page uses a few
// dozen, and the whole sheet blocks the first frame and slows every style
// recalculation. This build step keeps a rule when every class of one of its
// selectors is named in the page's sources or in the library's own code, and
// every rule that names no class; the components' own sheets are left whole.
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { dirname } from "node:path";
import postcss from "postcss";
import type { Plugin } from "vite";
import { sourceFiles } from "./iconRules.ts";

const STYLESHEET = "/vuetify/lib/styles/main.css";
const WORD = /[A-Za-z0-9_-]+/g;
const CLASS = /\.((?:\\.|[A-Za-z0-9_-])+)/g;
// Classes the library builds from a prop's value (`rounded-${rounded}`), and
// the page's colour classes (`text-${color}`): the value is what is named.
const BUILT = /^(?:bg|border|elevation|hover-elevation|rounded|text)-(.+)$/;

/** Every word in TEXT that could be a class name. */
export function words(text: string): Set<string> {
  return new Set(text.match(WORD) ?? []);
}

function named(cls: string, used: Set<string>): boolean {
  if (used.has(cls)) return true;
  const m = BUILT.exec(cls);
  return m !== null && used.has(m[1]);
}

/** Drops the rules (and selectors) whose classes are not all in USED. */
export function trimRules(css: string, used: Set<string>): string {
  const root = postcss.parse(css);
  root.walkRules((rule) => {
    const kept = rule.selectors.filter((s) =>
      [...s.matchAll(CLASS)].every((m) => named(m[1].replace(/\\/g, ""), used)),
    );
    if (kept.length === 0) rule.remove();
    else if (kept.length < rule.selectors.length) rule.selectors = kept;
  });
  // Blocks left empty: innermost first, so a layer around an emptied media block goes too.
  let emptied = true;
  while (emptied) {
    emptied = false;
    root.walkAtRules((at) => {
      if (at.nodes !== undefined && at.nodes.length === 0) {
        at.remove();
        emptied = true;
      }
    });
  }
  return root.toString();
}

/** The words of the page's sources under SRC and of the component library's code. */
export function usedWords(src: string): Set<string> {
  const lib = dirname(dirname(createRequire(import.meta.url).resolve("vuetify/components")));
  const used = new Set<string>();
  for (const file of [...sourceFiles(src), ...sourceFiles(lib, /\.js$/)])
    for (const w of words(readFileSync(file, "utf8"))) used.add(w);
  return used;
}

export function utilityRules(src: string): Plugin {
  return {
    name: "utility-rules",
    apply: "build",
    enforce: "pre",
    transform(code, id) {
      if (!id.split("?")[0].endsWith(STYLESHEET)) return null;
      return { code: trimRules(code, usedWords(src)), map: null };
    },
  };
}
