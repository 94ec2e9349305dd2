import { describe, expect, it, vi } from "vitest";
import { record, seed, setupEach } from "./testing/setup";

vi.mock("./coreDeps", () => import("./testing/fakeCore"));
vi.mock("../stores/app", () => import("./testing/fakeCore"));

const ctx = setupEach();

const folder = (ref: string) => `/data/Valuations/${ref}/Editing`;
const doc = (ref: string, name: string) =>
  record({ id: `${ref}-${name}`, filename: name, srcRef: ref, localPath: `${folder(ref)}/${name}` });

/** Holds every watch start until `release`; the starts made so far are in `held`. */
function holdWatches() {
  const start = ctx.shell.handlers["plugin:fs|watch"];
  const held: (() => void)[] = [];
  let failNext = 0;
  ctx.shell.on(
    "plugin:fs|watch",
    (args) =>
      new Promise((resolve, reject) =>
        held.push(() => {
          if (failNext > 0) {
            failNext--;
            reject("watch: No space left on device (os error 28)");
          } else resolve(start(args));
        }),
      ),
  );
  return {
    held,
    failNext: (n: number) => void (failNext = n),
    release: async () => {
      do {
        held.splice(0).forEach((go) => go());
        await vi.advanceTimersByTimeAsync(0);
      } while (held.length > 0);
    },
  };
}

describe("starting the lock watches", () => {
  it("starts every folder's watch before any of them stands, one per folder", async () => {
    const { files, shell } = ctx;
    const records = [doc("1", "alpha.docx"), doc("2", "bravo.docx"), doc("3", "charlie.docx"), doc("3", "delta.docx"), doc("4", "echo.docx")];
    await seed(ctx, records);
    shell.openInEditor(records[3].localPath);
    const gate = holdWatches();
    const started = files.startLockWatchers();
    await vi.advanceTimersByTimeAsync(0);
    expect(gate.held).toHaveLength(4);
    await gate.release();
    await started;
    expect(shell.openWatches().map((w) => w.folder).sort()).toEqual(["1", "2", "3", "4"].map(folder));
    expect(records.map((r) => files.isLocked(r.id))).toEqual([false, false, false, true, false]);
  });

  it("tests a record's lock only once its folder's watch stands, so a lock made meanwhile is seen", async () => {
    const { files, shell } = ctx;
    const [a, b] = [doc("1", "alpha.docx"), doc("1", "bravo.docx")];
    await seed(ctx, [a, b]);
    const gate = holdWatches();
    const started = files.startLockWatchers();
    await vi.advanceTimersByTimeAsync(0);
    expect(shell.callsOf("is_office_locked")).toEqual([]);
    // The editor opens b while the folder's watch is still starting: no event will tell of it.
    shell.openInEditor(b.localPath);
    await gate.release();
    await started;
    expect([files.isLocked(a.id), files.isLocked(b.id)]).toEqual([false, true]);
  });

  it("tries the watch again for a record that waited on a folder whose start failed", async () => {
    const { files, shell } = ctx;
    const [a, b] = [doc("1", "alpha.docx"), doc("1", "bravo.docx")];
    await seed(ctx, [a, b]);
    const gate = holdWatches();
    gate.failNext(1);
    const started = files.startLockWatchers();
    await vi.advanceTimersByTimeAsync(0);
    await gate.release();
    await started;
    expect(shell.openWatches().map((w) => w.folder)).toEqual([folder("1")]);
    expect(shell.messages("warn")).toEqual([`Failed to start watcher for ${folder("1")}: watch: No space left on device (os error 28)`]);
    shell.openInEditor(b.localPath);
    shell.fireWatch(folder("1"), [shell.lockPathOf(b.localPath)]);
    await vi.advanceTimersByTimeAsync(0);
    expect(files.isLocked(b.id)).toBe(true);
  });
});
