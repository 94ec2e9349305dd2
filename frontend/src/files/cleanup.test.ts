import { describe, expect, it, vi } from "vitest";
import { liveApiHost, stagingApiHost } from "./testing/fakeCore";
import { PDF, agreedToDiscard, record, run, seed, setup, setupEach } from "./testing/setup";
import type { CheckedOutFile } from "./types";

vi.mock("./coreDeps", () => import("./testing/fakeCore"));
vi.mock("../stores/app", () => import("./testing/fakeCore"));

const ctx = setupEach();

const EDIT = "/data/Valuations/1234/Editing";
const doc = (name: string, over: Partial<CheckedOutFile> = {}) => record({ filename: name, localPath: `${EDIT}/${name}`, ...over });
const daysAgo = (d: number) => new Date(Date.now() - d * 86_400_000).toISOString();

describe("init", () => {
  it("takes the stored list as it is, and starts empty without a file or with an empty list", async () => {
    const a = setup();
    await a.files.init();
    expect(a.files.files).toEqual([]);
    const b = setup();
    await seed(b, []);
    expect(b.files.files).toEqual([]);
    const c = setup();
    const odd = record({ status: "uploading" as never, localPath: "" });
    await seed(c, [odd]);
    expect(c.files.files).toEqual([odd]);
    const d = setup();
    d.shell.stores.set("files.json", new Map([["checkedOutFiles", { not: "a list" }]]));
    await d.files.init();
    expect(d.files.files).toEqual([]);
    expect(d.shell.messages("warn")).toEqual(["files.json: checkedOutFiles is not a list; starting with no checked-out files"]);
  });

  it("starts with no records when the host kept an unparseable files.json aside, and saves a new one", async () => {
    const { files, shell, notices } = ctx;
    const load = shell.handlers["plugin:store|load"];
    const failure = "store file /app/files.json is not valid JSON: syntax error at line 1; kept as files.json.damaged";
    shell.on("plugin:store|load", (args) => {
      expect(args.options).toEqual({ setAsideDamaged: true });
      shell.on("plugin:store|load", load);
      throw failure;
    });
    await files.init();
    expect(files.files).toEqual([]);
    expect(shell.messages("warn")).toEqual([`files.json: ${failure}`]);
    expect(notices.seen).toEqual([
      { kind: "error", text: "files.json could not be read and was kept as files.json.damaged; starting with no checked-out files." },
    ]);
    await run(files.handleEditRequest({ host: liveApiHost, coll: "jobs", ref: "1", id: "5", mode: "attachment" }));
    expect(shell.storedFiles()).toHaveLength(1);
  });

  it("lets any other failure to open files.json reach the caller", async () => {
    const { files, shell } = ctx;
    shell.fail.set("plugin:store|load", "app_data_dir: unknown path");
    await expect(files.init()).rejects.toBe("app_data_dir: unknown path");
  });

  it("leaves out stored elements without a record's shape, with one warning, and starts", async () => {
    const { files, shell, notices } = ctx;
    const good = record({ id: "good", localPath: `${EDIT}/a.docx` });
    const { filename: _, ...nameless } = record({ id: "nameless" });
    shell.stores.set(
      "files.json",
      new Map<string, unknown>([["checkedOutFiles", [42, null, "text", [good], good, nameless, { ...good, id: "x", isPrimary: "yes" }, { ...good, id: "y", error: 5 }]]]),
    );
    await files.init();
    expect(files.files).toEqual([good]);
    const text = "7 record(s) in files.json could not be read and were left out";
    expect(shell.messages("warn")).toEqual([text]);
    expect(notices.seen).toEqual([{ kind: "warning", text }]);
    expect(files.editingGroups).toHaveLength(1);
  });
});

describe("lock watchers", () => {
  it("follows the editor's lock file through watch events", async () => {
    const { files, shell } = ctx;
    await seed(ctx, [doc("a.docx", { id: "a" })]);
    await files.startLockWatchers();
    expect(files.isLocked("a")).toBe(false);
    shell.openInEditor(`${EDIT}/a.docx`);
    shell.fireWatch(EDIT, [`${EDIT}/~$a.docx`]);
    await vi.advanceTimersByTimeAsync(0);
    expect(files.isLocked("a")).toBe(true);
    shell.closeEditor(`${EDIT}/a.docx`);
    shell.fireWatch(EDIT, [`${EDIT}/~$a.docx`]);
    await vi.advanceTimersByTimeAsync(0);
    expect(files.isLocked("a")).toBe(false);
    expect(files.files).toHaveLength(1);
  });

  it("finds a lock already present at start, and watches ready and pending records only", async () => {
    const { files, shell } = ctx;
    shell.addDir("/data/Sales/9/Editing");
    await seed(ctx, [
      doc("a.docx", { id: "a" }),
      record({ id: "e", status: "error", failedOp: "upload", localPath: "/data/Sales/9/Editing/e.docx", srcCollection: "sales", srcRef: "9" }),
    ]);
    shell.openInEditor(`${EDIT}/a.docx`);
    await files.startLockWatchers();
    expect(files.isLocked("a")).toBe(true);
    expect(shell.openWatches().map((w) => [w.folder, w.channel > 0])).toEqual([[EDIT, true]]);
    expect(shell.callsOf("plugin:fs|watch")[0].options).toEqual({ recursive: false, delayMs: 500 });
  });

  it("shares one watch per folder and ends it with the folder's last record", async () => {
    const { files, shell } = ctx;
    await seed(ctx, [doc("a.pdf", { id: "a", mimetype: PDF }), doc("b.pdf", { id: "b", mimetype: PDF })]);
    await files.startLockWatchers();
    expect(shell.openWatches()).toHaveLength(1);
    await run(files.sendBack("a"));
    expect(shell.openWatches()).toHaveLength(1);
    await run(files.sendBack("b"));
    expect(shell.openWatches()).toHaveLength(0);
  });

  it("drops a pending record whose file was deleted by hand, without a notice", async () => {
    const { files, shell, notices } = ctx;
    await seed(ctx, [doc("a.pdf", { id: "a", mimetype: PDF, status: "pending-cleanup" })]);
    shell.held.add(`${EDIT}/a.pdf`);
    await files.startLockWatchers();
    shell.held.clear();
    shell.fsFiles.delete(`${EDIT}/a.pdf`);
    shell.fireWatch(EDIT, [`${EDIT}/a.pdf`]);
    await vi.advanceTimersByTimeAsync(0);
    expect(files.files).toEqual([]);
    expect(shell.messages("info")).toContain("Pending cleanup resolved: a.pdf");
    expect(notices.seen).toEqual([]);
    expect(shell.openWatches()).toHaveLength(0);
  });

  it("cleans a record up once when an event and a poll tick meet", async () => {
    const { files, shell, notices } = ctx;
    await seed(ctx, [agreedToDiscard(ctx, doc("a.docx", { id: "a" }))]);
    shell.openInEditor(`${EDIT}/a.docx`);
    await files.startLockWatchers();
    // The file is gone as soon as the removal starts, but the call returns late.
    const rm = shell.handlers["plugin:fs|remove"];
    shell.handlers["plugin:fs|remove"] = async (a) => {
      const r = rm(a);
      await new Promise((res) => setTimeout(res, 50));
      return r;
    };
    shell.closeEditor(`${EDIT}/a.docx`);
    shell.fireWatch(EDIT, [`${EDIT}/~$a.docx`]);
    await vi.advanceTimersByTimeAsync(10);
    shell.fireWatch(EDIT, [`${EDIT}/~$a.docx`, `${EDIT}/a.docx`]);
    await vi.advanceTimersByTimeAsync(3100);
    expect(files.files).toEqual([]);
    expect(notices.seen).toEqual([{ kind: "success", text: "a.docx cleaned up" }]);
  });

  it("logs a watch that cannot be started and goes on", async () => {
    const { files, shell } = ctx;
    await seed(ctx, [doc("a.docx", { id: "a" })]);
    shell.fail.set("plugin:fs|watch", "watch: forbidden path");
    await files.startLockWatchers();
    expect(shell.messages("warn")).toEqual([`Failed to start watcher for ${EDIT}: watch: forbidden path`]);
  });

  it("logs a failure inside an event's handling", async () => {
    const { files, shell } = ctx;
    await seed(ctx, [doc("a.pdf", { id: "a", mimetype: PDF, status: "pending-cleanup" })]);
    await files.startLockWatchers();
    shell.fsFiles.delete(`${EDIT}/a.pdf`);
    // A failed save no longer fails the handling (it is tried again); a failed log line does.
    const log = shell.handlers["plugin:log|log"];
    shell.on("plugin:log|log", (a) => {
      if (String(a.message).startsWith("Pending cleanup resolved")) throw "disk full";
      return log(a);
    });
    shell.fireWatch(EDIT, [`${EDIT}/a.pdf`]);
    await vi.advanceTimersByTimeAsync(0);
    expect(shell.messages("warn")).toContain("Watch event handler error: disk full");
  });
});

describe("reconcileStoreWithDisk", () => {
  it("revives interrupted records that are on disk, keeps failed downloads, drops waiting copies, and keeps checkouts whose file went", async () => {
    const { files, shell } = ctx;
    shell.addFile(`${EDIT}/up.docx`);
    await seed(
      ctx,
      [
        doc("up.docx", { id: "up", status: "uploading", error: "old", failedOp: "upload" }),
        record({ id: "nolocal", status: "error", failedOp: "download", localPath: "" }),
        doc("gone.docx", { id: "gone" }),
        doc("dl.docx", { id: "dl", status: "downloading" }),
        agreedToDiscard(ctx, doc("pend.pdf", { id: "pend", mimetype: PDF })),
        doc("odd.docx", { id: "odd", status: "weird" as never }),
      ],
      false,
    );
    const removed = await files.reconcileStoreWithDisk();
    expect(removed).toBe(1);
    // A failed download stays for Retry or Discard, which unlocks it on the service.
    expect(files.files.map((f) => [f.id, f.status])).toEqual([
      ["up", "ready"],
      ["nolocal", "error"],
      ["gone", "missing"],
      ["dl", "missing"],
      ["odd", "weird"],
    ]);
    expect(files.files[0].error).toBeUndefined();
    expect(files.files[0].failedOp).toBe("upload");
    // The user's edits may be wherever the file went: the record says where it was, and Discard unlocks it.
    expect(files.files[2].failedOp).toBeUndefined();
    expect(files.files[2]).toMatchObject({
      error: `The local copy was not found at ${EDIT}/gone.docx. If it was moved, put it back and Sync; Discard unlocks it on the service.`,
    });
    expect(shell.has(`${EDIT}/pend.pdf`)).toBe(false);
    expect(shell.storedFiles()!.map((f) => f.id)).toEqual(["up", "nolocal", "gone", "dl", "odd"]);
    expect(shell.messages("info")).toEqual(["Reconciliation removed 1 stale file(s)"]);

    // Put back, it is a checkout again.
    shell.addFile(`${EDIT}/gone.docx`);
    expect(await files.reconcileStoreWithDisk()).toBe(0);
    expect(files.files[2]).toMatchObject({ id: "gone", status: "ready" });
    expect(files.files[2].error).toBeUndefined();
  });

  it("changes nothing about a record whose file cannot be tested", async () => {
    const { files, shell } = ctx;
    await seed(ctx, [doc("kept.docx", { id: "kept", status: "uploading" }), doc("w.docx", { id: "w", status: "pending-cleanup", discarded: true })]);
    const stat = shell.handlers["plugin:fs|stat"];
    shell.on("plugin:fs|stat", (a) => {
      if (a.path.startsWith(EDIT)) throw `stat ${a.path}: Permission denied (os error 13)`;
      return stat(a);
    });
    expect(await files.reconcileStoreWithDisk()).toBe(0);
    expect(files.files.map((f) => [f.id, f.status])).toEqual([["kept", "uploading"], ["w", "pending-cleanup"]]);
    expect(shell.has(`${EDIT}/w.docx`)).toBe(true);
  });

  it.each([
    ["missing", (shell: ReturnType<typeof setup>["shell"]) => shell.fsDirs.delete("/data")],
    ["not testable", (shell: ReturnType<typeof setup>["shell"]) => shell.fail.set("plugin:fs|exists", "exists /data: Transport endpoint is not connected")],
  ])("changes nothing and logs one warning when the data folder is %s", async (_, breakIt) => {
    const { files, shell } = ctx;
    await seed(ctx, [doc("a.docx", { id: "a" }), doc("b.docx", { id: "b", status: "uploading" }), record({ id: "p", localPath: "", status: "error" })], false);
    breakIt(shell);
    expect(await files.reconcileStoreWithDisk()).toBe(0);
    expect(files.files.map((f) => [f.id, f.status])).toEqual([["a", "ready"], ["b", "uploading"], ["p", "error"]]);
    expect(shell.saves).toBe(0);
    expect(shell.messages("warn")).toEqual(["Reconciliation skipped: the data folder /data cannot be reached"]);
  });

  it("leaves alone the records an operation of this run is working on", async () => {
    const { files, shell } = ctx;
    let release!: () => void;
    shell.handlers.download_file = ({ destDir }) =>
      new Promise((r) => {
        release = () => {
          shell.addFile(`${destDir}/a.pdf`);
          r({ localPath: `${destDir}/a.pdf`, filename: "a.pdf", mimetype: PDF, size: 1 });
        };
      });
    await seed(ctx, [doc("up.docx", { id: "up", status: "uploading" })]);
    expect(await files.reconcileStoreWithDisk()).toBe(0);
    expect(files.files[0].status).toBe("ready");
    // "Sync with filesystem" while a download runs and a send back is held.
    const download = files.handleEditRequest({ host: files.files[0].srcHost, coll: "jobs", ref: "1234", id: "77", mode: "attachment" });
    await vi.advanceTimersByTimeAsync(10);
    shell.handlers.upload_file = () => new Promise(() => {});
    void files.sendBack("up");
    await vi.advanceTimersByTimeAsync(10);
    expect(files.files.map((f) => f.status)).toEqual(["uploading", "downloading"]);
    expect(await files.reconcileStoreWithDisk()).toBe(0);
    expect(files.files.map((f) => f.status)).toEqual(["uploading", "downloading"]);
    release();
    await run(download);
    expect(files.files.find((f) => f.attachmentId === "77")!.localPath).toBe(`${EDIT}/a.pdf`);
  });

  it("saves nothing when nothing is removed", async () => {
    const { files, shell } = ctx;
    await seed(ctx, [doc("a.docx", { status: "opening" })]);
    expect(await files.reconcileStoreWithDisk()).toBe(0);
    expect(shell.saves).toBe(0);
    expect(files.files[0].status).toBe("ready");
  });
});

describe("no record is forgotten", () => {
  const refused = "rename /app/files.json.tmp: Permission denied (os error 13)";
  /** Every save of files.json after the first `okSaves` fails while `broken` holds. */
  const breakSaves = (okSaves: number) => {
    const state = { broken: true };
    const save = ctx.shell.handlers["plugin:store|save"];
    let n = 0;
    ctx.shell.on("plugin:store|save", (a) => {
      if (++n > okSaves && state.broken) throw refused;
      return save(a);
    });
    return state;
  };

  it("keeps a checkout whose save failed after its download, tries again and shows the failure until a save succeeds", async () => {
    const { files, shell, notices } = ctx;
    const saves = breakSaves(1);
    await run(files.handleEditRequest({ id: "501", host: liveApiHost, coll: "jobs", ref: "1234", mode: "attachment" }));
    expect(files.files.map((f) => [f.status, f.localPath, f.failedOp])).toEqual([["ready", `${EDIT}/501.pdf`, undefined]]);
    expect(files.saveFailure).toBe(refused);
    expect(shell.storedFiles()!.map((f) => f.localPath)).toEqual([""]);
    expect(shell.messages("warn")).toEqual([`Could not save files.json: ${refused}; trying again at the next change and every 10 s`]);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(files.saveFailure).toBe(refused);
    saves.broken = false;
    await vi.advanceTimersByTimeAsync(10_000);
    expect(files.saveFailure).toBeNull();
    expect(shell.storedFiles()!.map((f) => [f.status, f.localPath])).toEqual([["ready", `${EDIT}/501.pdf`]]);
    expect(notices.seen).toContainEqual({ kind: "success", text: "The list of checked-out files was saved again." });
    // Saved once it worked: the timer is gone.
    const count = shell.callsOf("plugin:store|save").length;
    await vi.advanceTimersByTimeAsync(30_000);
    expect(shell.callsOf("plugin:store|save")).toHaveLength(count);
  });

  it("saves a send back that the last run left interrupted once it is ready again", async () => {
    const { files, shell } = ctx;
    await seed(ctx, [doc("a.docx", { id: "a", status: "uploading" })]);
    expect(await files.reconcileStoreWithDisk()).toBe(0);
    expect(shell.storedFiles()!.map((f) => f.status)).toEqual(["ready"]);
  });

  it("ends a send back and a discard whose saves fail, leaving no row in a transient state", async () => {
    const { files, shell, service } = ctx;
    await seed(ctx, [doc("a.pdf", { id: "a", attachmentId: "1", mimetype: PDF }), doc("b.pdf", { id: "b", attachmentId: "2", mimetype: PDF })]);
    breakSaves(0);
    shell.saveEdit(`${EDIT}/a.pdf`);
    await run(files.sendBack("a"));
    await run(files.discard("b"));
    expect(service.uploads.get("1")).toEqual(["edited"]);
    expect(files.files).toEqual([]);
    expect(files.saveFailure).toBe(refused);
  });

  const began = () => new Date(Date.now() - 60_000).toISOString();
  const placeholder = (over: Partial<CheckedOutFile>) =>
    record({ localPath: "", mimetype: "", status: "downloading", checkedOutAt: began(), ...over });

  it("at start takes back the file its download wrote, and keeps unavailable attachments while their record is checked out", async () => {
    const { files, shell, notices } = ctx;
    const unavailable = (over: Partial<CheckedOutFile>) =>
      record({ isPrimary: false, attachmentId: "", localPath: "", status: "error", error: "Not available on the server", ...over });
    await seed(
      ctx,
      [placeholder({ id: "p", attachmentId: "501", filename: "Report.docx" }), unavailable({ id: "u", filename: "plans/site.pdf" }), unavailable({ id: "v", srcRef: "99" })],
      false,
    );
    // A document of the user's beside it, written as fresh: never taken for the download.
    shell.addFile(`${EDIT}/notes.txt`);
    shell.addFile(`${EDIT}/Report.docx`);
    expect(await files.reconcileStoreWithDisk()).toBe(1);
    expect(files.files.map((f) => [f.id, f.status, f.localPath, f.mimetype])).toEqual([
      ["p", "ready", `${EDIT}/Report.docx`, "application/octet-stream"],
      ["u", "error", "", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"],
    ]);
    expect(shell.storedFiles()!.map((f) => f.id)).toEqual(["p", "u"]);
    expect(notices.seen.map((n) => n.text)).toContain('"Report.docx" was downloaded, but its checkout was not saved; it is listed again.');
    expect(notices.seen.map((n) => n.text)).toContain(
      `1 document(s) in the data folder belong to no checked-out file and were left where they are: ${EDIT}/notes.txt`,
    );
    // Across another start, the unavailable attachment is still listed.
    expect(await files.reconcileStoreWithDisk()).toBe(0);
    expect(files.files.map((f) => f.id)).toEqual(["p", "u"]);
  });

  it.each<[string, string, (shell: ReturnType<typeof setup>["shell"]) => void]>([
    ["a Save As of another document beside it", "B.docx", (shell) => shell.addFile(`${EDIT}/A.odt`)],
    ["the only fresh file, under another name", "B.docx", (shell) => shell.addFile(`${EDIT}/notes.txt`)],
    ["two fresh files, neither of its name", "B.docx", (shell) => (shell.addFile(`${EDIT}/x.pdf`), shell.addFile(`${EDIT}/y.pdf`))],
    ["a file of its name from before the checkout", "B.docx", (shell) => {
      shell.addFile(`${EDIT}/B.docx`);
      shell.mtimes.set(`${EDIT}/B.docx`, Date.now() - 3_600_000);
    }],
    ["one fresh file, and a link that named none", "", (shell) => shell.addFile(`${EDIT}/B.docx`)],
  ])("takes no file for an interrupted download from %s: it becomes a failed download, the file is reported", async (_, name, put) => {
    const { files, shell, notices } = ctx;
    await seed(ctx, [placeholder({ id: "b", attachmentId: "502", filename: name })], false);
    put(shell);
    const before = [...shell.fsFiles.keys()];
    expect(await files.reconcileStoreWithDisk()).toBe(0);
    expect(files.files).toMatchObject([{ id: "b", status: "error", failedOp: "download", localPath: "" }]);
    expect(shell.storedFiles()![0]).toMatchObject({ status: "error", failedOp: "download" });
    expect([...shell.fsFiles.keys()]).toEqual(before);
    const texts = notices.seen.map((n) => n.text);
    expect(texts).toContain(
      `1 checkout(s) were interrupted before their download was recorded ("${name || "502"}"). Use Retry to download again, or Discard to unlock on the service.`,
    );
    expect(texts.some((t) => t.includes("belong to no checked-out file"))).toBe(true);
    // Discard ends it and unlocks it; nothing on disk is touched.
    await run(files.discard("b", await files.copiesNow(["b"])));
    expect(files.files).toEqual([]);
    expect(shell.callsOf("test:unlock")).toHaveLength(1);
    expect([...shell.fsFiles.keys()]).toEqual(before);
  });

  it("retries an interrupted download as a new download into a free name", async () => {
    const { files, shell, service } = ctx;
    service.docs.set("502", ["B.docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"]);
    await seed(ctx, [placeholder({ id: "b", attachmentId: "502", filename: "B.docx" })], false);
    shell.addFile(`${EDIT}/B.docx`, "the user's own");
    shell.mtimes.set(`${EDIT}/B.docx`, Date.now() - 3_600_000);
    await files.reconcileStoreWithDisk();
    await run(files.retry("b"));
    expect(files.files).toMatchObject([{ status: "ready", localPath: `${EDIT}/B (1).docx`, attachmentId: "502" }]);
    expect(shell.fsFiles.get(`${EDIT}/B.docx`)).toBe("the user's own");
  });
});

describe("cleanupOldFiles", () => {
  it("removes what is older than the threshold after its unlock, and keeps what the editor holds", async () => {
    const { files, shell } = ctx;
    shell.addDir("/data/Sales/7/Editing");
    const unchanged = { downloadedMtime: Date.now() };
    await seed(ctx, [
      doc("old.docx", { id: "old", attachmentId: "1", checkedOutAt: daysAgo(6), ...unchanged }),
      doc("held.docx", { id: "held", attachmentId: "2", checkedOutAt: daysAgo(6), ...unchanged }),
      doc("new.docx", { id: "new", attachmentId: "3", checkedOutAt: daysAgo(4) }),
      doc("edge.docx", { id: "edge", attachmentId: "4", checkedOutAt: daysAgo(5) }),
      doc("bad.docx", { id: "bad", attachmentId: "5", checkedOutAt: "not a time" }),
      record({ id: "s7", srcCollection: "sales", srcRef: "7", localPath: "/data/Sales/7/Editing/x.pdf", mimetype: PDF, checkedOutAt: daysAgo(30), ...unchanged }),
    ]);
    shell.openInEditor(`${EDIT}/held.docx`);
    await run(files.cleanupOldFiles(5));
    // The document the editor holds is left entirely alone: not unlocked, not changed.
    expect(shell.callsOf("test:unlock").map((a) => a.id)).toEqual(["1", expect.stringMatching(/^att-/)]);
    expect(files.files.map((f) => [f.id, f.status])).toEqual([
      ["held", "ready"],
      ["new", "ready"],
      ["edge", "ready"],
      ["bad", "ready"],
    ]);
    expect(shell.messages("info")).toEqual(["Cleaning up 2 stale file(s)"]);
    expect(shell.has("/data/Sales")).toBe(false);
    expect(shell.storedFiles()).toHaveLength(4);
    expect(ctx.notices.seen).toEqual([]);
  });

  it("never unlocks or deletes a file that may hold unsent edits, and says how many it kept", async () => {
    const { files, shell, notices } = ctx;
    const at = Date.now();
    await seed(ctx, [
      doc("edited.docx", { id: "edited", attachmentId: "1", checkedOutAt: daysAgo(6), downloadedMtime: at }),
      doc("failed.docx", { id: "failed", attachmentId: "2", checkedOutAt: daysAgo(6), downloadedMtime: at, status: "error", failedOp: "upload" }),
      doc("older.docx", { id: "older", attachmentId: "3", checkedOutAt: daysAgo(6) }),
      doc("resent.docx", { id: "resent", attachmentId: "4", checkedOutAt: daysAgo(6), downloadedMtime: at - 10, sentMtime: at - 5, status: "pending-cleanup" }),
      doc("same.docx", { id: "same", attachmentId: "5", checkedOutAt: daysAgo(6), downloadedMtime: at }),
      agreedToDiscard(ctx, doc("dropped.docx", { id: "dropped", attachmentId: "6", checkedOutAt: daysAgo(6) })),
    ]);
    await vi.advanceTimersByTimeAsync(1000);
    shell.saveEdit(`${EDIT}/edited.docx`);
    await run(files.cleanupOldFiles(5));
    expect(files.files.map((f) => f.id)).toEqual(["edited", "failed", "older", "resent"]);
    expect(shell.callsOf("test:unlock").map((a) => a.id)).toEqual(["5", "6"]);
    for (const name of ["edited", "failed", "older", "resent"]) expect(shell.has(`${EDIT}/${name}.docx`)).toBe(true);
    const text = "4 old checked-out file(s) were kept: they may hold changes that were not sent back.";
    expect(notices.seen).toEqual([{ kind: "warning", text }]);
    expect(shell.messages("info")).toEqual(["Cleaning up 2 stale file(s)"]);
  });

  it("does nothing and logs nothing when nothing is stale", async () => {
    const { files, shell } = ctx;
    await seed(ctx, [doc("a.docx", { checkedOutAt: daysAgo(1) })]);
    await run(files.cleanupOldFiles(5));
    expect(shell.logs).toEqual([]);
    expect(shell.saves).toBe(0);
  });

  it("ignores a failed unlock", async () => {
    const { files, service } = ctx;
    await seed(ctx, [doc("a.pdf", { attachmentId: "9", mimetype: PDF, checkedOutAt: daysAgo(9), downloadedMtime: Date.now() })]);
    service.unlockFails.set("9", "UNLOCK_FAILED::no");
    await run(files.cleanupOldFiles(5));
    expect(files.files).toEqual([]);
  });
});

describe("what an old checkout, an absent data folder and a stray document keep", () => {
  const OCTET = "application/octet-stream";

  it("leaves an old copy that a link of this run re-opened alone, even once its editor has closed it", async () => {
    const { files, shell } = ctx;
    await seed(ctx, [doc("a.docx", { id: "a", attachmentId: "501", checkedOutAt: daysAgo(9), downloadedMtime: Date.now() })]);
    // The cold start: the link is handled before the age clean-up runs.
    await run(files.handleEditRequest({ host: liveApiHost, coll: "jobs", ref: "1234", id: "501", mode: "attachment" }));
    shell.closeEditor(`${EDIT}/a.docx`);
    await run(files.cleanupOldFiles(5));
    expect(shell.callsOf("test:unlock")).toEqual([]);
    expect(files.files.map((f) => [f.id, f.status])).toEqual([["a", "ready"]]);
    expect(shell.has(`${EDIT}/a.docx`)).toBe(true);
  });

  it.each([
    ["its time cannot be read", (shell: ReturnType<typeof setup>["shell"]) => {
      const stat = shell.handlers["plugin:fs|stat"];
      shell.on("plugin:fs|stat", (a) => {
        if (a.path.endsWith("a.pdf")) throw `stat ${a.path}: Permission denied (os error 13)`;
        return stat(a);
      });
    }],
    // A clock set back after the download: the later save has an earlier time.
    ["its time is earlier than the download's", (shell: ReturnType<typeof setup>["shell"]) => {
      vi.setSystemTime(Date.now() - 60_000);
      shell.saveEdit(`${EDIT}/a.pdf`);
    }],
  ])("keeps an old copy, unlocked on the service, when %s", async (_, breakIt) => {
    const { files, shell } = ctx;
    await seed(ctx, [doc("a.pdf", { id: "a", mimetype: PDF, checkedOutAt: daysAgo(9), downloadedMtime: Date.now() })]);
    breakIt(shell);
    await run(files.cleanupOldFiles(5));
    expect(shell.callsOf("test:unlock")).toEqual([]);
    expect(files.files.map((f) => f.id)).toEqual(["a"]);
    expect(shell.has(`${EDIT}/a.pdf`)).toBe(true);
  });

  it("tells the user when the data folder is absent, keeps every record and judges nothing until it is back", async () => {
    const { files, shell, notices } = ctx;
    await seed(ctx, [
      doc("a.docx", { id: "a", checkedOutAt: daysAgo(9), downloadedMtime: Date.now() }),
      doc("b.docx", { id: "b", status: "uploading" }),
    ]);
    const disk = new Map(shell.fsFiles);
    shell.fsFiles.clear();
    shell.fsDirs.clear();
    expect(await files.reconcileStoreWithDisk()).toBe(0);
    await run(files.cleanupOldFiles(5));
    expect(files.files.map((f) => [f.id, f.status])).toEqual([["a", "ready"], ["b", "uploading"]]);
    expect(shell.callsOf("test:unlock")).toEqual([]);
    expect(shell.saves).toBe(0);
    expect(notices.seen).toEqual([
      {
        kind: "error",
        text: "The data folder /data cannot be reached. Your checked-out files are kept; connect the drive or folder, then use Sync.",
      },
    ]);
    // The volume is back: Sync reconciles as at any start.
    for (const [p, t] of disk) shell.addFile(p, t);
    expect(await files.reconcileStoreWithDisk()).toBe(0);
    expect(files.files.map((f) => [f.id, f.status])).toEqual([["a", "ready"], ["b", "ready"]]);
  });

  it("shows the documents in the record folders that no record names once, and deletes none", async () => {
    const { files, shell, notices } = ctx;
    await seed(ctx, [doc("a.docx", { id: "a" })]);
    shell.addFile(`${EDIT}/lost.docx`);
    shell.addFile("/data/Staging/Sales/9/Editing/other.pdf");
    shell.addFile(`${EDIT}/~$a.docx`);
    shell.addFile("/data/Valuations/1234/Attachments/x.jpg");
    await files.reconcileStoreWithDisk();
    const text = `2 document(s) in the data folder belong to no checked-out file and were left where they are: ${EDIT}/lost.docx, /data/Staging/Sales/9/Editing/other.pdf`;
    expect(notices.seen).toEqual([{ kind: "warning", text }]);
    await files.reconcileStoreWithDisk();
    expect(notices.seen).toHaveLength(1);
    expect(shell.has(`${EDIT}/lost.docx`)).toBe(true);
    expect(shell.has("/data/Staging/Sales/9/Editing/other.pdf")).toBe(true);
  });

  it("sees the lock of a document whatever type the service gave it", async () => {
    const { files, shell } = ctx;
    await seed(ctx, [doc("a.docx", { id: "a", mimetype: OCTET })]);
    shell.openInEditor(`${EDIT}/a.docx`);
    await files.startLockWatchers();
    expect(files.isLocked("a")).toBe(true);
  });
});

describe("clearAllLocalFiles", () => {
  it("empties the list at once, removes the program's folders it can, warns of the rest, and leaves nothing for reconciliation", async () => {
    const { files, shell, notices } = ctx;
    shell.addFile("/data/notes.txt");
    shell.addFile("/data/Staging/Sales/1/Editing/s.pdf");
    shell.addFile("/data/Inspections/9/Editing/i.pdf");
    shell.addFile("/data/Mine/letter.odt");
    shell.addDir("/data/Other");
    await seed(ctx, [
      doc("open.docx", { id: "o", attachmentId: "1" }),
      doc("b.pdf", { id: "b", attachmentId: "2", mimetype: PDF }),
      record({ id: "i", attachmentId: "3", srcCollection: "inspections", srcRef: "9", localPath: "/data/Inspections/9/Editing/i.pdf" }),
    ]);
    await files.startLockWatchers();
    shell.openInEditor(`${EDIT}/open.docx`);
    // The document the editor holds stays, with its record, its checkout and its watch.
    expect(await run(files.clearAllLocalFiles())).toEqual(["open.docx"]);
    expect(notices.seen).toEqual([
      { kind: "warning", text: '1 file(s) were kept ("open.docx"): they are open in an editor or could not be deleted. Close them, then clear again.' },
    ]);
    expect(shell.has(`${EDIT}/open.docx`)).toBe(true);
    expect(shell.has(`${EDIT}/b.pdf`)).toBe(false);
    expect(shell.has("/data/Inspections")).toBe(false);
    expect(shell.fsFiles.get("/data/Mine/letter.odt")).toBe("content");
    expect(shell.has("/data/Other")).toBe(true);
    expect(files.files.map((f) => f.id)).toEqual(["o"]);
    expect(shell.storedFiles()!.map((f) => f.id)).toEqual(["o"]);
    expect(shell.openWatches().map((w) => w.folder)).toEqual([EDIT]);
    expect(shell.callsOf("test:unlock").map((a) => a.id)).toEqual(["2", "3"]);
    expect(shell.messages("warn")).toEqual([]);
    // No record names the file under Staging: it stays, and so does its folder.
    expect(shell.has("/data/Staging/Sales/1/Editing/s.pdf")).toBe(true);
    expect(shell.has("/data/notes.txt")).toBe(true);
    expect(shell.messages("info")).toEqual([
      'Cleared 2 checked-out file(s) and download(s); kept 1 ("open.docx"): open in an editor or could not be deleted',
    ]);
    expect(await files.reconcileStoreWithDisk()).toBe(0);
  });

  it("deletes only the files records name, one at a time, and never a lock file, a stranger's file or a folder a link named", async () => {
    const { files, shell, notices } = ctx;
    const TAX = "/data/Taxes";
    // The user's own folder, which a link with coll=taxes names.
    shell.addFile(`${TAX}/2025/return.pdf`);
    shell.addFile(`${TAX}/1/Editing/mine.odt`);
    shell.addFile(`${EDIT}/.~lock.open.docx#`);
    shell.addFile(`${EDIT}/~$old.docx`);
    await seed(ctx, [
      doc("open.docx", { id: "o" }),
      record({ id: "t", srcCollection: "taxes", srcRef: "1", localPath: `${TAX}/1/Editing/t.pdf`, mimetype: PDF }),
      record({ id: "s", isPrimary: false, attachmentId: "", localPath: "/data/Valuations/1234/Attachments/plans/a.pdf", filename: "plans/a.pdf" }),
      record({ id: "x", isPrimary: false, attachmentId: "", localPath: `${EDIT}/../Attachments/../../x.pdf`, filename: "x.pdf" }),
      record({ id: "u", isPrimary: false, attachmentId: "9", localPath: "", status: "error", error: "Not available" }),
      record({ id: "st", srcHost: stagingApiHost, srcCollection: "quotes", srcRef: "5", localPath: "/data/Staging/Quotes/5/Editing/q.pdf" }),
    ]);
    shell.held.add(`${EDIT}/open.docx`);
    expect(await run(files.clearAllLocalFiles())).toEqual(["open.docx"]);
    // The editor's lock file stays beside the kept document, which still reads as open.
    expect(shell.has(`${EDIT}/.~lock.open.docx#`)).toBe(true);
    expect(shell.has(`${EDIT}/~$old.docx`)).toBe(true);
    expect(shell.has(`${EDIT}/open.docx`)).toBe(true);
    expect(files.isLocked("o")).toBe(true);
    expect(shell.has(`${TAX}/1/Editing/t.pdf`)).toBe(false);
    expect(shell.fsFiles.get(`${TAX}/2025/return.pdf`)).toBe("content");
    expect(shell.fsFiles.get(`${TAX}/1/Editing/mine.odt`)).toBe("content");
    expect(shell.has("/data/Valuations/1234/Attachments")).toBe(false);
    // Emptied, the environment folder goes too.
    expect(shell.has("/data/Staging")).toBe(false);
    // A record that names a file outside its folder ends; nothing is deleted there.
    expect(files.files.map((f) => f.id)).toEqual(["o"]);
    expect(shell.callsOf("plugin:fs|stat").map((a) => a.path)).not.toContain(`${EDIT}/../Attachments/../../x.pdf`);
    const removes = shell.callsOf("plugin:fs|remove");
    expect(removes.filter((a) => a.options?.recursive)).toEqual([]);
    expect(removes.map((a) => a.path).filter((p) => !shell.has(p) && p.endsWith(".pdf"))).toEqual([
      `${TAX}/1/Editing/t.pdf`,
      "/data/Valuations/1234/Attachments/plans/a.pdf",
      "/data/Staging/Quotes/5/Editing/q.pdf",
    ]);
    const stray = `1 document(s) in the data folder belong to no checked-out file and were left where they are: ${TAX}/1/Editing/mine.odt`;
    expect(notices.seen).toEqual([
      {
        kind: "warning",
        text: `1 record(s) named a file outside its record's folder and were ended; nothing was deleted there: ${EDIT}/../Attachments/../../x.pdf`,
      },
      { kind: "warning", text: stray },
      { kind: "warning", text: '1 file(s) were kept ("open.docx"): they are open in an editor or could not be deleted. Close them, then clear again.' },
    ]);
  });

  it("sends the related attachments of a record's last document through the guard as well", async () => {
    const { files, shell } = ctx;
    const ATT = "/data/Valuations/1234/Attachments";
    await seed(ctx, [
      doc("a.pdf", { id: "a", mimetype: PDF }),
      record({ id: "s", isPrimary: false, attachmentId: "", localPath: `${ATT}/site.jpg`, filename: "site.jpg" }),
      // A hand-edited record that names a file of the user's.
      record({ id: "t", isPrimary: false, attachmentId: "", localPath: "/data/Mine/letter.odt", filename: "letter.odt" }),
    ]);
    await run(files.sendBack("a"));
    expect(files.files).toEqual([]);
    expect(shell.has(`${ATT}/site.jpg`)).toBe(false);
    expect(shell.fsFiles.get("/data/Mine/letter.odt")).toBe("content");
  });

  it("keeps every record when the data folder cannot be reached", async () => {
    const { files, shell, notices } = ctx;
    await seed(ctx, [doc("a.docx", { id: "a", attachmentId: "1" })]);
    shell.fsDirs.delete("/data");
    shell.fsFiles.delete(`${EDIT}/a.docx`);
    for (const d of [...shell.fsDirs]) if (d.startsWith("/data/")) shell.fsDirs.delete(d);
    expect(await run(files.clearAllLocalFiles())).toEqual(["a.docx"]);
    expect(files.files.map((f) => f.id)).toEqual(["a"]);
    expect(shell.callsOf("test:unlock")).toEqual([]);
    expect(notices.seen).toEqual([
      { kind: "warning", text: "The data folder /data cannot be reached. Your checked-out files are kept; connect the drive or folder, then clear again." },
    ]);
  });

  it("counts for its question only the copies it will delete that hold unsent changes", async () => {
    const { files, shell } = ctx;
    const asDownloaded = { downloadedMtime: Date.now(), downloadedSize: "content".length };
    await seed(ctx, [
      doc("open.docx", { id: "o" }),
      doc("same.docx", { id: "s", ...asDownloaded }),
      doc("edited.docx", { id: "e" }),
      doc("failed.docx", { id: "f", status: "error", failedOp: "upload", ...asDownloaded }),
      record({ id: "out", localPath: "/elsewhere/Editing/z.docx" }),
    ]);
    // Kept by Clear, so not lost: the one an editor holds and the one outside its folder.
    shell.openInEditor(`${EDIT}/open.docx`);
    expect(await files.countUnsentChanges()).toBe(2);
  });

  it("warns when the data folder cannot be listed", async () => {
    const { files, shell, app } = ctx;
    app.localFileDir = "/nowhere";
    await run(files.clearAllLocalFiles());
    expect(shell.messages("warn")[0]).toMatch(/^Could not enumerate the data folder for cleanup: read_dir \/nowhere/);
  });
});

describe("folders", () => {
  it("opens the record's folder and its Attachments (made first when the record has none), and reveals a file", async () => {
    const { files, shell } = ctx;
    await seed(ctx, [doc("a.docx", { id: "a" })]);
    const g = files.editingGroups[0];
    expect(shell.has("/data/Valuations/1234/Attachments")).toBe(false);
    await files.openRecordFolder(g);
    await files.openAttachmentsFolder(g);
    expect(shell.has("/data/Valuations/1234/Attachments")).toBe(true);
    await files.openFileLocation("a");
    expect(shell.callsOf("open_data_path")).toEqual([{ path: "/data/Valuations/1234" }, { path: "/data/Valuations/1234/Attachments" }]);
    expect(shell.callsOf("reveal_data_path")).toEqual([{ path: `${EDIT}/a.docx` }]);
  });

  it("says in words why a folder did not open, without the command's name", async () => {
    const { files, shell, notices } = ctx;
    await seed(ctx, [doc("a.docx", { id: "a" })]);
    const g = files.editingGroups[0];
    const why = "no program is set to open folders; install a file manager";
    shell.on("open_data_path", (args) => {
      throw `open_path ${(args as { path: string }).path}: ${why}`;
    });
    await files.openAttachmentsFolder(g);
    await files.openRecordFolder(g);
    expect(notices.seen).toEqual([
      { kind: "error", text: `Could not open the folder /data/Valuations/1234/Attachments: ${why}` },
      { kind: "error", text: `Could not open the folder /data/Valuations/1234: ${why}` },
    ]);
  });
});
