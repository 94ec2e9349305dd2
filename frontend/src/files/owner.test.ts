// One owner for a record at a time: a second actor that reaches a record an
// action holds leaves it alone, says so, or waits for it; and every status
// change goes through the one transition rule.
import { describe, expect, it, vi } from "vitest";
import { FILE_EVENTS, nextStatus, type FileEvent } from "./transitions";
import { PDF, WORD, agreedToDiscard, record, run, seed, setupEach, type setup } from "./testing/setup";
import type { CheckedOutFile, FileStatus } from "./types";

vi.mock("./coreDeps", () => import("./testing/fakeCore"));
vi.mock("../stores/app", () => import("./testing/fakeCore"));

const ctx = setupEach();
const JOB = "/data/Valuations/1234";
const EDIT = `${JOB}/Editing`;
const doc = (over: Partial<CheckedOutFile>) => record({ localPath: `${EDIT}/${over.filename ?? "a.docx"}`, ...over });
type Shell = ReturnType<typeof setup>["shell"];

/** Holds a host command until the test lets it go; answers what the command would have. */
function gate(shell: Shell, cmd: string) {
  const real = shell.handlers[cmd];
  let open!: () => void;
  const held = new Promise<void>((r) => (open = r));
  let reached = false;
  shell.on(cmd, async (a) => {
    reached = true;
    await held;
    return real(a);
  });
  return { open: () => open(), reached: () => reached };
}

const texts = () => ctx.notices.seen.map((n) => n.text);

/** An edited PDF whose Send back waits at its upload until the test lets it go. */
async function sendBackHeld(edit: string) {
  await seed(ctx, [doc({ id: "d", attachmentId: "7", mimetype: PDF, filename: "a.pdf" })]);
  ctx.shell.saveEdit(`${EDIT}/a.pdf`, edit);
  const upload = gate(ctx.shell, "upload_file");
  const sending = ctx.files.sendBack("d");
  await vi.waitFor(() => expect(upload.reached()).toBe(true));
  return { upload, sending };
}
const link = (over: Record<string, string> = {}) => ({ id: "7", host: "api.example.test", coll: "jobs", ref: "1234", mode: "attachment", name: "a.docx", ...over });

describe("the transition rule", () => {
  const S = (s: string) => s as FileStatus;
  // Rows: the status; columns: the events in FILE_EVENTS order; "." is a refusal.
  const statuses: FileStatus[] = ["downloading", "opening", "ready", "uploading", "discarding", "pending-cleanup", "error", "missing"];
  const expected: Record<FileStatus, Partial<Record<FileEvent, FileStatus>>> = {
    downloading: { downloaded: S("opening"), "download-failed": S("error"), adopted: S("ready"), "not-found": S("missing"), interrupted: S("ready") },
    opening: { opened: S("ready"), "not-found": S("missing"), interrupted: S("ready") },
    ready: { open: S("opening"), upload: S("uploading"), discard: S("discarding"), "not-found": S("missing") },
    uploading: {
      "upload-failed": S("error"),
      "upload-kept": S("ready"),
      "sent-waits": S("pending-cleanup"),
      "not-found": S("missing"),
      interrupted: S("ready"),
    },
    discarding: {
      "discard-failed": S("error"),
      "discard-kept": S("ready"),
      "discard-waits": S("pending-cleanup"),
      "not-found": S("missing"),
      interrupted: S("ready"),
    },
    "pending-cleanup": { "changed-while-waiting": S("ready") },
    error: { open: S("opening"), upload: S("uploading"), discard: S("discarding"), "not-found": S("missing") },
    missing: { discard: S("discarding"), found: S("ready") },
  };
  const pairs = statuses.flatMap((s) => FILE_EVENTS.map((e) => [s, e, expected[s][e] ?? null] as const));

  it.each(pairs)("%s + %s = %s", (status, event, next) => {
    expect(nextStatus(status, event)).toBe(next);
  });

  it("refuses every event for a status this program does not know", () => {
    for (const e of FILE_EVENTS) expect(nextStatus("weird", e)).toBeNull();
  });

  it("lets no event take a record from one action's status into another's", () => {
    const transient = new Set<string>(["downloading", "opening", "uploading", "discarding"]);
    for (const [status, , next] of pairs) if (next && transient.has(status) && transient.has(next)) expect([status, next]).toEqual(["downloading", "opening"]);
  });
});

describe("Clear and Reset leave a record an action holds", () => {
  it("keeps a copy whose upload was under way when the user answered, though the upload then fails", async () => {
    const { files, shell, service } = ctx;
    const { upload, sending } = await sendBackHeld("my edits");
    const seen = await files.copiesNow(["d"]);
    expect(await run(files.clearAllLocalFiles({ seen }))).toEqual(["a.pdf"]);
    service.uploadFails.set("7", "UPLOAD_FAILED::HTTP 500: down");
    upload.open();
    await run(sending);
    expect(shell.fsFiles.get(`${EDIT}/a.pdf`)).toBe("my edits");
    expect(files.files).toMatchObject([{ id: "d", status: "error", failedOp: "upload" }]);
    expect(shell.callsOf("test:unlock")).toEqual([]);
    expect(texts()).toContain(
      '1 file(s) were left alone ("a.pdf"): they were being downloaded, opened, sent back or discarded. Clear again once that has finished.',
    );
    expect(shell.messages("info")).toContain("Cleared 0 checked-out file(s) and download(s)");
    expect(shell.messages("info")).not.toContain("Cleared all checked-out files and local downloads");
  });

  it("lets a held upload that succeeds end as sent: no report of a change while it was sent", async () => {
    const { files, service } = ctx;
    const { upload, sending } = await sendBackHeld("my edits");
    await run(files.clearAllLocalFiles());
    upload.open();
    await run(sending);
    expect(service.uploads.get("7")).toEqual(["my edits"]);
    expect(files.files).toEqual([]);
    expect(texts()).toContain("File uploaded and unlocked");
    expect(texts().some((t) => t.includes("changed"))).toBe(false);
  });

  it("leaves a copy whose editor is still starting", async () => {
    const { files, shell, service } = ctx;
    service.editorLocks = false;
    await seed(ctx, [doc({ id: "d", filename: "a.docx", mimetype: WORD })]);
    const opening = files.openFile("d");
    await vi.advanceTimersByTimeAsync(500);
    expect(files.files[0].status).toBe("opening");
    expect(await run(files.clearAllLocalFiles(), 1000)).toEqual(["a.docx"]);
    expect(shell.has(`${EDIT}/a.docx`)).toBe(true);
    expect(files.files.map((f) => f.id)).toEqual(["d"]);
    await run(opening, 70_000);
    expect(files.files[0].status).toBe("ready");
  });

  it("clears only the records the question was asked about", async () => {
    const { files, shell } = ctx;
    await seed(ctx, [doc({ id: "asked", filename: "a.pdf", mimetype: PDF })]);
    const seen = await files.copiesNow(["asked"]);
    await run(files.handleEditRequest(link({ id: "8", name: "late.pdf" })));
    await run(files.clearAllLocalFiles({ seen }));
    expect(shell.has(`${EDIT}/a.pdf`)).toBe(false);
    expect(files.files.map((f) => f.attachmentId)).toEqual(["8"]);
    expect(shell.has(`${EDIT}/8.pdf`)).toBe(true);
    expect(texts()).toContain('1 file(s) checked out after you chose to clear were left alone ("8.pdf").');
  });
});

describe("a link for a document that an action holds", () => {
  it("waits for a Send back, never shows the copy opening, and checks the document out anew once it has gone", async () => {
    const { files, shell, service } = ctx;
    service.docs.set("7", ["a.pdf", PDF]);
    const { upload, sending } = await sendBackHeld("sent edits");
    const statuses: string[] = [];
    const linked = files.handleEditRequest(link({ name: "a.pdf" }));
    for (let i = 0; i < 10; i++) {
      await vi.advanceTimersByTimeAsync(100);
      statuses.push(files.files.find((f) => f.id === "d")!.status);
    }
    expect(new Set(statuses)).toEqual(new Set(["uploading"]));
    expect(shell.messages("info")).toContain("Edit request for 7 waits until the send of a.pdf has ended");
    upload.open();
    await run(Promise.all([sending, linked]));
    expect(service.uploads.get("7")).toEqual(["sent edits"]);
    expect(shell.callsOf("download_file")).toHaveLength(1);
    expect(files.files).toMatchObject([{ attachmentId: "7", status: "ready", localPath: `${EDIT}/a.pdf` }]);
    expect(shell.fsFiles.get(`${EDIT}/a.pdf`)).toBe("document");
  });

  it("opens the kept copy when the Send back ended with the record still checked out", async () => {
    const { files, shell, service } = ctx;
    const { upload, sending } = await sendBackHeld("sent edits");
    service.uploadFails.set("7", "UPLOAD_FAILED::HTTP 500: down");
    const linked = files.handleEditRequest(link({ name: "a.pdf" }));
    upload.open();
    await run(Promise.all([sending, linked]));
    expect(shell.callsOf("download_file")).toEqual([]);
    expect(shell.callsOf("open_data_path")).toEqual([{ path: `${EDIT}/a.pdf` }]);
    expect(shell.fsFiles.get(`${EDIT}/a.pdf`)).toBe("sent edits");
  });

  it("waits for a Discard's unlock and then checks the document out again; nobody is told to close the file", async () => {
    const { files, shell, service } = ctx;
    service.docs.set("7", ["a.pdf", PDF]);
    await seed(ctx, [doc({ id: "d", attachmentId: "7", filename: "a.pdf", mimetype: PDF })]);
    const unlock = gate(shell, "test:unlock");
    const discarding = files.discard("d", await files.copiesNow(["d"]));
    await vi.waitFor(() => expect(unlock.reached()).toBe(true));
    const linked = files.handleEditRequest(link({ name: "a.pdf" }));
    await vi.advanceTimersByTimeAsync(500);
    expect(files.files.map((f) => f.status)).toEqual(["discarding"]);
    unlock.open();
    await run(Promise.all([discarding, linked]));
    expect(files.files).toMatchObject([{ attachmentId: "7", status: "ready" }]);
    expect(shell.callsOf("download_file")).toHaveLength(1);
    expect(texts().some((t) => t.startsWith("Close the file first"))).toBe(false);
  });

  it("makes one checkout of two links for one document that arrive together", async () => {
    const { files, shell } = ctx;
    await run(Promise.all([files.handleEditRequest(link({ name: "a.pdf" })), files.handleEditRequest(link({ name: "a.pdf" }))]));
    expect(shell.callsOf("download_file")).toHaveLength(1);
    expect(files.files).toHaveLength(1);
  });

  it("is a duplicate while the same document is still being checked out or opened", async () => {
    const { files, shell } = ctx;
    const download = gate(shell, "download_file");
    const first = files.handleEditRequest(link({ name: "a.pdf" }));
    await vi.waitFor(() => expect(download.reached()).toBe(true));
    await run(files.handleEditRequest(link({ name: "a.pdf" })));
    download.open();
    await run(first);
    expect(shell.callsOf("download_file")).toHaveLength(1);
    expect(files.files).toHaveLength(1);
  });
});

describe("a discarded copy that waits for its editor", () => {
  /** Discards the document while an editor takes it during the unlock. */
  async function discardTakenDuringUnlock(all: boolean) {
    const { files, shell } = ctx;
    await seed(ctx, [doc({ id: "d", attachmentId: "7", filename: "Report.docx", mimetype: WORD })]);
    await files.startLockWatchers();
    const seen = await files.copiesNow(["d"]);
    const unlock = gate(shell, "test:unlock");
    const discarding = all ? files.discardGroup(files.fileGroups[0].key, seen) : files.discard("d", seen);
    await vi.waitFor(() => expect(unlock.reached()).toBe(true));
    shell.openInEditor(`${EDIT}/Report.docx`);
    unlock.open();
    await run(discarding);
    expect(files.files).toMatchObject([{ id: "d", status: "pending-cleanup", discarded: true }]);
    expect(shell.storedFiles()![0]).toMatchObject({ discardedSize: "content".length });
  }
  const closeEditor = async () => {
    ctx.shell.closeEditor(`${EDIT}/Report.docx`);
    ctx.shell.fireWatch(EDIT, [ctx.shell.lockPathOf(`${EDIT}/Report.docx`)]);
    await run(Promise.resolve(), 200);
  };

  it.each([
    ["Discard", false],
    ["Discard all", true],
  ])("after %s, keeps what was saved there: ready again, and the row says the lock was given up", async (_, all) => {
    const { files, shell } = ctx;
    await discardTakenDuringUnlock(all);
    expect(texts()).not.toContain("Close the file first, then try discarding again.");
    vi.setSystemTime(Date.now() + 2000);
    shell.saveEdit(`${EDIT}/Report.docx`, "NEW work");
    await closeEditor();
    await vi.advanceTimersByTimeAsync(6000);
    expect(shell.fsFiles.get(`${EDIT}/Report.docx`)).toBe("NEW work");
    expect(files.files).toMatchObject([{ id: "d", status: "ready", unlocked: true }]);
    expect(files.files[0].discarded).toBeUndefined();
    expect(texts()).toContain(
      '"Report.docx" changed after you chose to discard it and was kept. It was unlocked in TEZ: send it back to upload the changes.',
    );
    expect(texts()).not.toContain("Report.docx cleaned up");
  });

  it("deletes the copy the user gave up once the editor lets go of it unchanged", async () => {
    const { files, shell } = ctx;
    await discardTakenDuringUnlock(false);
    await closeEditor();
    expect(shell.has(`${EDIT}/Report.docx`)).toBe(false);
    expect(files.files).toEqual([]);
    expect(texts()).toContain("Report.docx cleaned up");
  });

  it("keeps a copy saved while the host deleted it, and never deletes it later", async () => {
    const { files, shell } = ctx;
    await seed(ctx, [doc({ id: "d", attachmentId: "7", filename: "a.pdf", mimetype: PDF })]);
    const seen = await files.copiesNow(["d"]);
    const remove = shell.handlers["plugin:fs|remove"];
    shell.on("plugin:fs|remove", (a) => {
      vi.setSystemTime(Date.now() + 1);
      shell.saveEdit(`${EDIT}/a.pdf`, "saved in between");
      return remove(a);
    });
    await run(files.discard("d", seen));
    expect(files.files).toMatchObject([{ id: "d", status: "ready", unlocked: true }]);
    shell.on("plugin:fs|remove", remove);
    await vi.advanceTimersByTimeAsync(10_000);
    await run(files.reconcileStoreWithDisk());
    expect(shell.fsFiles.get(`${EDIT}/a.pdf`)).toBe("saved in between");
    expect(files.files).toHaveLength(1);
  });

  it("of an older version, without the copy the user gave up, is kept and says so", async () => {
    const { files, shell } = ctx;
    await seed(ctx, [doc({ id: "d", attachmentId: "7", filename: "a.pdf", mimetype: PDF, status: "pending-cleanup", discarded: true })]);
    await files.startLockWatchers();
    await vi.advanceTimersByTimeAsync(3100);
    expect(shell.has(`${EDIT}/a.pdf`)).toBe(true);
    expect(files.files).toMatchObject([{ id: "d", status: "ready", unlocked: true }]);
    expect(texts()).toContain(
      '"a.pdf" was kept: it could not be told whether it changed after you chose to discard it. It was unlocked in TEZ: send it back to upload the changes.',
    );
  });

  it("counts as unsent changes in the Clear question once it changed", async () => {
    const { files, shell } = ctx;
    await seed(ctx, [agreedToDiscard(ctx, doc({ id: "d", filename: "a.pdf", mimetype: PDF }))]);
    expect(await files.countUnsentChanges()).toBe(0);
    vi.setSystemTime(Date.now() + 2000);
    shell.saveEdit(`${EDIT}/a.pdf`, "more");
    expect(await files.countUnsentChanges()).toBe(1);
  });
});

describe("records that name a file outside their folder", () => {
  it.each([
    ["an absolute path elsewhere", "/home/user/Documents/letter.txt"],
    ["a path that climbs out", `${EDIT}/../../../../home/user/Documents/letter.txt`],
  ])("Discard of %s ends the record and deletes nothing", async (_, path) => {
    const { files, shell } = ctx;
    shell.addFile("/home/user/Documents/letter.txt", "mine");
    await seed(ctx, [record({ id: "h", attachmentId: "7", filename: "letter.txt", localPath: path, mimetype: "text/plain" })], false);
    await run(files.discard("h", await files.copiesNow(["h"])));
    expect(files.files).toEqual([]);
    expect(shell.fsFiles.get("/home/user/Documents/letter.txt")).toBe("mine");
    expect(shell.callsOf("plugin:fs|remove")).toEqual([]);
    expect(texts()).toEqual([`"letter.txt" is not in its record's folder (${path}). Its record was ended; the file was left where it is.`]);
  });
});

describe("the row of an action that has begun", () => {
  it("shows Sending back… from the moment Send back holds the record, before its checks end", async () => {
    const { files, shell } = ctx;
    await seed(ctx, [doc({ id: "d", attachmentId: "7", filename: "a.pdf", mimetype: PDF })]);
    shell.saveEdit(`${EDIT}/a.pdf`, "edits");
    const lockTest = gate(shell, "is_office_locked");
    const sending = files.sendBack("d");
    await vi.waitFor(() => expect(lockTest.reached()).toBe(true));
    expect(files.files[0].status).toBe("ready");
    expect(files.editingGroups[0].otherEditing[0].status).toBe("uploading");
    lockTest.open();
    await run(sending);
    expect(files.files).toEqual([]);
  });
});
