import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installShell, removeShell, type FakeShell } from "./testing/fakeShell";
import { liveApiHost, stagingApiHost } from "./testing/fakeCore";

vi.mock("./coreDeps", () => import("./testing/fakeCore"));
vi.mock("../stores/app", () => import("./testing/fakeCore"));

import {
  collectionFolder,
  isOfficeLockPresent,
  isOfficeType,
  isSharedCollection,
  legacyRecordFolderName,
  lockFileCandidates,
  parentPath,
  pruneRecordFolder,
  recordFolder,
  recordFolderName,
  recordWebUrl,
  waitForOfficeLock,
} from "./layout";

let shell: FakeShell;
beforeEach(() => {
  shell = installShell();
});
afterEach(() => {
  vi.useRealTimers();
  removeShell();
});

describe("lockFileCandidates", () => {
  it.each([
    ["F\\report.docx", ["F\\~$port.docx", "F\\~$report.docx", "F\\.~lock.report.docx#"]],
    ["/data/Editing/report.docx", ["/data/Editing/~$port.docx", "/data/Editing/~$report.docx", "/data/Editing/.~lock.report.docx#"]],
    ["F/ab", ["F/~$ab", "F/~$ab", "F/.~lock.ab#"]],
    ["F/a", ["F/~$a", "F/~$a", "F/.~lock.a#"]],
    // The later of the two separators splits; characters, not UTF-16 units, are counted.
    ["C:\\x/y\\😀😀z.docx", ["C:\\x/y\\~$z.docx", "C:\\x/y\\~$😀😀z.docx", "C:\\x/y\\.~lock.😀😀z.docx#"]],
    ["report.docx", ["/~$port.docx", "/~$report.docx", "/.~lock.report.docx#"]],
  ])("%s", (path, want) => {
    expect(lockFileCandidates(path)).toEqual(want);
  });
});

describe("record folders", () => {
  it.each([
    [liveApiHost, "jobs", "1234", "/data/Valuations/1234"],
    ["", "jobs", "1234", "/data/Valuations/1234"],
    [stagingApiHost, "jobs", "1234", "/data/Staging/Valuations/1234"],
    ["localhost:8080", "jobs", "1234", "/data/Dev/Valuations/1234"],
    [`https://${liveApiHost}`, "jobs", "1234", "/data/Dev/Valuations/1234"],
    [liveApiHost, "templates", "quote", "/data/Templates/Quotes"],
    [liveApiHost, "templates", "job", "/data/Templates/Valuations"],
    [liveApiHost, "templates", "letters", "/data/Templates/letters"],
    [liveApiHost, "company", "anything", "/data/Company/Files"],
    [liveApiHost, "inspections", "9", "/data/Inspections/9"],
    // A reference the rule changes carries a mark of its own text.
    [liveApiHost, "sales", "a/b", /^\/data\/Sales\/a_b~[0-9a-f]{8}$/],
    [liveApiHost, "jobs", "../x", /^\/data\/Valuations\/_x~[0-9a-f]{8}$/],
    [liveApiHost, "jobs", "c:\\d", /^\/data\/Valuations\/c__d~[0-9a-f]{8}$/],
    [liveApiHost, "../../etc", "1", "/data/__etc/1"],
    // What would still name the collection folder itself stays one level down.
    [liveApiHost, "jobs", "....", /^\/data\/Valuations\/_~[0-9a-f]{8}$/],
    [liveApiHost, "jobs", ".", /^\/data\/Valuations\/_~[0-9a-f]{8}$/],
    // A NUL would end the path at the system call; no folder name holds one.
    [liveApiHost, "jobs", "12\u0000/x", /^\/data\/Valuations\/12__x~[0-9a-f]{8}$/],
    [liveApiHost, "in\u0000spections", "9", "/data/In_spections/9"],
  ])("%s %s %s", (host, coll, ref, want) => {
    if (typeof want === "string") expect(recordFolder("/data", host, coll, ref)).toBe(want);
    else expect(recordFolder("/data", host, coll, ref)).toMatch(want);
  });

  it("never gives two references one folder, and keeps the names that were already distinct", () => {
    const refs = ["A/B", "A_B", "A:B", "A\\B", "..A_B", "A_B~0"];
    const names = refs.map((r) => recordFolderName("jobs", r));
    expect(new Set(names).size).toBe(refs.length);
    expect(recordFolderName("jobs", "A_B")).toBe("A_B");
    expect(legacyRecordFolderName("jobs", "A/B")).toBe("A_B");
  });

  it("names other collections with a capital and keeps an empty one empty", () => {
    expect(collectionFolder("inspections")).toBe("Inspections");
    expect(collectionFolder("")).toBe("");
    expect(collectionFolder("quotes")).toBe("Quotes");
  });

  it("shares only templates and company", () => {
    expect([isSharedCollection("templates"), isSharedCollection("company")]).toEqual([true, true]);
    expect([isSharedCollection("jobs"), isSharedCollection(undefined), isSharedCollection(null)]).toEqual([false, false, false]);
  });

  it.each([
    ["/data/Valuations/1234", "/data/Valuations"],
    ["C:\\d\\x", "C:\\d"],
    ["noseparator", "noseparator"],
    ["/top", "/top"],
  ])("parentPath %s", (path, want) => {
    expect(parentPath(path)).toBe(want);
  });

  it("gives the record's page over HTTPS, or none for an unknown collection", () => {
    expect(recordWebUrl("localhost:3000", "jobs", "12")).toBe("https://localhost:3000/valuations/12");
    expect(recordWebUrl(liveApiHost, "company", "x")).toBe(`https://${liveApiHost}/settings/company-files`);
    expect(recordWebUrl(liveApiHost, "templates", "job")).toBe(`https://${liveApiHost}/settings/report-templates`);
    expect(recordWebUrl(liveApiHost, "inspections", "9")).toBeUndefined();
  });

  it("gives no page on a host the API client refuses", () => {
    expect(recordWebUrl("not-allowed.test", "jobs", "12")).toBeUndefined();
  });
});

describe("isOfficeType", () => {
  it.each([
    "application/msword",
    "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
    "application/vnd.ms-excel",
    "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
    "application/vnd.ms-powerpoint",
    "application/vnd.openxmlformats-officedocument.presentationml.presentation",
    "application/vnd.oasis.opendocument.text",
    "application/vnd.oasis.opendocument.spreadsheet",
    "application/vnd.oasis.opendocument.presentation",
    "text/csv",
    "text/tab-separated-values",
  ])("%s is office", (m) => {
    expect(isOfficeType(m)).toBe(true);
  });
  it.each(["application/pdf", "image/png", "image/jpeg", "text/csv; charset=utf-8", "", "application/MSWORD"])(
    "%s is not",
    (m) => {
      expect(isOfficeType(m)).toBe(false);
    },
  );
});

describe("waitForOfficeLock", () => {
  it("logs one warn line per failed test and gives up after about eight seconds", async () => {
    vi.useFakeTimers();
    shell.fail.set("is_office_locked", "data directory not configured");
    const started = Date.now();
    const p = waitForOfficeLock("/data/Valuations/1/Editing/a.docx");
    await vi.advanceTimersByTimeAsync(9000);
    expect(await p).toBe(false);
    const warns = shell.messages("warn");
    expect(warns.length).toBeGreaterThanOrEqual(26);
    expect(warns.length).toBeLessThanOrEqual(28);
    expect(warns[0]).toBe("is_office_locked failed for /data/Valuations/1/Editing/a.docx: data directory not configured");
    expect(shell.messages("debug")).toContain("Office lock file not detected within 8000ms");
    expect(Date.now() - started).toBeGreaterThanOrEqual(8000);
  });

  it("stops as soon as the lock is there", async () => {
    vi.useFakeTimers();
    const doc = "/data/Valuations/1/Editing/a.docx";
    shell.addFile(doc);
    const p = waitForOfficeLock(doc);
    await vi.advanceTimersByTimeAsync(1000);
    shell.openInEditor(doc);
    await vi.advanceTimersByTimeAsync(300);
    expect(await p).toBe(true);
    expect(shell.messages("debug")).toContain(`Office lock file detected for ${doc}`);
    expect(shell.callsOf("is_office_locked").length).toBeLessThanOrEqual(6);
  });
});

describe("the lock test", () => {
  it("gives its verdict when the log line cannot be written", async () => {
    shell.fail.set("plugin:log|log", "log plugin gone");
    shell.fail.set("is_office_locked", "data directory not configured");
    expect(await isOfficeLockPresent("/data/a.docx")).toBe(false);
  });
});

describe("pruneRecordFolder", () => {
  it("removes an empty Editing only while Attachments still holds files", async () => {
    shell.addDir("/data/Valuations/1234/Editing");
    shell.addFile("/data/Valuations/1234/Attachments/plan.pdf");
    await pruneRecordFolder("/data/Valuations/1234");
    expect(shell.has("/data/Valuations/1234/Editing")).toBe(false);
    expect(shell.has("/data/Valuations/1234/Attachments")).toBe(true);
    expect(shell.has("/data/Valuations/1234")).toBe(true);
    expect(shell.has("/data/Valuations")).toBe(true);
  });

  it("removes the record and collection folders once empty, never the data folder, silently", async () => {
    shell.addDir("/data/Staging/Valuations/1/Editing");
    await pruneRecordFolder("/data/Staging/Valuations/1");
    expect(shell.has("/data/Staging/Valuations")).toBe(false);
    expect(shell.has("/data/Staging")).toBe(true);
    expect(shell.logs).toEqual([]);
  });
});
