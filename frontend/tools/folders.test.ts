// The page's source folders form a one-way graph: a folder that imports from
// another is never imported back, directly or round a circle. A circle lets a
// change in one folder break the other at load time and hides which side owns
// a type. Tests and the shared test fakes are left out: they may import any
// folder they exercise.
import { existsSync, readdirSync, readFileSync, statSync } from "node:fs";
import { dirname, join, normalize, relative } from "node:path";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";

const src = fileURLToPath(new URL("../src", import.meta.url));

function sources(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) return name === "testing" ? [] : sources(path);
    return /\.(ts|vue)$/.test(name) && !/\.test\.ts$/.test(name) ? [path] : [];
  });
}

// An import of a bare folder ("../shell") loads its index, inside it.
function folderOf(path: string): string {
  const rel = relative(src, path);
  if (rel.includes("/")) return rel.split("/")[0];
  return existsSync(path) && statSync(path).isDirectory() ? rel : "(top)";
}

function folderGraph(): Map<string, Map<string, string[]>> {
  const edges = new Map<string, Map<string, string[]>>();
  for (const file of sources(src)) {
    const from = folderOf(file);
    for (const m of readFileSync(file, "utf8").matchAll(/\bfrom\s+["'](\.\.?\/[^"']+)["']/g)) {
      const to = folderOf(normalize(join(dirname(file), m[1])));
      if (to === from) continue;
      const targets = edges.get(from) ?? new Map<string, string[]>();
      targets.set(to, [...(targets.get(to) ?? []), relative(src, file)]);
      edges.set(from, targets);
    }
  }
  return edges;
}

function reaches(edges: Map<string, Map<string, string[]>>, from: string, to: string): boolean {
  const seen = new Set<string>();
  const walk = (at: string): boolean =>
    [...(edges.get(at)?.keys() ?? [])].some(
      (next) => next === to || (!seen.has(next) && (seen.add(next), walk(next))),
    );
  return walk(from);
}

describe("page folders", () => {
  it("import one another without a circle", () => {
    const edges = folderGraph();
    expect(edges.size).toBeGreaterThan(3);
    const circles = [...edges].flatMap(([from, targets]) =>
      [...targets]
        .filter(([to]) => reaches(edges, to, from))
        .map(([to, files]) => `${from} -> ${to} (${[...new Set(files)].join(", ")})`),
    );
    expect(circles).toEqual([]);
  });
});
