// The Node range the front end declares is the one its locked tool chain runs
// on: every locked package accepts every Node of that range (npm ci warns of
// any that does not), and the Node the set-up scripts install is in it.
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { describe, expect, it } from "vitest";

const require = createRequire(import.meta.url);
const semver = require("semver") as {
  subset(sub: string, dom: string): boolean;
  satisfies(version: string, range: string): boolean;
  validRange(range: string): string | null;
};
const read = (rel: string) => readFileSync(new URL(rel, import.meta.url), "utf8");

const declared: string = JSON.parse(read("../package.json")).engines.node;
const locked: Record<string, { version?: string; engines?: { node?: string } }> = JSON.parse(
  read("../package-lock.json"),
).packages;

describe("Node range", () => {
  it("is a range every locked package accepts whole", () => {
    expect(semver.validRange(declared)).not.toBeNull();
    const narrower = Object.entries(locked)
      .filter(([, p]) => p.engines?.node && !semver.subset(declared, p.engines.node))
      .map(([name, p]) => `${name.replace(/^.*node_modules\//, "")}@${p.version}: ${p.engines!.node}`);
    expect(narrower).toEqual([]);
  });

  it("holds the Node that the set-up scripts install", () => {
    const pinned = /^TEZ_NODE_VERSION=(\S+)$/m.exec(read("../../scripts/node-env.sh"))?.[1];
    expect(pinned).toBeDefined();
    expect(semver.satisfies(pinned!, declared)).toBe(true);
  });
});
