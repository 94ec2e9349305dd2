import { describe, expect, it, vi } from "vitest";
import { liveApiHost, stagingApiHost } from "./testing/fakeCore";
import { PDF, WORD, agreedToDiscard, record, run, seed, setupEach, type setup } from "./testing/setup";
import type { CheckedOutFile } from "./types";

vi.mock("./coreDeps", () => import("./testing/fakeCore"));
vi.mock("../stores/app", () => import("./testing/fakeCore"));

const ctx = setupEach();

const JOB = "/data/Valuations/1234";
const doc = (over: Partial<CheckedOutFile>) =>
  record({ localPath: `${JOB}/Editing/${over.filename ?? "a.docx"}`, ...over });
const attachment = (name: string, over: Partial<CheckedOutFile> = {}) =>
  record({ isPrimary: false, attachmentId: "", mimetype: "", filename: name, localPath: `${JOB}/Attachments/${name}`, ...over });

describe("sendBack", () => {
  it("refuses a Word document that is still open, sending nothing; once closed it goes back and is removed", async () => {
    const { files, shell, service, notices } = ctx;
    await seed(ctx, [doc({ id: "d", attachmentId: "7", filename: "report.docx", mode: "report" }), attachment("x.jpg")]);
    await files.startLockWatchers();
    shell.openInEditor(`${JOB}/Editing/report.docx`);
    await run(files.sendBack("d"));
    expect(shell.names()).not.toContain("upload_file");
    expect(shell.names()).not.toContain("test:unlock");
    expect(files.files.map((f) => f.status)).toEqual(["ready", "ready"]);
    expect(notices.seen).toEqual([{ kind: "error", text: "Close the file first, then try sending back again." }]);

    shell.fsFiles.set(`${JOB}/Editing/report.docx`, "edited");
    shell.closeEditor(`${JOB}/Editing/report.docx`);
    await run(files.sendBack("d"));
    expect(shell.callsOf("upload_file")[0]).toMatchObject({
      authToken: "key-live",
      localPath: `${JOB}/Editing/report.docx`,
      filename: "report.docx",
      mimetype: WORD,
    });
    expect(service.uploads.get("7")).toEqual(["edited"]);
    expect(shell.callsOf("test:unlock")).toHaveLength(1);
    expect(files.files).toEqual([]);
    expect(shell.has(`${JOB}/Editing/report.docx`)).toBe(false);
    expect(notices.seen.at(-1)).toEqual({ kind: "success", text: "File uploaded and unlocked" });
  });

  it("removes a pending-cleanup Word document, its related attachments and folders once its editor lets go", async () => {
    const { files, shell, notices } = ctx;
    await seed(ctx, [agreedToDiscard(ctx, doc({ id: "d", filename: "report.docx", mode: "report" })), attachment("x.jpg")]);
    shell.openInEditor(`${JOB}/Editing/report.docx`);
    await files.startLockWatchers();
    shell.closeEditor(`${JOB}/Editing/report.docx`);
    shell.fireWatch(`${JOB}/Editing`, [shell.lockPathOf(`${JOB}/Editing/report.docx`)]);
    await run(Promise.resolve(), 200);
    expect(files.files).toEqual([]);
    expect(shell.has(`${JOB}/Editing/report.docx`)).toBe(false);
    expect(notices.seen.at(-1)).toEqual({ kind: "success", text: "report.docx cleaned up" });
    expect(shell.messages("info")).toContain("Auto-cleaned after lock release: report.docx");
    expect(shell.has(JOB)).toBe(false);
  });

  it("never deletes a sent-back copy edited afterwards: it turns back into a ready record", async () => {
    const { files, shell, notices } = ctx;
    await seed(ctx, [doc({ id: "p", attachmentId: "7", filename: "a.pdf", mimetype: PDF }), doc({ id: "w", attachmentId: "8", filename: "b.docx" })]);
    await files.startLockWatchers();
    // Held by a viewer, so both wait for their clean-up.
    shell.held.add(`${JOB}/Editing/a.pdf`);
    shell.held.add(`${JOB}/Editing/b.docx`);
    await run(files.sendBack("p"));
    await run(files.sendBack("w"));
    expect(files.files.map((f) => f.status)).toEqual(["pending-cleanup", "pending-cleanup"]);
    await vi.advanceTimersByTimeAsync(1000);
    shell.saveEdit(`${JOB}/Editing/a.pdf`);
    shell.held.delete(`${JOB}/Editing/a.pdf`);
    await vi.advanceTimersByTimeAsync(3000);
    expect(files.files.find((f) => f.id === "p")!.status).toBe("ready");
    expect(shell.fsFiles.get(`${JOB}/Editing/a.pdf`)).toBe("edited");
    expect(notices.seen.at(-1)).toEqual({
      kind: "warning",
      text: '"a.pdf" was changed after it was sent back and is kept. Send it back again to upload the changes.',
    });
    expect(shell.storedFiles()!.find((f) => f.id === "p").status).toBe("ready");

    // The editor opens the Word copy, saves and closes it: the lock's event finds it changed.
    shell.openInEditor(`${JOB}/Editing/b.docx`);
    shell.saveEdit(`${JOB}/Editing/b.docx`);
    shell.closeEditor(`${JOB}/Editing/b.docx`);
    shell.fireWatch(`${JOB}/Editing`, [shell.lockPathOf(`${JOB}/Editing/b.docx`)]);
    await vi.advanceTimersByTimeAsync(0);
    expect(files.files.map((f) => f.status)).toEqual(["ready", "ready"]);
    expect(shell.has(`${JOB}/Editing/b.docx`)).toBe(true);
    // Sent back again, the change reaches the service.
    await run(files.sendBack("p"));
    expect(ctx.service.uploads.get("7")).toEqual(["content", "edited"]);
  });

  it("keeps the file of a failed upload, sends no unlock, and leaves the record in error with failedOp upload", async () => {
    const { files, shell, service, notices } = ctx;
    await seed(ctx, [doc({ id: "d", attachmentId: "7", filename: "a.pdf", mimetype: PDF })]);
    shell.fsFiles.set(`${JOB}/Editing/a.pdf`, "my edits");
    service.uploadFails.set("7", "UPLOAD_FAILED::HTTP 500: disk full");
    await run(files.sendBack("d"));
    expect(shell.names()).not.toContain("test:unlock");
    expect(files.files[0]).toMatchObject({ status: "error", failedOp: "upload", error: "HTTP 500: disk full" });
    expect(shell.storedFiles()![0]).toMatchObject({ status: "error", failedOp: "upload" });
    expect(shell.fsFiles.get(`${JOB}/Editing/a.pdf`)).toBe("my edits");
    expect(notices.seen).toEqual([{ kind: "error", text: "HTTP 500: disk full" }]);

    service.uploadFails.clear();
    await run(files.retry("d"));
    expect(service.uploads.get("7")).toEqual(["my edits"]);
    expect(shell.callsOf("test:unlock")).toHaveLength(1);
    expect(files.files).toEqual([]);
  });

  it("removes the last document's related attachments and the emptied folders", async () => {
    const { files, shell, notices } = ctx;
    await seed(ctx, [doc({ id: "d", mimetype: PDF, filename: "a.pdf" }), attachment("x.jpg"), attachment("y.jpg"), record({ id: "other", srcRef: "99", localPath: "/data/Valuations/99/Editing/b.pdf" })]);
    await run(files.sendBack("d"));
    expect(files.files.map((f) => f.id)).toEqual(["other"]);
    expect(shell.storedFiles()!.map((f) => f.id)).toEqual(["other"]);
    expect(notices.seen).toEqual([{ kind: "success", text: "File uploaded and unlocked" }]);
    expect(shell.has(JOB)).toBe(false);
    expect(shell.has("/data/Valuations")).toBe(true);
    expect(shell.messages("info")).toEqual(expect.arrayContaining(["Uploading: a.pdf", "Uploaded and unlocked: a.pdf"]));
  });

  it("keeps related attachments while another document of the record is checked out", async () => {
    const { files } = ctx;
    await seed(ctx, [doc({ id: "d", filename: "a.pdf", mimetype: PDF }), doc({ id: "e", filename: "b.pdf", mimetype: PDF }), attachment("x.jpg", { id: "s" })]);
    await run(files.sendBack("d"));
    expect(files.files.map((f) => f.id)).toEqual(["e", "s"]);
  });

  it("leaves the emptied Editing folder of a company file", async () => {
    const { files, shell } = ctx;
    await seed(ctx, [record({ id: "c", srcCollection: "company", srcRef: "x", mimetype: PDF, filename: "c.pdf", localPath: "/data/Company/Files/Editing/c.pdf" })]);
    await run(files.sendBack("c"));
    expect(files.files).toEqual([]);
    expect(shell.has("/data/Company/Files/Editing")).toBe(true);
  });

  it("names the failure in its notice when the upload fails with no text", async () => {
    const { files, shell, service, notices } = ctx;
    await seed(ctx, [doc({ id: "d", attachmentId: "7", filename: "a.pdf", mimetype: PDF })]);
    shell.fsFiles.set(`${JOB}/Editing/a.pdf`, "my edits");
    service.uploadFails.set("7", "");
    await run(files.sendBack("d"));
    expect(files.files[0]).toMatchObject({ status: "error", failedOp: "upload" });
    expect(notices.seen).toEqual([{ kind: "error", text: "Upload failed" }]);
  });

  it("puts a send back whose unlock fails in error with failedOp upload; retry uploads again", async () => {
    const { files, shell, service, notices } = ctx;
    await seed(ctx, [doc({ id: "d", attachmentId: "7", filename: "a.pdf", mimetype: PDF, srcHost: stagingApiHost, localPath: "/data/Staging/Valuations/1234/Editing/a.pdf" })]);
    service.unlockFails.set("7", "AUTH_MISSING::refused");
    await run(files.sendBack("d"));
    const text = `Authentication failed for the Staging system (${stagingApiHost}) \u2014 check the API key for that environment in Settings.`;
    expect(files.files[0]).toMatchObject({ status: "error", failedOp: "upload", error: text });
    expect(shell.storedFiles()![0]).toMatchObject({ status: "error", failedOp: "upload" });
    expect(shell.messages("error")).toEqual([`Upload failed for a.pdf: ${text}`]);
    expect(notices.seen).toEqual([{ kind: "error", text }]);
    expect(shell.callsOf("upload_file")).toHaveLength(1);

    service.unlockFails.clear();
    await run(files.retry("d"));
    expect(shell.messages("info")).toContain("Retrying upload for a.pdf");
    expect(shell.callsOf("upload_file")).toHaveLength(2);
    expect(files.files).toEqual([]);
  });

  it("does nothing for a related attachment or a record without a local copy", async () => {
    const { files, shell } = ctx;
    await seed(ctx, [attachment("x.jpg", { id: "s" }), record({ id: "p", localPath: "", status: "error", failedOp: "download" })]);
    await run(files.sendBack("s"));
    await run(files.sendBack("p"));
    await run(files.sendBack("nobody"));
    expect(shell.names()).not.toContain("upload_file");
  });
});

describe("send back under a starting editor", () => {
  const req = { host: liveApiHost, coll: "jobs", ref: "1234", id: "7", mode: "attachment" };

  it("tests the status again after the confirmation: a copy still opening is not sent", async () => {
    const { files, shell, service, notices } = ctx;
    service.docs.set("7", ["a.docx", WORD]);
    service.editorLocks = false;
    const p = files.handleEditRequest(req);
    await vi.advanceTimersByTimeAsync(500);
    const f = files.files[0];
    expect(f.status).toBe("opening");
    await run(files.sendBack(f.id));
    await run(files.discard(f.id));
    expect(shell.callsOf("upload_file")).toEqual([]);
    expect(shell.callsOf("test:unlock")).toEqual([]);
    expect(shell.has(f.localPath)).toBe(true);
    expect(notices.seen.map((n) => n.text)).toEqual([
      '"a.docx" is still being opened. Wait until the editor shows it, then try again.',
      '"a.docx" is still being opened. Wait until the editor shows it, then try again.',
    ]);
    await run(p, 70_000);
  });

  it("keeps an unchanged copy whose editor has not taken it after the wait; once saved it goes back", async () => {
    const { files, shell, service, notices } = ctx;
    service.docs.set("7", ["a.docx", WORD]);
    service.editorLocks = false;
    await run(files.handleEditRequest(req), 70_000);
    const f = files.files[0];
    expect(f.status).toBe("ready");
    await run(files.sendBack(f.id));
    expect(shell.callsOf("upload_file")).toEqual([]);
    expect(files.files.map((x) => x.status)).toEqual(["ready"]);
    expect(shell.has(f.localPath)).toBe(true);
    expect(notices.seen.at(-1)).toEqual({
      kind: "warning",
      text: '"a.docx" has not been changed since it was downloaded. Save your changes in the editor, then send it back; use Discard to give it back unchanged.',
    });
    // The editor arrives late, the user edits, saves and closes it.
    shell.openInEditor(f.localPath);
    vi.setSystemTime(Date.now() + 5000);
    shell.saveEdit(f.localPath);
    shell.closeEditor(f.localPath);
    await run(files.sendBack(f.id));
    expect(service.uploads.get("7")).toEqual(["edited"]);
    expect(files.files).toEqual([]);
  });
});

describe("discard", () => {
  it.each([
    [liveApiHost, "TEZ"],
    [stagingApiHost, "the Staging system"],
  ])("names the service in the texts of a refused unlock (%s)", async (host, system) => {
    const { files, service, notices, shell } = ctx;
    const folder = host === stagingApiHost ? "/data/Staging/Valuations/1234" : JOB;
    await seed(ctx, [doc({ id: "d", attachmentId: "7", filename: "a.docx", srcHost: host, localPath: `${folder}/Editing/a.docx` })]);
    service.unlockFails.set("7", "UNLOCK_FAILED::locked by someone else");
    await run(files.discard("d"));
    expect(files.files[0]).toMatchObject({ status: "error", failedOp: "discard", error: `Unlock failed \u2014 the file may still be locked in ${system}.` });
    expect(shell.storedFiles()![0].status).toBe("error");
    expect(notices.seen).toEqual([
      { kind: "error", text: `Couldn't unlock "a.docx" in ${system}. It may still be locked there \u2014 use Retry to try again.` },
    ]);
    expect(shell.messages("error")).toEqual(["Unlock failed while discarding a.docx: locked by someone else"]);
    expect(shell.has(`${folder}/Editing/a.docx`)).toBe(true);

    service.unlockFails.clear();
    await run(files.retry("d"));
    expect(shell.messages("info")).toContain("Retrying discard for a.docx");
    expect(files.files).toEqual([]);
  });

  it("names a failed download that never got a name \"Unknown file\" when its unlock is refused", async () => {
    const { files, service, notices } = ctx;
    await seed(ctx, [doc({ id: "d", attachmentId: "7", filename: "", localPath: "", status: "error", failedOp: "download" })]);
    service.unlockFails.set("7", "UNLOCK_FAILED::locked by someone else");
    await run(files.discard("d"));
    expect(notices.seen).toEqual([
      { kind: "error", text: 'Couldn\'t unlock "Unknown file" in TEZ. It may still be locked there \u2014 use Retry to try again.' },
    ]);
  });

  it("sends no unlock for an open office document and keeps it in its status", async () => {
    const { files, shell, notices } = ctx;
    await seed(ctx, [doc({ id: "d", filename: "a.docx" })]);
    shell.openInEditor(`${JOB}/Editing/a.docx`);
    await run(files.discard("d"));
    expect(shell.callsOf("test:unlock")).toHaveLength(0);
    expect(files.files[0].status).toBe("ready");
    expect(shell.has(`${JOB}/Editing/a.docx`)).toBe(true);
    expect(notices.seen).toEqual([{ kind: "error", text: "Close the file first, then try discarding again." }]);
  });

  it("removes a record whose download failed after sending the unlock", async () => {
    const { files, shell, notices } = ctx;
    await seed(ctx, [record({ id: "p", localPath: "", filename: "", status: "error", failedOp: "download" })]);
    await run(files.discard("p"));
    expect(shell.callsOf("test:unlock")).toHaveLength(1);
    expect(files.files).toEqual([]);
    expect(notices.seen).toEqual([{ kind: "success", text: "File discarded" }]);
    expect(shell.messages("info")).toContain("Discarded: ");
  });

  it("leaves a held PDF pending-cleanup, and the first poll tick after the viewer lets go removes it", async () => {
    const { files, shell, notices } = ctx;
    await seed(ctx, [doc({ id: "d", filename: "a.pdf", mimetype: PDF })]);
    shell.held.add(`${JOB}/Editing/a.pdf`);
    await run(files.discard("d"));
    expect(files.files[0].status).toBe("pending-cleanup");
    expect(notices.seen).toEqual([{ kind: "warning", text: "File unlocked. Close the file to finish cleanup." }]);
    await vi.advanceTimersByTimeAsync(3100);
    expect(files.files).toHaveLength(1);
    expect(shell.messages("debug")).toContain(`Polling: file still locked ${JOB}/Editing/a.pdf`);
    shell.held.clear();
    await vi.advanceTimersByTimeAsync(3000);
    expect(files.files).toEqual([]);
    expect(notices.seen.at(-1)).toEqual({ kind: "success", text: "a.pdf cleaned up" });
    expect(shell.messages("info")).toContain("Auto-cleaned pending file: a.pdf");
    // The poll stopped with the last pending record.
    const calls = shell.calls.length;
    await vi.advanceTimersByTimeAsync(10_000);
    expect(shell.calls.length).toBe(calls);
  });
});

describe("discardGroup", () => {
  const group = () => [
    doc({ id: "r", attachmentId: "1", filename: "report.docx", mode: "report" }),
    doc({ id: "d1", attachmentId: "2", filename: "one.docx" }),
    doc({ id: "d2", attachmentId: "3", filename: "two.docx" }),
    attachment("p1.jpg"),
    attachment("p2.jpg"),
    attachment("p3.jpg"),
    attachment("p4.jpg"),
  ];

  it("keeps the document whose unlock fails and discards everything else, with one summary dialog", async () => {
    const { files, service, notices, shell } = ctx;
    await seed(ctx, group());
    service.unlockFails.set("2", "UNLOCK_FAILED::nope");
    await run(files.discardGroup("Valuations/1234"));
    expect(files.files.map((f) => [f.id, f.status, f.failedOp])).toEqual([["d1", "error", "discard"]]);
    expect(notices.seen).toEqual([
      { kind: "error", text: "1 file(s) couldn't be unlocked in TEZ and were kept \u2014 use Retry on each to try again." },
    ]);
    expect(shell.storedFiles()!.map((f) => f.id)).toEqual(["d1"]);
    expect(shell.has(`${JOB}/Attachments`)).toBe(false);
    expect(shell.has(`${JOB}/Editing/one.docx`)).toBe(true);
  });

  it("says all files were discarded when nothing failed or stayed open", async () => {
    const { files, notices, shell } = ctx;
    await seed(ctx, group());
    await run(files.discardGroup("Valuations/1234"));
    expect(files.files).toEqual([]);
    expect(notices.seen).toEqual([{ kind: "success", text: "All files discarded" }]);
    expect(shell.has(JOB)).toBe(false);
    expect(shell.callsOf("test:unlock")).toHaveLength(3);
  });

  it("neither unlocks nor removes the documents open in the editor, discards the rest and names what it kept", async () => {
    const { files, notices, shell } = ctx;
    await seed(ctx, group());
    shell.openInEditor(`${JOB}/Editing/one.docx`);
    shell.openInEditor(`${JOB}/Editing/two.docx`);
    await run(files.discardGroup("Valuations/1234"));
    expect(shell.callsOf("test:unlock").map((c) => c.id)).toEqual(["1"]);
    expect(files.files.map((f) => [f.id, f.status])).toEqual([
      ["d1", "ready"],
      ["d2", "ready"],
    ]);
    expect(shell.storedFiles()!.map((f) => [f.id, f.status])).toEqual([
      ["d1", "ready"],
      ["d2", "ready"],
    ]);
    expect(shell.has(`${JOB}/Editing/one.docx`)).toBe(true);
    expect(shell.has(`${JOB}/Editing/two.docx`)).toBe(true);
    expect(shell.has(`${JOB}/Editing/report.docx`)).toBe(false);
    expect(shell.has(`${JOB}/Attachments`)).toBe(false);
    expect(notices.seen).toEqual([
      {
        kind: "error",
        text: '2 file(s) still open and were kept ("one.docx", "two.docx"). Close the file first, then try discarding again.',
      },
    ]);

    // Once the editor lets go, Discard all takes what is left.
    shell.closeEditor(`${JOB}/Editing/one.docx`);
    shell.closeEditor(`${JOB}/Editing/two.docx`);
    await run(files.discardGroup("Valuations/1234"));
    expect(shell.callsOf("test:unlock").map((c) => c.id)).toEqual(["1", "2", "3"]);
    expect(files.files).toEqual([]);
    expect(notices.seen.at(-1)).toEqual({ kind: "success", text: "All files discarded" });
    expect(shell.has(JOB)).toBe(false);
  });

  it("leaves a PDF held by a viewer pending-cleanup with one warning", async () => {
    const { files, notices, shell } = ctx;
    await seed(ctx, [...group(), doc({ id: "p", attachmentId: "4", filename: "a.pdf", mimetype: PDF })]);
    shell.held.add(`${JOB}/Editing/a.pdf`);
    await run(files.discardGroup("Valuations/1234"));
    expect(shell.callsOf("test:unlock")).toHaveLength(4);
    expect(files.files.map((f) => [f.id, f.status])).toEqual([["p", "pending-cleanup"]]);
    expect(notices.seen).toEqual([{ kind: "warning", text: "1 file(s) still open. Close them to finish cleanup." }]);
  });
});

describe("discardReportAndAttachments", () => {
  it("leaves only the other document of the record", async () => {
    const { files } = ctx;
    await seed(ctx, [doc({ id: "r", filename: "report.docx", mode: "report" }), doc({ id: "o", filename: "other.docx" }), attachment("x.jpg"), attachment("y.jpg")]);
    await run(files.discardReportAndAttachments("Valuations/1234"));
    expect(files.files.map((f) => f.id)).toEqual(["o"]);
  });

  it("keeps the attachments when the report could not be discarded", async () => {
    const { files, service } = ctx;
    await seed(ctx, [doc({ id: "r", attachmentId: "9", filename: "report.docx", mode: "report" }), attachment("x.jpg")]);
    service.unlockFails.set("9", "UNLOCK_FAILED::x");
    await run(files.discardReportAndAttachments("Valuations/1234"));
    expect(files.files.map((f) => f.id)).toHaveLength(2);
  });
});

describe("retry", () => {
  it("does nothing for a ready record or an unavailable related attachment", async () => {
    const { files, shell } = ctx;
    await seed(ctx, [doc({ id: "d" }), record({ id: "u", isPrimary: false, localPath: "", status: "error", error: "File unavailable on server" })]);
    shell.calls = [];
    await run(files.retry("d"));
    await run(files.retry("u"));
    expect(shell.names()).toEqual([]);
  });

  it("repeats a failed download as a new checkout of the same attachment", async () => {
    const { files, shell, service } = ctx;
    service.docs.set("44", ["plan.pdf", PDF]);
    await seed(ctx, [record({ id: "p", attachmentId: "44", filename: "", localPath: "", status: "error", failedOp: "download", srcHost: "" })]);
    await run(files.retry("p"));
    expect(shell.messages("info")).toContain("Retrying download for jobs/1234 (44)");
    expect(files.files).toHaveLength(1);
    expect(files.files[0]).toMatchObject({ attachmentId: "44", status: "ready", filename: "plan.pdf", srcHost: liveApiHost });
    expect(files.files[0].id).not.toBe("p");
  });
});

describe("send back says what really happened", () => {
  const req = { host: liveApiHost, coll: "jobs", ref: "1234", id: "7", mode: "attachment" };
  const unchanged =
    '"a.docx" has not been changed since it was downloaded. Save your changes in the editor, then send it back; use Discard to give it back unchanged.';

  it("sends nothing back for a copy the editor had and let go unchanged (its Save As went elsewhere)", async () => {
    const { files, shell, service, notices } = ctx;
    service.docs.set("7", ["a.docx", WORD]);
    await run(files.handleEditRequest(req), 70_000);
    const f = files.files[0];
    const lock = shell.lockPathOf(f.localPath);
    shell.fireWatch(`${JOB}/Editing`, [lock]);
    await vi.advanceTimersByTimeAsync(0);
    expect(files.isLocked(f.id)).toBe(true);
    vi.setSystemTime(Date.now() + 5000);
    shell.closeEditor(f.localPath);
    shell.fireWatch(`${JOB}/Editing`, [lock]);
    await vi.advanceTimersByTimeAsync(0);
    expect(files.isLocked(f.id)).toBe(false);
    await run(files.sendBack(f.id));
    expect(shell.callsOf("upload_file")).toEqual([]);
    expect(shell.callsOf("test:unlock")).toEqual([]);
    expect(shell.has(f.localPath)).toBe(true);
    expect(files.files.map((x) => x.status)).toEqual(["ready"]);
    expect(notices.seen.at(-1)).toEqual({ kind: "warning", text: unchanged });
  });

  it("keeps the service's lock on a copy saved during the upload: it stays ready, to be sent again", async () => {
    const { files, shell, service, notices } = ctx;
    await seed(ctx, [doc({ id: "d", attachmentId: "7", filename: "a.docx" })]);
    const path = `${JOB}/Editing/a.docx`;
    shell.saveEdit(path, "first");
    const upload = shell.handlers.upload_file;
    shell.on("upload_file", (a) => {
      const sent = upload(a);
      vi.setSystemTime(Date.now() + 2000);
      shell.saveEdit(path, "second");
      return sent;
    });
    await run(files.sendBack("d"));
    expect(service.uploads.get("7")).toEqual(["first"]);
    expect(shell.callsOf("test:unlock")).toEqual([]);
    expect(shell.fsFiles.get(path)).toBe("second");
    expect(files.files[0].status).toBe("ready");
    expect(shell.storedFiles()![0].status).toBe("ready");
    expect(notices.seen.at(-1)).toEqual({
      kind: "warning",
      text: '"a.docx" was changed after it was sent back and is kept. Send it back again to upload the changes.',
    });
    // Sent again, the second save goes, then the unlock.
    shell.on("upload_file", upload);
    await run(files.sendBack("d"));
    expect(service.uploads.get("7")).toEqual(["first", "second"]);
    expect(shell.callsOf("test:unlock")).toHaveLength(1);
    expect(files.files).toEqual([]);
  });

  it.each([
    ["the file is gone", (shell: ReturnType<typeof setup>["shell"]) => shell.fsFiles.delete(`${JOB}/Editing/a.docx`)],
    [
      "its folder is gone and the lock test fails",
      (shell: ReturnType<typeof setup>["shell"]) => {
        shell.fsFiles.delete(`${JOB}/Editing/a.docx`);
        shell.fsDirs.delete(`${JOB}/Editing`);
        shell.fail.set("is_office_locked", `is_office_locked ${JOB}/Editing/a.docx: No such file or directory (os error 2)`);
      },
    ],
  ])("when %s, Send back says the copy was not found, not that an editor holds it", async (_, breakIt) => {
    const { files, shell, notices } = ctx;
    await seed(ctx, [doc({ id: "d", attachmentId: "7", filename: "a.docx" })]);
    breakIt(shell);
    await run(files.sendBack("d"));
    const text = `The local copy was not found at ${JOB}/Editing/a.docx. If it was moved, put it back and Sync; Discard unlocks it on the service.`;
    expect(notices.seen).toEqual([{ kind: "error", text }]);
    expect(files.files[0]).toMatchObject({ status: "missing", error: text });
    expect(shell.storedFiles()![0].status).toBe("missing");
    expect(shell.callsOf("upload_file")).toEqual([]);
  });
});

describe("one action at a time per record", () => {
  /** Holds every upload until `open` is called. */
  function gateUploads(shell: ReturnType<typeof setup>["shell"]) {
    const upload = shell.handlers.upload_file;
    let open!: () => void;
    const gate = new Promise<void>((r) => (open = r));
    shell.on("upload_file", async (a) => {
      await gate;
      return upload(a);
    });
    return () => open();
  }

  it("two Retry clicks on a failed upload upload once and unlock once; the record is taken until the upload ends", async () => {
    const { files, shell, service } = ctx;
    await seed(ctx, [doc({ id: "d", attachmentId: "7", filename: "a.pdf", mimetype: PDF, status: "error", failedOp: "upload", error: "HTTP 500" })]);
    shell.saveEdit(`${JOB}/Editing/a.pdf`, "my edits");
    const open = gateUploads(shell);
    const first = files.retry("d");
    const second = files.retry("d");
    expect(files.isActing("d")).toBe(true);
    await vi.advanceTimersByTimeAsync(100);
    open();
    await run(Promise.all([first, second]));
    expect(service.uploads.get("7")).toEqual(["my edits"]);
    expect(shell.callsOf("test:unlock")).toHaveLength(1);
    expect(files.files).toEqual([]);
    expect(files.isActing("d")).toBe(false);
  });

  it("Discard during a Send back leaves the record to it, and says so: one upload, one unlock", async () => {
    const { files, shell, service, notices } = ctx;
    await seed(ctx, [doc({ id: "d", attachmentId: "7", filename: "a.docx" })]);
    shell.saveEdit(`${JOB}/Editing/a.docx`, "edited");
    const open = gateUploads(shell);
    const sending = files.sendBack("d");
    const discarding = files.discard("d");
    const all = files.discardGroup("Valuations/1234");
    await vi.advanceTimersByTimeAsync(100);
    open();
    await run(Promise.all([sending, discarding, all]));
    expect(service.uploads.get("7")).toEqual(["edited"]);
    expect(shell.callsOf("test:unlock")).toHaveLength(1);
    expect(notices.seen).toEqual([
      { kind: "warning", text: '1 file(s) were left alone ("a.docx"): another action is at work on them.' },
      { kind: "warning", text: '"a.docx" is being sent back. Try again once that has finished.' },
      { kind: "success", text: "File uploaded and unlocked" },
    ]);
    expect(files.isActing("d")).toBe(false);
  });

  it("a record is free again after an action that failed", async () => {
    const { files, service } = ctx;
    await seed(ctx, [doc({ id: "d", attachmentId: "7", filename: "a.docx" })]);
    service.unlockFails.set("7", "UNLOCK_FAILED::nope");
    await run(files.discard("d"));
    expect(files.isActing("d")).toBe(false);
    service.unlockFails.clear();
    await run(files.discard("d"));
    expect(files.files).toEqual([]);
  });
});

describe("a copy that was not found", () => {
  const gone = `${JOB}/Editing/gone.docx`;
  const text = `The local copy was not found at ${gone}. If it was moved, put it back and Sync; Discard unlocks it on the service.`;

  it.each([
    ["found missing by Sync", { status: "ready" as const }],
    ["stored by an earlier run as a failed discard", { status: "error" as const, failedOp: "discard" as const, error: text }],
  ])("%s: it is not found, Retry does nothing, and once put back Sync makes it a checkout again", async (_, over) => {
    const { files, shell, notices } = ctx;
    await seed(ctx, [doc({ id: "g", attachmentId: "7", filename: "gone.docx", ...over })], false);
    await files.reconcileStoreWithDisk();
    expect(files.files[0]).toMatchObject({ status: "missing", error: text });
    expect(files.files[0].failedOp).toBeUndefined();
    // The user puts the file back, as the text says, opens it again, and clicks what was Retry.
    shell.addFile(gone, "my edits");
    shell.openInEditor(gone);
    await run(files.retry("g"));
    expect(shell.callsOf("test:unlock")).toEqual([]);
    expect(shell.fsFiles.get(gone)).toBe("my edits");
    expect(notices.seen.map((n) => n.text)).not.toContain("File discarded");
    await files.reconcileStoreWithDisk();
    expect(files.files[0]).toMatchObject({ id: "g", status: "ready" });
    // Watched again: its editor's lock reads as Editing, not as a copy free to send or discard.
    expect(files.isLocked("g")).toBe(true);
  });

  it("a record stored as a failed discard of a missing copy loads in the not-found state", async () => {
    const { files } = ctx;
    await seed(ctx, [doc({ id: "g", filename: "gone.docx", status: "error", failedOp: "discard", error: text })], false);
    expect(files.files[0]).toMatchObject({ status: "missing", error: text });
    expect(files.files[0].failedOp).toBeUndefined();
  });

  it("a confirmed Discard unlocks it and forgets it; one whose copy came back since the question keeps it", async () => {
    const { files, shell, notices } = ctx;
    await seed(ctx, [doc({ id: "g", attachmentId: "7", filename: "gone.docx" }), doc({ id: "h", attachmentId: "8", filename: "back.docx" })], false);
    await files.reconcileStoreWithDisk();
    const seen = await files.copiesNow(["g", "h"]);
    shell.addFile(`${JOB}/Editing/back.docx`, "my edits");
    await run(files.discard("h", seen));
    expect(shell.fsFiles.get(`${JOB}/Editing/back.docx`)).toBe("my edits");
    expect(shell.callsOf("test:unlock")).toEqual([]);
    expect(files.files.find((f) => f.id === "h")!.status).toBe("ready");
    expect(notices.seen.at(-1)).toEqual({ kind: "warning", text: '"back.docx" changed after you chose to discard it and was kept.' });
    await run(files.discard("g", seen));
    expect(shell.callsOf("test:unlock").map((c) => c.id)).toEqual(["7"]);
    expect(files.files.map((f) => f.id)).toEqual(["h"]);
    expect(notices.seen.at(-1)).toEqual({ kind: "success", text: "File discarded" });
  });
});

describe("a discard deletes only the copy the user was asked about", () => {
  it("keeps a copy saved after the question, and unlocks nothing", async () => {
    const { files, shell, notices } = ctx;
    await seed(ctx, [doc({ id: "d", attachmentId: "7", filename: "a.docx" })]);
    const seen = await files.copiesNow(["d"]);
    vi.setSystemTime(Date.now() + 2000);
    shell.saveEdit(`${JOB}/Editing/a.docx`);
    await run(files.discard("d", seen));
    expect(shell.fsFiles.get(`${JOB}/Editing/a.docx`)).toBe("edited");
    expect(shell.callsOf("test:unlock")).toEqual([]);
    expect(files.files[0].status).toBe("ready");
    expect(notices.seen).toEqual([{ kind: "warning", text: '"a.docx" changed after you chose to discard it and was kept.' }]);
  });

  it("keeps a copy saved while the unlock ran, and says it was unlocked", async () => {
    const { files, shell, notices } = ctx;
    await seed(ctx, [doc({ id: "d", attachmentId: "7", filename: "a.docx" }), doc({ id: "e", attachmentId: "8", filename: "b.docx" })]);
    const seen = await files.copiesNow(["d", "e"]);
    const unlock = shell.handlers["test:unlock"];
    shell.on("test:unlock", (a) => {
      vi.setSystemTime(Date.now() + 2000);
      if (a.id === "7") shell.saveEdit(`${JOB}/Editing/a.docx`);
      return unlock(a);
    });
    await run(files.discardGroup("Valuations/1234", seen));
    expect(shell.fsFiles.get(`${JOB}/Editing/a.docx`)).toBe("edited");
    expect(shell.has(`${JOB}/Editing/b.docx`)).toBe(false);
    expect(files.files.map((f) => [f.id, f.status])).toEqual([["d", "ready"]]);
    expect(notices.seen.map((n) => n.text)).toEqual([
      '"a.docx" changed after you chose to discard it and was kept. It was unlocked in TEZ: send it back to upload the changes.',
    ]);
  });
});
