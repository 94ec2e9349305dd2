import { describe, expect, it, vi } from "vitest";
import { createFilesCore, type FilesCore } from "./core";
import { useAppStore } from "./testing/fakeCore";
import { record, setupEach } from "./testing/setup";
import type { CheckedOutFile } from "./types";

vi.mock("./coreDeps", () => import("./testing/fakeCore"));
vi.mock("../stores/app", () => import("./testing/fakeCore"));

const ctx = setupEach();

const numbered = (n: number) => Array.from({ length: n }, (_, i) => record({ id: `r${i}`, localPath: `/data/Valuations/1234/Editing/r${i}.docx` }));

/** A core over a "files.json" that the last run left with `records`. */
async function coreWith(records: CheckedOutFile[]): Promise<FilesCore> {
  ctx.shell.stores.set("files.json", new Map([["checkedOutFiles", records]]));
  const core = createFilesCore(useAppStore());
  await core.loadFiles();
  return core;
}

/** What the host's store holds and the file it saved last, both as the list. */
const onHost = () => ctx.shell.stores.get("files.json")?.get("checkedOutFiles");
const lastSaved = () => ctx.shell.storedFiles();
const plain = (list: readonly CheckedOutFile[]) => JSON.parse(JSON.stringify(list));
/** The list of stored form: "opening" is saved as "ready". */
const asStored = (list: readonly CheckedOutFile[]) =>
  plain(list.map((f) => (f.status === "opening" ? { ...f, status: "ready" } : f)));

describe("saving the list", () => {
  it("sends the whole list once, then only what changed, and the file always holds the whole list", async () => {
    const core = await coreWith(numbered(50));
    await core.saveFiles();
    expect(ctx.shell.callsOf("plugin:store|set")).toHaveLength(1);
    const steps: [string, () => Promise<void>, { upsert: string[]; remove: string[] } | null][] = [
      ["one record changed", async () => { core.updateFile("r7", { error: "x" }); await core.saveFiles(); }, { upsert: ["r7"], remove: [] }],
      ["a status change, held in memory as opening", async () => {
        core.transition("r8", "open");
        await core.saveFiles();
      }, { upsert: ["r8"], remove: [] }],
      ["one dropped", async () => { core.dropFile("r3"); await core.saveFiles(); }, { upsert: [], remove: ["r3"] }],
      ["one added with its save", async () => core.saveFiles([record({ id: "new" })]), { upsert: ["new"], remove: [] }],
      ["several of each at once", async () => {
        core.dropFiles(["r0", "r49"]);
        core.updateFile("r10", { error: "y" });
        core.updateFile("new", { error: "z" });
        core.addFiles([record({ id: "later" })]);
        await core.saveFiles();
      }, { upsert: ["r10", "new", "later"], remove: ["r0", "r49"] }],
      ["nothing changed", async () => core.saveFiles(), null],
    ];
    for (const [what, act, sent] of steps) {
      const before = ctx.shell.callsOf("plugin:store|patch").length;
      await act();
      const patches = ctx.shell.callsOf("plugin:store|patch").slice(before);
      expect(patches.map((p) => ({ upsert: p.upsert.map((f: CheckedOutFile) => f.id), remove: p.remove })), what).toEqual(sent ? [sent] : []);
      expect(lastSaved(), what).toEqual(asStored(core.files.value));
    }
    expect(ctx.shell.callsOf("plugin:store|set"), "no whole list after the first").toHaveLength(1);
    expect(core.find("r8")?.status).toBe("opening");
    expect(lastSaved()!.find((f) => f.id === "r8").status).toBe("ready");
  });

  it("sends the whole list when the host's list is not the one the page last sent, or a call failed", async () => {
    const core = await coreWith(numbered(5));
    await core.saveFiles();
    const cases: [string, () => void][] = [
      // Another handle on the file changed the list behind the page's back.
      ["the host's list changed", () => ctx.shell.stores.get("files.json")!.set("checkedOutFiles", plain(core.files.value).slice(1))],
      ["the patch call failed", () => ctx.shell.fail.set("plugin:store|patch", "bridge: the web process went away")],
    ];
    for (const [what, disturb] of cases) {
      disturb();
      core.updateFile("r2", { error: what });
      await core.saveFiles();
      ctx.shell.fail.delete("plugin:store|patch");
      if (core.saveFailure.value !== null) {
        // A failure is shown and the next save sends everything.
        const sets = ctx.shell.callsOf("plugin:store|set").length;
        core.updateFile("r4", { error: what });
        await core.saveFiles();
        expect(ctx.shell.callsOf("plugin:store|set"), what).toHaveLength(sets + 1);
      }
      expect(onHost(), what).toEqual(plain(core.files.value));
      expect(lastSaved(), what).toEqual(plain(core.files.value));
    }
  });

  it("loses no change when saves overlap", async () => {
    const core = await coreWith(numbered(20));
    await core.saveFiles();
    const saves: Promise<void>[] = [];
    for (let i = 0; i < 10; i++) {
      core.updateFile(`r${i}`, { error: `e${i}` });
      if (i % 3 === 0) core.dropFile(`r${19 - i}`);
      if (i % 4 === 0) core.addFiles([record({ id: `a${i}` })]);
      saves.push(core.saveFiles());
    }
    await Promise.all(saves);
    expect(lastSaved()).toEqual(plain(core.files.value));
    core.updateFile("r1", { error: "last" });
    await core.saveFiles();
    expect(lastSaved()).toEqual(plain(core.files.value));
  });
});
