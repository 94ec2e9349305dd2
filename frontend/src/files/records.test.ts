import { describe, expect, it, vi } from "vitest";
import { AppError, liveApiHost, stagingApiHost } from "./testing/fakeCore";

vi.mock("./coreDeps", () => import("./testing/fakeCore"));
vi.mock("../stores/app", () => import("./testing/fakeCore"));

import { parseMissingManifest } from "./manifest";
import { editingGroupsOf, environmentPhrase, errorTextForHost, groupFiles, systemPhrase } from "./records";
import type { CheckedOutFile } from "./types";

let n = 0;
function rec(over: Partial<CheckedOutFile>): CheckedOutFile {
  n++;
  return {
    id: `id-${n}`,
    attachmentId: `a-${n}`,
    localPath: `/data/f${n}`,
    filename: `f${n}.docx`,
    mimetype: "application/msword",
    srcCollection: "jobs",
    srcRef: "1234",
    srcHost: liveApiHost,
    mode: "attachment",
    isPrimary: true,
    checkedOutAt: "2025-03-04T09:15:02.123Z",
    status: "ready",
    ...over,
  };
}

const supp = (over: Partial<CheckedOutFile> = {}) => rec({ isPrimary: false, attachmentId: "", mimetype: "", ...over });

describe("editing groups", () => {
  it("splits a job into its report, other documents and related attachments", () => {
    const report = rec({ mode: "report", address: "1 High St" });
    const files = [rec({}), report, rec({}), ...Array.from({ length: 5 }, () => supp())];
    const groups = editingGroupsOf(groupFiles(files));
    expect(groups).toHaveLength(1);
    const g = groups[0];
    expect(g.key).toBe("Valuations/1234");
    expect([g.collection, g.ref]).toEqual(["Valuations", "1234"]);
    expect(g.report).toBe(report);
    expect(g.otherEditing.map((f) => f.id)).toEqual([files[0].id, files[2].id]);
    expect(g.supplementary).toHaveLength(5);
    expect(g.totalEditing).toBe(3);
    // Address and host come from the first checked-out file, not the report.
    expect(g.address).toBeUndefined();
    expect(g.originHost).toBe(liveApiHost);
    expect(g.webUrl).toBe(`https://${liveApiHost}/valuations/1234`);
  });

  it("keeps a company document in report mode among the other documents", () => {
    const g = editingGroupsOf(groupFiles([rec({ srcCollection: "company", mode: "report" })]))[0];
    expect(g.key).toBe("Company/Files");
    expect(g.report).toBeNull();
    expect(g.otherEditing).toHaveLength(1);
  });

  it("groups by environment: live and staging apart, any two dev hosts together", () => {
    const keys = groupFiles([
      rec({}),
      rec({ srcHost: stagingApiHost }),
      rec({ srcHost: "localhost:3000" }),
      rec({ srcHost: "10.0.0.5" }),
    ]).map((g) => [g.key, g.files.length]);
    expect(keys).toEqual([
      ["Valuations/1234", 1],
      ["Staging/Valuations/1234", 1],
      ["Dev/Valuations/1234", 2],
    ]);
  });

  it("leaves out related attachments whose documents are gone", () => {
    const files = [supp({ srcRef: "9" }), rec({})];
    const all = groupFiles(files);
    expect(all.map((g) => g.key)).toEqual(["Valuations/9", "Valuations/1234"]);
    expect(editingGroupsOf(all).map((g) => g.key)).toEqual(["Valuations/1234"]);
  });

  it("has no page address for a record without a host", () => {
    const g = editingGroupsOf(groupFiles([rec({ srcHost: "" })]))[0];
    expect(g.webUrl).toBeUndefined();
    expect(g.key).toBe("Valuations/1234");
  });
});

describe("texts naming a server", () => {
  const auth = new AppError("AUTH_MISSING", "Authentication failed \u2014 check your API key");
  it.each([
    [auth, stagingApiHost, `Authentication failed for the Staging system (${stagingApiHost}) \u2014 check the API key for that environment in Settings.`],
    [auth, "localhost:3000", "Authentication failed for the Dev system (localhost:3000) \u2014 check the API key for that environment in Settings."],
    [auth, liveApiHost, "Authentication failed for the live system \u2014 check the API key for that environment in Settings."],
    [new AppError("DOWNLOAD_FAILED", "server said no"), stagingApiHost, "server said no"],
    [new Error("plain"), liveApiHost, "plain"],
    ["DOWNLOAD_FAILED::text", liveApiHost, "DOWNLOAD_FAILED::text"],
  ])("errorTextForHost %#", (e, host, want) => {
    expect(errorTextForHost(e, host)).toBe(want);
  });

  it("names the environment, or TEZ for the live service", () => {
    expect([environmentPhrase(liveApiHost), environmentPhrase(stagingApiHost), environmentPhrase("x:1")]).toEqual([
      "the live system",
      "the Staging system",
      "the Dev system",
    ]);
    expect([systemPhrase(""), systemPhrase(stagingApiHost)]).toEqual(["TEZ", "the Staging system"]);
  });
});

describe("missing-attachments manifest", () => {
  it("reads CRLF lines, skips comments and blank lines, defaults id and reason", () => {
    const text = "\uFEFF# service manifest\r\nplans/site.pdf\t77\tempty-content\r\n\r\n  # indented comment\r\nphoto.jpg\r\nx.doc\t\t\r\nmemo.txt\t12\tother\textra\r\n";
    expect(parseMissingManifest(text)).toEqual([
      { path: "plans/site.pdf", attachmentId: "77", reason: "empty-content" },
      { path: "photo.jpg", attachmentId: "", reason: "file-not-found" },
      { path: "x.doc", attachmentId: "", reason: "file-not-found" },
      { path: "memo.txt", attachmentId: "12", reason: "other" },
    ]);
  });
});
