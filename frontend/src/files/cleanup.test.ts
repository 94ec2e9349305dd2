import { describe, expect, it, vi } from "vitest";
import { liveApiHost } from "./testing/fakeCore";
import { PDF, record, run, seed, setup, setupEach } from "./testing/setup";
import type { CheckedOutFile } from "./types";

vi.mock("./coreDeps", () => import("./testing/fakeCore"));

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
    await seed(ctx, [doc("a.docx", { id: "a", status: "pending-cleanup" })]);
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
    shell.fail.set("plugin:store|save", "disk full");
    shell.fireWatch(EDIT, [`${EDIT}/a.pdf`]);
    await vi.advanceTimersByTimeAsync(0);
    expect(shell.messages("warn")).toContain("Watch event handler error: disk full");
  });
});

describe("reconcileStoreWithDisk", () => {
  it("revives interrupted records that are on disk and drops those without a file", async () => {
    const { files, shell } = ctx;
    shell.addFile(`${EDIT}/up.docx`);
    shell.addFile(`${EDIT}/pend.pdf`);
    await seed(
      ctx,
      [
        doc("up.docx", { id: "up", status: "uploading", error: "old", failedOp: "upload" }),
        record({ id: "nolocal", status: "error", failedOp: "download", localPath: "" }),
        doc("gone.docx", { id: "gone" }),
        doc("dl.docx", { id: "dl", status: "downloading" }),
        doc("pend.pdf", { id: "pend", status: "pending-cleanup", mimetype: PDF }),
        doc("odd.docx", { id: "odd", status: "weird" as never }),
      ],
      false,
    );
    const removed = await files.reconcileStoreWithDisk();
    expect(removed).toBe(4);
    expect(files.files.map((f) => [f.id, f.status])).toEqual([
      ["up", "ready"],
      ["odd", "weird"],
    ]);
    expect(files.files[0].error).toBeUndefined();
    expect(files.files[0].failedOp).toBe("upload");
    expect(shell.has(`${EDIT}/pend.pdf`)).toBe(false);
    expect(shell.storedFiles()!.map((f) => f.id)).toEqual(["up", "odd"]);
    expect(shell.messages("info")).toEqual(["Reconciliation removed 4 stale file(s)"]);
  });

  it("removes a record only on a definite 'does not exist'; a failed test keeps it", async () => {
    const { files, shell } = ctx;
    await seed(ctx, [doc("kept.docx", { id: "kept" }), doc("gone.docx", { id: "gone" })], false);
    shell.on("plugin:fs|exists", ({ path }) => {
      if (path.endsWith("kept.docx")) throw "exists: Input/output error (os error 5)";
      return shell.has(path);
    });
    expect(await files.reconcileStoreWithDisk()).toBe(1);
    expect(files.files.map((f) => f.id)).toEqual(["kept"]);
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
    expect(shell.callsOf("test:unlock").map((a) => a.id)).toEqual(["1", "2", expect.stringMatching(/^att-/)]);
    expect(files.files.map((f) => [f.id, f.status])).toEqual([
      ["held", "pending-cleanup"],
      ["new", "ready"],
      ["edge", "ready"],
      ["bad", "ready"],
    ]);
    expect(shell.messages("info")).toEqual(["Cleaning up 3 stale file(s)"]);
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
      doc("dropped.docx", { id: "dropped", attachmentId: "6", checkedOutAt: daysAgo(6), status: "pending-cleanup" }),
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
    expect(await run(files.clearAllLocalFiles())).toEqual(["Valuations"]);
    expect(notices.seen).toEqual([{ kind: "warning", text: "Checked-out files cleared, but these folders could not be removed: Valuations" }]);
    expect(shell.has("/data/Inspections")).toBe(false);
    expect(shell.fsFiles.get("/data/Mine/letter.odt")).toBe("content");
    expect(shell.has("/data/Other")).toBe(true);
    expect(files.files).toEqual([]);
    expect(shell.storedFiles()).toEqual([]);
    expect(shell.openWatches()).toEqual([]);
    expect(shell.callsOf("test:unlock")).toHaveLength(3);
    expect(shell.messages("warn")).toEqual([
      "Could not remove /data/Valuations: remove /data/Valuations: The process cannot access the file (os error 32)",
    ]);
    expect(shell.has("/data/Staging")).toBe(false);
    expect(shell.has("/data/notes.txt")).toBe(true);
    expect(shell.messages("info")).toEqual(["Cleared all checked-out files and local downloads"]);
    expect(await files.reconcileStoreWithDisk()).toBe(0);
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
});
