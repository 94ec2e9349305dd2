import { describe, expect, it, vi } from "vitest";
import { removeLocalCopy, stampOf, type KeptBecause } from "./guard";
import { liveApiHost } from "./testing/fakeCore";
import { PDF, record, run, seed, setupEach } from "./testing/setup";
import type { CheckedOutFile } from "./types";

vi.mock("./coreDeps", () => import("./testing/fakeCore"));
vi.mock("../stores/app", () => import("./testing/fakeCore"));

const ctx = setupEach();

const EDIT = "/data/Valuations/1234/Editing";
// A type the service may give any document: the lock test must not depend on it.
const OCTET = "application/octet-stream";
const DAY = 86_400_000;

interface Variant {
  /** The file was saved after the time the reason rests on (download or send). */
  changed: boolean;
  /** An editor's lock file stands beside it (Linux does not refuse to delete an open file). */
  lock: boolean;
  /** The record points into its record's Editing folder, not elsewhere. */
  inside: boolean;
}

const pathOf = (v: Variant) => (v.inside ? `${EDIT}/a.bin` : "/home/user/Documents/Notes/a.bin");

/** A record whose file is on disk as downloaded, or as sent back when `sent`. */
async function seedOne(v: Variant, over: Partial<CheckedOutFile>, sent = false): Promise<CheckedOutFile> {
  const path = pathOf(v);
  const at = Date.now();
  const stamp = sent
    ? { sentSize: "content".length, sentMtime: at, sentMtimeNs: String(BigInt(at) * BigInt(1_000_000)) }
    : { downloadedSize: "content".length, downloadedMtime: at, downloadedMtimeNs: String(BigInt(at) * BigInt(1_000_000)) };
  const f = record({ id: "d", attachmentId: "7", filename: "a.bin", mimetype: OCTET, localPath: path, ...stamp, ...over });
  await seed(ctx, [f]);
  return f;
}

function applyVariant(v: Variant) {
  const path = pathOf(v);
  if (v.changed) {
    vi.setSystemTime(Date.now() + 2000);
    ctx.shell.saveEdit(path, "edited!");
  }
  if (v.lock) ctx.shell.addFile(ctx.shell.lockPathOf(path), "");
}

type Caller = [name: string, act: (v: Variant) => Promise<void>, deletes: (v: Variant) => boolean];

const asSentOrDownloaded = (v: Variant) => !v.changed && !v.lock && v.inside;
const confirmedByUser = (v: Variant) => !v.lock && v.inside;

const callers: Caller[] = [
  [
    "send back",
    async (v) => {
      await seedOne(v, {});
      // Edited before it is sent: an unchanged copy is not sent back at all.
      vi.setSystemTime(Date.now() + 1000);
      ctx.shell.saveEdit(pathOf(v), "saved");
      if (v.lock) applyVariant(v);
      const upload = ctx.shell.handlers.upload_file;
      // A save while the upload runs: the copy is no longer what was sent.
      ctx.shell.on("upload_file", (a) => {
        const r = upload(a);
        if (v.changed) applyVariant({ ...v, lock: false });
        return r;
      });
      await run(ctx.files.sendBack("d"));
    },
    asSentOrDownloaded,
  ],
  [
    "discard",
    async (v) => {
      await seedOne(v, {});
      applyVariant(v);
      await run(ctx.files.discard("d"));
    },
    confirmedByUser,
  ],
  [
    "discard all",
    async (v) => {
      await seedOne(v, {});
      applyVariant(v);
      await run(ctx.files.discardGroup(ctx.files.fileGroups[0].key));
    },
    confirmedByUser,
  ],
  [
    "lock release",
    async (v) => {
      await seedOne(v, { status: "pending-cleanup" }, true);
      await ctx.files.startLockWatchers();
      applyVariant({ ...v, lock: false });
      // Another editor's lock still stands when the first one goes.
      if (v.lock) ctx.shell.addFile(`${pathOf(v).replace(/a\.bin$/, "")}.~lock.a.bin#`, "");
      const folder = pathOf(v).replace(/\/a\.bin$/, "");
      ctx.shell.fireWatch(folder, [ctx.shell.lockPathOf(pathOf(v))]);
      await run(Promise.resolve(), 200);
    },
    asSentOrDownloaded,
  ],
  [
    "pending-cleanup poll",
    async (v) => {
      await seedOne(v, { status: "pending-cleanup" }, true);
      applyVariant(v);
      await ctx.files.startLockWatchers();
      await vi.advanceTimersByTimeAsync(3100);
    },
    asSentOrDownloaded,
  ],
  [
    "reconciliation",
    async (v) => {
      await seedOne(v, { status: "pending-cleanup" }, true);
      applyVariant(v);
      await ctx.files.reconcileStoreWithDisk();
    },
    asSentOrDownloaded,
  ],
  [
    "age clean-up",
    async (v) => {
      await seedOne(v, { checkedOutAt: new Date(Date.now() - 10 * DAY).toISOString() });
      applyVariant(v);
      await run(ctx.files.cleanupOldFiles(5));
    },
    asSentOrDownloaded,
  ],
  [
    "clear",
    async (v) => {
      await seedOne(v, {});
      applyVariant(v);
      await run(ctx.files.clearAllLocalFiles());
    },
    confirmedByUser,
  ],
];

const variants: Variant[] = [];
for (const changed of [false, true]) for (const lock of [false, true]) for (const inside of [true, false]) variants.push({ changed, lock, inside });

describe("the one guard on deleting a local copy", () => {
  const cases = callers.flatMap(([name, act, deletes]) =>
    variants.map((v) => [name, v.changed ? "changed" : "unchanged", v.lock ? "lock" : "no lock", v.inside ? "inside" : "outside", act, deletes(v), v] as const),
  );
  // The user's own actions end a record that names a file outside its folder, and leave the file.
  const endsOutside = new Set(["discard", "discard all", "clear"]);
  it.each(cases)("%s, %s, %s, %s", async (name, _c, _l, _i, act, deletes, v) => {
    await act(v);
    expect(ctx.shell.has(pathOf(v))).toBe(!deletes);
    // A kept copy is never lost from view: its record stays.
    if (!deletes && (v.inside || !endsOutside.has(name))) expect(ctx.files.files.map((f) => f.localPath)).toContain(pathOf(v));
    if (!v.inside && endsOutside.has(name)) expect(ctx.files.files).toEqual([]);
  });
});

describe("what the guard keeps when it cannot be sure", () => {
  const guard = { dataDir: "/data", openedThisRun: () => false };
  const f = (over: Partial<CheckedOutFile> = {}) =>
    record({ localPath: `${EDIT}/a.bin`, mimetype: OCTET, downloadedMtime: Date.now(), ...over });

  it.each<[string, (shell: typeof ctx.shell) => void, Partial<CheckedOutFile>, KeptBecause]>([
    ["the lock test fails", (shell) => shell.fail.set("is_office_locked", "data directory not configured"), {}, "untestable"],
    ["the file cannot be tested", (shell) => shell.fail.set("plugin:fs|stat", `stat ${EDIT}/a.bin: Permission denied (os error 13)`), {}, "untestable"],
    ["the system refuses the removal", (shell) => shell.held.add(`${EDIT}/a.bin`), {}, "refused"],
    ["it lies in another record's folder", () => {}, { srcRef: "99" }, "outside"],
    ["its name climbs out of the folder", () => {}, { localPath: `${EDIT}/..` }, "outside"],
    ["it has no download time to compare", () => {}, { downloadedMtime: undefined }, "changed"],
  ])("keeps an unchanged copy when %s", async (_, breakIt, over, because) => {
    ctx.shell.addFile(`${EDIT}/a.bin`);
    breakIt(ctx.shell);
    expect(await removeLocalCopy(guard, f(over), "unchanged")).toEqual({ removed: false, because });
    expect(ctx.shell.has(`${EDIT}/a.bin`)).toBe(true);
  });

  it("keeps an unchanged copy that an editor was started on in this run, and deletes it otherwise", async () => {
    ctx.shell.addFile(`${EDIT}/a.bin`);
    expect(await removeLocalCopy({ ...guard, openedThisRun: () => true }, f(), "unchanged")).toEqual({ removed: false, because: "opened" });
    expect(await removeLocalCopy(guard, f(), "unchanged")).toEqual({ removed: true, existed: true });
    expect(await removeLocalCopy(guard, f(), "unchanged")).toEqual({ removed: true, existed: false });
  });
});

describe("a discard of the copy the user was asked about", () => {
  const guard = { dataDir: "/data", openedThisRun: () => false };
  const f = () => record({ localPath: `${EDIT}/a.bin`, mimetype: OCTET });

  it("deletes that very copy, and keeps one saved since the question or one that came back", async () => {
    const path = `${EDIT}/a.bin`;
    ctx.shell.addFile(path, "asked about");
    const seen = await stampOf(path);
    vi.setSystemTime(Date.now() + 2000);
    ctx.shell.saveEdit(path, "saved after");
    expect(await removeLocalCopy(guard, f(), "discarded", false, seen)).toEqual({ removed: false, because: "changed" });
    expect(ctx.shell.has(path)).toBe(true);
    expect(await removeLocalCopy(guard, f(), "discarded", false, null)).toEqual({ removed: false, because: "changed" });
    expect(await removeLocalCopy(guard, f(), "discarded", false, await stampOf(path))).toEqual({ removed: true, existed: true });
  });

  it("never deletes for a discard without the copy the user was shown", async () => {
    const path = `${EDIT}/a.bin`;
    ctx.shell.addFile(path, "asked about");
    expect(await removeLocalCopy(guard, f(), "discarded")).toEqual({ removed: false, because: "untestable" });
    expect(ctx.shell.has(path)).toBe(true);
    expect(ctx.shell.callsOf("plugin:fs|remove")).toEqual([]);
  });
});

describe("a stamp that a put-back time cannot fake", () => {
  const path = `${EDIT}/a.bin`;
  const old = () => new Date(Date.now() - 10 * DAY).toISOString();

  /** A copy on disk whose record holds the whole stamp the host gave at its download. */
  async function downloaded(over: Partial<CheckedOutFile> = {}) {
    ctx.shell.addFile(path);
    const s = ctx.shell.stampNs(path);
    const f = record({
      id: "d",
      attachmentId: "7",
      filename: "a.bin",
      mimetype: OCTET,
      localPath: path,
      downloadedSize: "content".length,
      downloadedMtime: ctx.shell.mtimes.get(path),
      downloadedMtimeNs: s.mtimeNs,
      downloadedCtimeNs: s.ctimeNs,
      downloadedFileId: s.fileId,
      ...over,
    });
    await seed(ctx, [f], false);
    return f;
  }

  it.each<[string, () => void]>([
    ["a same-size edit whose time was put back", () => {
      const at = ctx.shell.mtimes.get(path)!;
      ctx.shell.saveEdit(path, "CONTENT");
      ctx.shell.putBackTime(path, at);
    }],
    ["a same-size save by rename that kept the time", () => ctx.shell.renameSave(path, "CONTENT")],
  ])("keeps %s from the age clean-up", async (_, edit) => {
    await downloaded({ checkedOutAt: old() });
    vi.setSystemTime(Date.now() + 2000);
    edit();
    await run(ctx.files.cleanupOldFiles(5));
    expect(ctx.shell.fsFiles.get(path)).toBe("CONTENT");
    expect(ctx.files.files.map((f) => f.localPath)).toEqual([path]);
  });

  it("keeps a same-size save by rename during the unlock that carries the sent time", async () => {
    await downloaded();
    vi.setSystemTime(Date.now() + 2000);
    ctx.shell.saveEdit(path, "edited!");
    const unlock = ctx.shell.handlers["test:unlock"];
    ctx.shell.on("test:unlock", (a) => {
      vi.setSystemTime(Date.now() + 500);
      ctx.shell.renameSave(path, "EDITED!");
      return unlock(a);
    });
    await run(ctx.files.sendBack("d"));
    expect(ctx.service.uploads.get("7")).toEqual(["edited!"]);
    expect(ctx.shell.fsFiles.get(path)).toBe("EDITED!");
    expect(ctx.files.files).toMatchObject([{ id: "d", localPath: path, status: "ready" }]);
  });

  it("records which file it is and its change time at download and at send", async () => {
    ctx.service.docs.set("501", ["a.pdf", PDF]);
    await run(ctx.files.handleEditRequest({ id: "501", host: liveApiHost, coll: "jobs", ref: "1234", mode: "attachment" }));
    const f = ctx.files.files[0];
    const atDownload = ctx.shell.stampNs(f.localPath);
    expect(f).toMatchObject({ downloadedCtimeNs: atDownload.ctimeNs, downloadedFileId: atDownload.fileId });
    ctx.shell.held.add(f.localPath);
    vi.setSystemTime(Date.now() + 2000);
    ctx.shell.saveEdit(f.localPath);
    await run(ctx.files.sendBack(f.id));
    const atSend = ctx.shell.stampNs(f.localPath);
    expect(ctx.shell.storedFiles()).toMatchObject([{ status: "pending-cleanup", sentCtimeNs: atSend.ctimeNs, sentFileId: atSend.fileId }]);
  });

  it("lets the host judge the stamp it read again where it removes the file, and keeps a save in between", async () => {
    const f = await downloaded();
    const guard = { dataDir: "/data", openedThisRun: () => false };
    const remove = ctx.shell.handlers["plugin:fs|remove"];
    ctx.shell.on("plugin:fs|remove", (a) => {
      vi.setSystemTime(Date.now() + 1);
      ctx.shell.saveEdit(path, "edited!");
      return remove(a);
    });
    const judged = ctx.shell.stampNs(path);
    expect(await removeLocalCopy(guard, f, "discarded", false, await stampOf(path))).toEqual({ removed: false, because: "changed" });
    expect(ctx.shell.callsOf("plugin:fs|remove")).toEqual([{ path, options: { expect: { size: 7, ...judged } } }]);
    expect(ctx.shell.fsFiles.get(path)).toBe("edited!");
  });

  it("keeps the copy when the host finds a link on its way", async () => {
    const f = await downloaded();
    ctx.shell.fail.set("plugin:fs|remove", `remove ${path}: a folder on its path is a symbolic link, which is not followed`);
    const guard = { dataDir: "/data", openedThisRun: () => false };
    expect(await removeLocalCopy(guard, f, "discarded", false, await stampOf(path))).toEqual({ removed: false, because: "refused" });
    expect(ctx.shell.has(path)).toBe(true);
  });
});
