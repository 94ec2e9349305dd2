import { describe, expect, it, vi } from "vitest";
import { watch } from "vue";
import type { EditRequest } from "../deeplink/types";
import { liveApiHost, stagingApiHost, usePerfStore } from "./testing/fakeCore";
import { PDF, WORD, record, run, seed, setupEach, type setup } from "./testing/setup";

vi.mock("./coreDeps", () => import("./testing/fakeCore"));
vi.mock("../stores/app", () => import("./testing/fakeCore"));

const ctx = setupEach();

const req = (over: Partial<EditRequest> = {}): EditRequest => ({
  id: "501",
  host: liveApiHost,
  coll: "jobs",
  ref: "1234",
  mode: "attachment",
  ...over,
});

/** A PDF checked out, edited and sent back while a viewer still holds it: it waits for its clean-up. */
async function sentBackWhileHeld() {
  const { files, shell, service } = ctx;
  service.docs.set("501", ["a.pdf", PDF]);
  await run(files.handleEditRequest(req()));
  const first = files.files[0];
  shell.saveEdit(first.localPath);
  shell.held.add(first.localPath);
  await run(files.sendBack(first.id));
  expect(files.files[0].status).toBe("pending-cleanup");
  return first;
}

const perfLines = () => ctx.shell.logs.map((l) => l.message).filter((m) => m.startsWith("[perf:"));

describe("handleEditRequest", () => {
  it("downloads into the record's Editing folder, saves, watches and opens a Word document", async () => {
    const { shell, service, files } = ctx;
    service.docs.set("501", ["report.docx", WORD]);
    await run(files.handleEditRequest(req({ mode: "report", address: "1 High St", name: "Report" })));

    const f = files.files[0];
    expect(f).toMatchObject({
      attachmentId: "501",
      localPath: "/data/Valuations/1234/Editing/report.docx",
      filename: "report.docx",
      mimetype: WORD,
      srcCollection: "jobs",
      srcRef: "1234",
      srcHost: liveApiHost,
      address: "1 High St",
      mode: "report",
      isPrimary: true,
      status: "ready",
    });
    expect(f.id).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    expect(f.checkedOutAt).toMatch(/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
    expect(shell.callsOf("plugin:fs|mkdir")).toEqual([{ path: "/data/Valuations/1234/Editing", options: { recursive: true } }]);
    expect(shell.callsOf("download_file")[0]).toMatchObject({ authToken: "key-live", destDir: "/data/Valuations/1234/Editing" });
    expect(shell.storedFiles()).toEqual([{ ...f }]);
    expect(shell.openWatches().map((w) => w.folder)).toEqual(["/data/Valuations/1234/Editing"]);
    expect(shell.callsOf("open_data_path")).toEqual([{ path: f.localPath }]);
    // The editor took the lock on the first test: no waiting out the eight seconds.
    expect(shell.callsOf("is_office_locked").length).toBeLessThanOrEqual(3);
    expect(shell.messages("info")).toEqual(
      expect.arrayContaining(["Edit request received: jobs/1234 (501)", "Downloaded: report.docx", "Opening: report.docx"]),
    );
    expect(perfLines()).toEqual(
      expect.arrayContaining([
        "[perf:open] handler entry +0ms (total +0ms)",
        "[perf:open] mkdir done +0ms (total +0ms) (/data/Valuations/1234/Editing)",
        "[perf:open] download resolved +0ms (total +0ms) (bytes=8)",
        "[perf:open] open complete total 0ms",
        "[perf:open-file] office lock phase done total 0ms (locked=true)",
      ]),
    );
  });

  it("times the handler from the link's arrival when the intake marked one", async () => {
    usePerfStore().markDeepLinkArrival();
    await run(ctx.files.handleEditRequest(req()));
    expect(perfLines()[0]).toMatch(/^\[perf:open\] handler entry \+0ms \(total \+0ms\) \(since deep-link \+\d+ms\)$/);
  });

  it("opens a PDF after a pause of 1.5 seconds, and a Word document waits for its lock", async () => {
    const { files, shell, service } = ctx;
    service.docs.set("1", ["plan.pdf", PDF]);
    const p = files.handleEditRequest(req({ id: "1" }));
    await vi.advanceTimersByTimeAsync(100);
    expect(files.files[0].status).toBe("opening");
    await vi.advanceTimersByTimeAsync(1300);
    expect(files.files[0].status).toBe("opening");
    await vi.advanceTimersByTimeAsync(200);
    await p;
    expect(files.files[0].status).toBe("ready");
    // A PDF is lock-tested like any document (its watch asks once), but not waited for.
    expect(shell.callsOf("is_office_locked")).toHaveLength(1);

    service.editorLocks = false;
    service.docs.set("2", ["late.docx", WORD]);
    const q = files.handleEditRequest(req({ id: "2" }));
    await vi.advanceTimersByTimeAsync(2000);
    const late = files.files.find((f) => f.attachmentId === "2")!;
    expect(late.status).toBe("opening");
    shell.openInEditor(late.localPath);
    await vi.advanceTimersByTimeAsync(400);
    await q;
    expect(files.files.find((f) => f.attachmentId === "2")!.status).toBe("ready");
    expect(perfLines()).toContain("[perf:open-file] office lock phase done total 0ms (locked=true)");
  });

  it("re-opens a document already on disk: no download, no new record", async () => {
    const { files, shell } = ctx;
    await run(files.handleEditRequest(req()));
    const before = files.files.map((f) => f.id);
    shell.calls = [];
    await run(files.handleEditRequest(req()));
    expect(files.files.map((f) => f.id)).toEqual(before);
    expect(shell.names()).not.toContain("download_file");
    expect(shell.callsOf("open_data_path")).toHaveLength(1);
    expect(shell.messages("debug")).toContain(`File already checked out, re-opening: ${files.files[0].filename}`);
    expect(perfLines()).toContain("[perf:open] open complete (dedup re-open) total 0ms");
  });

  it("checks a sent-back copy out afresh for a new link or Edit, under a free name; the old copy still goes", async () => {
    const { files, shell } = ctx;
    const first = await sentBackWhileHeld();

    await run(files.handleEditRequest(req()));
    expect(shell.callsOf("download_file")).toHaveLength(2);
    expect(files.files.map((f) => [f.status, f.localPath])).toEqual([
      ["pending-cleanup", "/data/Valuations/1234/Editing/a.pdf"],
      ["ready", "/data/Valuations/1234/Editing/a (1).pdf"],
    ]);
    // Edit on the pending copy does the same.
    await run(files.openFile(first.id));
    expect(shell.callsOf("download_file")).toHaveLength(2);
    expect(shell.callsOf("open_data_path").map((a) => a.path)).toEqual([
      "/data/Valuations/1234/Editing/a.pdf",
      "/data/Valuations/1234/Editing/a (1).pdf",
      "/data/Valuations/1234/Editing/a (1).pdf",
    ]);
    shell.held.clear();
    await vi.advanceTimersByTimeAsync(3100);
    expect(files.files.map((f) => f.localPath)).toEqual(["/data/Valuations/1234/Editing/a (1).pdf"]);
  });

  it("sends the download request while the placeholder is being saved, and turns ready after both", async () => {
    const { files, shell } = ctx;
    let saved!: () => void;
    const save = shell.handlers["plugin:store|save"];
    shell.handlers["plugin:store|save"] = (args) => new Promise((r) => (saved = () => r(save(args))));
    const p = files.handleEditRequest(req());
    await vi.advanceTimersByTimeAsync(10);
    expect(shell.callsOf("download_file")).toHaveLength(1);
    expect(files.files[0].status).toBe("downloading");
    await vi.advanceTimersByTimeAsync(1000);
    expect(files.files[0].status).toBe("downloading");
    shell.handlers["plugin:store|save"] = save;
    saved();
    await run(p);
    expect(files.files[0].status).toBe("ready");
    expect(shell.storedFiles()![0].status).toBe("ready");
  });

  it("sends the download before the placeholder's save, and lists the placeholder once the store holds it", async () => {
    const { files, shell } = ctx;
    let stored!: () => void;
    const set = shell.handlers["plugin:store|set"];
    shell.handlers["plugin:store|set"] = (args) => new Promise((r) => (stored = () => r(set(args))));
    const p = files.handleEditRequest(req());
    await vi.advanceTimersByTimeAsync(10);
    const names = shell.names();
    expect(names.indexOf("download_file")).toBeGreaterThan(-1);
    expect(names.indexOf("download_file")).toBeLessThan(names.indexOf("plugin:store|set"));
    // Redrawing the list would hold up the page's calls: not before the save has the record.
    expect(files.files).toEqual([]);
    shell.handlers["plugin:store|set"] = set;
    stored();
    await vi.advanceTimersByTimeAsync(0);
    expect(files.files.map((f) => f.attachmentId)).toEqual(["501"]);
    await run(p);
    expect(files.files[0].status).toBe("ready");
    expect(shell.storedFiles()).toEqual([{ ...files.files[0] }]);
  });

  it("ignores a second link while the first is still downloading", async () => {
    const { files, shell } = ctx;
    let release!: () => void;
    shell.handlers.download_file = ({ destDir }) =>
      new Promise((r) => {
        release = () => {
          shell.addFile(`${destDir}/a.pdf`);
          r({ localPath: `${destDir}/a.pdf`, filename: "a.pdf", mimetype: PDF, size: 1 });
        };
      });
    const first = files.handleEditRequest(req());
    await vi.advanceTimersByTimeAsync(10);
    expect(files.files[0].status).toBe("downloading");
    await run(files.handleEditRequest(req()));
    expect(files.files).toHaveLength(1);
    expect(shell.callsOf("download_file")).toHaveLength(1);
    expect(shell.messages("debug")).toContain("Download already in progress for 501, ignoring duplicate request");
    release();
    await run(first);
    expect(files.files[0].status).toBe("ready");
  });

  it("keeps live, staging and each dev host's checkouts apart", async () => {
    const { files, app } = ctx;
    await run(files.handleEditRequest(req()));
    await run(files.handleEditRequest(req({ host: stagingApiHost })));
    expect(files.files.map((f) => f.localPath)).toEqual([
      "/data/Valuations/1234/Editing/501.pdf",
      "/data/Staging/Valuations/1234/Editing/501.pdf",
    ]);
    await run(files.handleEditRequest(req({ host: "localhost:3000" })));
    await run(files.handleEditRequest(req({ host: "192.168.1.9:8080" })));
    // Two servers of one environment are two checkouts: each server gets its own edits back.
    expect(files.files.filter((f) => f.srcHost !== liveApiHost && f.srcHost !== stagingApiHost).map((f) => f.localPath)).toEqual([
      "/data/Dev/Valuations/1234/Editing/501.pdf",
      "/data/Dev/Valuations/1234/Editing/501 (1).pdf",
    ]);
    // The environment follows each link.
    expect(app.hostChanges).toEqual([stagingApiHost, "localhost:3000", "192.168.1.9:8080"]);
  });

  it("replaces a stale record whose file has gone", async () => {
    const { files, shell } = ctx;
    await seed(ctx, [record({ id: "old", attachmentId: "501", localPath: "/data/Valuations/1234/Editing/gone.pdf", mimetype: PDF })], false);
    await run(files.handleEditRequest(req()));
    expect(files.files.map((f) => f.id)).not.toContain("old");
    expect(files.files).toHaveLength(1);
    expect(shell.callsOf("download_file")).toHaveLength(1);
  });

  it("rejects a link for an environment without a key before it asks about or switches the server", async () => {
    const { files, app, notices, shell } = ctx;
    app.keys.staging = "";
    const asked = vi.spyOn(app, "updateHostFromDeepLink");
    await run(files.handleEditRequest(req({ host: stagingApiHost })));
    expect(asked).not.toHaveBeenCalled();
    expect(app.serverMode).toBe("live");
    expect(files.files).toEqual([]);
    expect(shell.messages("warn")).toEqual(["Edit request rejected: no API key configured for the Staging system"]);
    expect(notices.seen).toEqual([{ kind: "error", text: "No API key set for the Staging system. Add one in Settings." }]);
    expect(shell.names()).not.toContain("plugin:fs|mkdir");
  });

  it("drops a link whose Dev server the user did not agree to before any key is sent", async () => {
    const { files, app, shell } = ctx;
    app.updateHostFromDeepLink = async () => false;
    await run(files.handleEditRequest(req({ host: "localhost:4000" })));
    expect(shell.names()).not.toContain("download_file");
    expect(files.files).toEqual([]);
    expect(shell.names()).not.toContain("plugin:fs|mkdir");
    expect(shell.messages(3)).toContain("Edit request dropped: the Dev server was not switched to localhost:4000");
  });

  it("keeps a failed download as an error record with the text shown in the dialog", async () => {
    const { files, service, notices, shell } = ctx;
    service.downloadFails.set("501", "AUTH_MISSING::HTTP 401: bad key");
    await run(files.handleEditRequest(req({ host: stagingApiHost, name: "Report.docx" })));
    const text = `Authentication failed for the Staging system (${stagingApiHost}) \u2014 check the API key for that environment in Settings.`;
    expect(files.files).toHaveLength(1);
    expect(files.files[0]).toMatchObject({ status: "error", failedOp: "download", error: text, filename: "Report.docx", localPath: "" });
    expect(shell.storedFiles()![0]).toMatchObject({ status: "error", failedOp: "download" });
    expect(shell.messages("error")).toEqual([`Download failed for 501: ${text}`]);
    expect(notices.seen).toEqual([{ kind: "error", text }]);
    expect(perfLines()).toContain(`[perf:open] open failed total 0ms (${text})`);
  });

  it("names the failure in its notice when the host fails with no text", async () => {
    const { files, service, notices } = ctx;
    service.downloadFails.set("501", "");
    await run(files.handleEditRequest(req()));
    expect(files.files[0]).toMatchObject({ status: "error", failedOp: "download" });
    expect(notices.seen).toEqual([{ kind: "error", text: "Download failed" }]);
  });

  it("lets a failing Editing folder reach the caller without a placeholder", async () => {
    ctx.shell.fail.set("plugin:fs|mkdir", "forbidden path: /elsewhere");
    await expect(run(ctx.files.handleEditRequest(req()))).rejects.toBe("forbidden path: /elsewhere");
    expect(ctx.files.files).toEqual([]);
  });

  it("drops the placeholder again when it cannot be saved, so a later link is not taken as a duplicate", async () => {
    const { files, shell } = ctx;
    shell.fail.set("plugin:store|save", "disk full");
    await expect(run(files.handleEditRequest(req()))).rejects.toBe("disk full");
    expect(files.files).toEqual([]);
    // The download that ran beside the save leaves neither a copy nor a checkout.
    expect(shell.has("/data/Valuations/1234/Editing/501.pdf")).toBe(false);
    expect(shell.callsOf("test:unlock").map((a) => a.id)).toEqual(["501"]);
    shell.fail.delete("plugin:store|save");
    await run(files.handleEditRequest(req()));
    expect(files.files[0].status).toBe("ready");
  });
});

describe("an edit request never loses a copy", () => {
  it("turns the new copy from downloading to opening in one step, never ready before its editor has it", async () => {
    const { files } = ctx;
    const seen: string[] = [];
    const stop = watch(() => files.files.map((f) => f.status).join(), (v) => void seen.push(v), { flush: "sync" });
    await run(files.handleEditRequest(req()));
    stop();
    expect(seen[0]).toBe("downloading");
    expect(seen[1]).toBe("opening");
    expect(seen.at(-1)).toBe("ready");
    expect(seen.slice(0, -1)).not.toContain("ready");
  });

  it("re-opens a sent-back copy that was changed after it was sent, rather than checking out the older version", async () => {
    const { files, shell } = ctx;
    const first = await sentBackWhileHeld();
    vi.setSystemTime(Date.now() + 2000);
    shell.saveEdit(first.localPath, "second round");
    await run(files.handleEditRequest(req()));
    expect(shell.callsOf("download_file")).toHaveLength(1);
    expect(files.files.map((f) => [f.id, f.status])).toEqual([[first.id, "ready"]]);
    expect(shell.callsOf("open_data_path").map((a) => a.path)).toEqual([first.localPath, first.localPath]);
  });

  it("gives references that one folder name would join a folder and a card each", async () => {
    const { files } = ctx;
    await run(files.handleEditRequest(req({ ref: "A/B", id: "1" })));
    await run(files.handleEditRequest(req({ ref: "A_B", id: "2" })));
    const [slash, underscore] = files.files;
    expect(underscore.localPath).toBe("/data/Valuations/A_B/Editing/2.pdf");
    expect(slash.localPath).toMatch(/^\/data\/Valuations\/A_B~[0-9a-f]{8}\/Editing\/1\.pdf$/);
    expect(files.fileGroups.map((g) => g.files.map((f) => f.attachmentId))).toEqual([["1"], ["2"]]);
  });

  it.each<[string, (files: ReturnType<typeof setup>["files"]) => Promise<unknown>]>([
    ["Discard all", (files) => files.discardGroup(files.fileGroups[0].key)],
    ["Clear", (files) => files.clearAllLocalFiles()],
    ["Sync", (files) => files.reconcileStoreWithDisk()],
  ])("leaves a checkout whose download runs to it when %s comes, and the download ends as a checkout", async (_, act) => {
    const { files, shell, notices } = ctx;
    let release!: () => void;
    const download = shell.handlers.download_file;
    shell.on("download_file", (a) => new Promise((r) => (release = () => r(download(a)))));
    const p = files.handleEditRequest(req({ name: "a.pdf" }));
    await vi.advanceTimersByTimeAsync(10);
    expect(files.files[0].status).toBe("downloading");
    await run(act(files));
    expect(files.files.map((f) => f.status)).toEqual(["downloading"]);
    expect(shell.callsOf("test:unlock")).toEqual([]);
    release();
    await run(p);
    expect(files.files).toMatchObject([{ status: "ready", localPath: "/data/Valuations/1234/Editing/501.pdf" }]);
    expect(shell.has("/data/Valuations/1234/Editing/501.pdf")).toBe(true);
    expect(shell.callsOf("open_data_path")).toHaveLength(1);
    expect(notices.seen.filter((n) => n.kind !== "warning")).toEqual([]);
  });
});

describe("the files store's state", () => {
  it("is read-only to its users: the type check refuses a write, and a write changes nothing", async () => {
    const { files } = ctx;
    await run(files.handleEditRequest(req()));
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    // @ts-expect-error the list changes only through the store's actions
    files.files = [];
    // @ts-expect-error so does the set of locked records
    files.lockedFileIds = new Set(["x"]);
    warn.mockRestore();
    expect(files.files).toHaveLength(1);
    expect(files.isLocked("x")).toBe(false);
  });
});

describe("related attachments", () => {
  it("records the archive's files and the manifest's unavailable ones, and deletes the manifest", async () => {
    const { files, service, shell } = ctx;
    service.zips.set("jobs/1234", {
      "site.jpg": "jpg",
      "plans/floor.pdf": "pdf",
      "notes.txt": "t",
      "_missing.txt": "old.doc\t88\tempty-content\nlost.pdf\t89\n",
    });
    await run(files.handleEditRequest(req()));
    await vi.advanceTimersByTimeAsync(100);
    const supp = files.files.filter((f) => !f.isPrimary);
    expect(supp.map((f) => [f.filename, f.status, f.localPath, f.attachmentId, f.error])).toEqual([
      ["site.jpg", "ready", "/data/Valuations/1234/Attachments/site.jpg", "", undefined],
      ["plans/floor.pdf", "ready", "/data/Valuations/1234/Attachments/plans/floor.pdf", "", undefined],
      ["notes.txt", "ready", "/data/Valuations/1234/Attachments/notes.txt", "", undefined],
      ["old.doc", "error", "", "88", "File on server is empty"],
      ["lost.pdf", "error", "", "89", "File unavailable on server"],
    ]);
    expect(new Set(supp.map((f) => f.checkedOutAt)).size).toBe(1);
    expect(supp.every((f) => f.failedOp === undefined && f.mimetype === "" && f.mode === "attachment")).toBe(true);
    expect(shell.has("/data/Valuations/1234/Attachments/_missing.txt")).toBe(false);
    expect(shell.messages("warn")).toEqual(["Supplementary: 2 attachment(s) unavailable on server for jobs/1234"]);
    expect(shell.messages("debug")).toContain("Supplementary: downloaded and extracted 4 files in 0ms");
    expect(shell.storedFiles()).toHaveLength(6);
    expect(shell.callsOf("download_and_extract_zip")[0]).toEqual({
      url: `https://${liveApiHost}/api/attachment/helper-zip/jobs/1234?imageQuality=resized`,
      authToken: "key-live",
      destDir: "/data/Valuations/1234/Attachments",
    });
  });

  it("fetches once per record, also for two links in quick succession", async () => {
    const { files, service, shell } = ctx;
    service.zips.set("jobs/1234", { "a.jpg": "x" });
    let release!: () => void;
    const zip = shell.handlers.download_and_extract_zip;
    shell.handlers.download_and_extract_zip = (args) => new Promise((r) => (release = () => r(zip(args))));
    await run(files.handleEditRequest(req({ id: "1" })));
    await run(files.handleEditRequest(req({ id: "2" })));
    release();
    await vi.advanceTimersByTimeAsync(10);
    await run(files.handleEditRequest(req({ id: "3" })));
    expect(shell.callsOf("download_and_extract_zip")).toHaveLength(1);
    expect(files.files.filter((f) => !f.isPrimary)).toHaveLength(1);
  });

  it.each([
    ["company files", { coll: "company" }],
    ["report templates", { coll: "templates", ref: "job" }],
  ])("fetches no archive for %s", async (_, over) => {
    await run(ctx.files.handleEditRequest(req(over)));
    expect(ctx.shell.names()).not.toContain("download_and_extract_zip");
  });

  it("adds nothing when the document was discarded before the archive arrived, and leaves no files", async () => {
    const { files, service, shell } = ctx;
    service.zips.set("jobs/1234", { "a.jpg": "x", "b.pdf": "y" });
    let release!: () => void;
    const zip = shell.handlers.download_and_extract_zip;
    shell.handlers.download_and_extract_zip = (args) => new Promise((r) => (release = () => r(zip(args))));
    await run(files.handleEditRequest(req()));
    await run(files.discard(files.files[0].id));
    expect(files.files).toEqual([]);
    release();
    await vi.advanceTimersByTimeAsync(100);
    expect(files.files).toEqual([]);
    expect(shell.storedFiles()).toEqual([]);
    expect(shell.has("/data/Valuations/1234")).toBe(false);
  });

  it("records nothing and saves nothing for an archive answered without content", async () => {
    const { files, shell } = ctx;
    await run(files.handleEditRequest(req()));
    const saves = shell.saves;
    await vi.advanceTimersByTimeAsync(100);
    expect(shell.callsOf("download_and_extract_zip")).toHaveLength(1);
    expect(files.files).toHaveLength(1);
    expect(shell.saves).toBe(saves);
  });

  it("only warns when the fetch fails; the document is checked out all the same", async () => {
    const { files, shell } = ctx;
    shell.fail.set("download_and_extract_zip", "ZIP_EXTRACT_FAILED::read zip: invalid archive");
    await run(files.handleEditRequest(req()));
    await vi.advanceTimersByTimeAsync(100);
    expect(shell.messages("warn")).toContain("Failed to download supplementary files: ZIP_EXTRACT_FAILED::read zip: invalid archive");
    expect(files.files.map((f) => f.status)).toEqual(["ready"]);
    expect(ctx.notices.seen).toEqual([]);
  });

  it("keeps going when the manifest cannot be deleted, and leaves no manifest record", async () => {
    const { files, service, shell } = ctx;
    service.zips.set("jobs/1234", { "a.jpg": "x", "_missing.txt": "b.pdf\t5\n" });
    shell.held.add("/data/Valuations/1234/Attachments/_missing.txt");
    await run(files.handleEditRequest(req()));
    await vi.advanceTimersByTimeAsync(100);
    expect(shell.messages("warn")[0]).toMatch(/^Could not delete \/data\/Valuations\/1234\/Attachments\/_missing.txt: /);
    expect(files.files.filter((f) => !f.isPrimary).map((f) => f.filename)).toEqual(["a.jpg", "b.pdf"]);
  });
});

describe("openFile", () => {
  it("keeps an office document opening until its lock appears, up to a minute; a later lock still marks it", async () => {
    const { files, shell, service } = ctx;
    service.editorLocks = false;
    service.docs.set("1", ["slow.docx", WORD]);
    const p = files.handleEditRequest(req({ id: "1" }));
    await vi.advanceTimersByTimeAsync(20_000);
    const path = files.files[0].localPath;
    expect(files.files[0].status).toBe("opening");
    shell.openInEditor(path);
    await vi.advanceTimersByTimeAsync(400);
    await p;
    expect(files.files[0].status).toBe("ready");

    shell.closeEditor(path);
    const q = files.openFile(files.files[0].id);
    await vi.advanceTimersByTimeAsync(59_000);
    expect(files.files[0].status).toBe("opening");
    await vi.advanceTimersByTimeAsync(1_500);
    await q;
    expect(files.files[0].status).toBe("ready");
    expect(shell.messages("debug")).toContain("Office lock file not detected within 60000ms");
    shell.openInEditor(path);
    shell.fireWatch("/data/Valuations/1234/Editing", [shell.lockPathOf(path)]);
    await vi.advanceTimersByTimeAsync(0);
    expect(files.isLocked(files.files[0].id)).toBe(true);
  });

  it("opens a related attachment without a status change, and lets a failure reach the caller", async () => {
    const { files, shell } = ctx;
    await seed(ctx, [record({ id: "s", isPrimary: false, localPath: "/data/Valuations/1234/Attachments/a.jpg", mimetype: "" })]);
    shell.fail.set("open_data_path", "open_path /data/x: not found");
    await expect(files.openFile("s")).rejects.toBe("open_path /data/x: not found");
    expect(files.files[0].status).toBe("ready");
  });

  it("turns a failed open of a document into a warn line and an error notice, and leaves it ready", async () => {
    const { files, shell, notices } = ctx;
    await seed(ctx, [record({ id: "d", localPath: "/data/Valuations/1234/Editing/a.docx", filename: "a.docx" })]);
    shell.fail.set("open_data_path", "open_path a: no program");
    await run(files.openFile("d"));
    expect(files.files[0].status).toBe("ready");
    expect(shell.messages("warn")).toEqual(["Error while opening a.docx: open_path a: no program"]);
    expect(notices.seen).toEqual([{ kind: "error", text: 'Couldn\'t open "a.docx": open_path a: no program' }]);
    expect(perfLines()).toContain("[perf:open-file] open-file failed total 0ms (open_path a: no program)");
  });
});
