// @vitest-environment jsdom
import "../testing/dom";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { nextTick } from "vue";
import { file, group, installFakeShell, useFakeFilesStore } from "../testing/fakes";
import { mountPage } from "../testing/mount";
import type { GroupView } from "./fileStatus";
import JobDetailSheet from "./JobDetailSheet.vue";

vi.mock("../stores/files", async () => ({ useFilesStore: (await import("../testing/fakes")).useFakeFilesStore }));

const tid = (id: string) => `[data-testid="${id}"]`;
const q = (id: string) => document.querySelector<HTMLElement>(tid(id));
const qa = (id: string) => [...document.querySelectorAll<HTMLElement>(tid(id))];
const text = (el: Element | null) => el?.textContent?.replace(/\s+/g, " ").trim();

const attachments = ["Site Plan.pdf", "photos/site.JPG", "floorplan.docx", "notes.txt", "README"].map((filename, i) =>
  file({ id: `s${i}`, filename, mimetype: "" }),
);

async function open(g: GroupView) {
  installFakeShell();
  const m = await mountPage(JobDetailSheet, { props: { group: g } });
  await nextTick();
  return m;
}

async function typeFilter(value: string) {
  const input = q("attachment-filter")!.querySelector("input")!;
  input.value = value;
  input.dispatchEvent(new Event("input"));
  await nextTick();
  return input;
}

beforeEach(() => {
  document.body.innerHTML = "";
});
afterEach(() => {
  document.body.innerHTML = "";
});

describe("JobDetailSheet filters", () => {
  it("the text filter matches any case; the count reads shown / all; Escape empties it", async () => {
    await open(group({ key: "g", report: file({ id: "r" }), supplementary: attachments }));
    expect(text(q("attachment-count"))).toBe("5");
    const input = await typeFilter("PLAN");
    expect(qa("attachment-name").map(text)).toEqual(["Site Plan.pdf", "floorplan.docx"]);
    expect(text(q("attachment-count"))).toBe("2 / 5");
    input.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true }));
    await nextTick();
    expect(text(q("attachment-count"))).toBe("5");
    expect(qa("attachment-row")).toHaveLength(5);
  });

  it("types combine with each other by or and with the text by and", async () => {
    await open(group({ key: "g", supplementary: attachments }));
    q("type-image")!.click();
    await nextTick();
    q("type-pdf")!.click();
    await nextTick();
    expect(qa("attachment-name").map(text)).toEqual(["Site Plan.pdf", "photos/site.JPG"]);
    await typeFilter("site.");
    expect(qa("attachment-name").map(text)).toEqual(["photos/site.JPG"]);
    await typeFilter("zzz");
    expect(q("no-matches")).not.toBeNull();
  });

  it("extension labels: JPG for a sub-folder image, none for a name without a dot", async () => {
    await open(group({ key: "g", supplementary: attachments }));
    const meta = qa("attachment-meta").map(text);
    expect(meta[1]).toBe("JPG");
    expect(meta[4]).toBe("");
  });

  it("no related attachments: the empty box, no filter, no chips, no Open folder, count 0", async () => {
    await open(group({ key: "g", report: file({ id: "r" }) }));
    expect(q("no-attachments")).not.toBeNull();
    expect(q("attachment-filter")).toBeNull();
    expect(q("type-pdf")).toBeNull();
    expect(q("sheet-open-folder")).toBeNull();
    expect(text(q("attachment-count"))).toBe("0");
  });

  it("an unavailable attachment stays listed with its reason and no actions", async () => {
    await open(
      group({
        key: "g",
        supplementary: [file({ id: "u", filename: "gone.pdf", status: "error", localPath: "" }), file({ id: "e", filename: "empty.pdf", status: "error", error: "File on server is empty" })],
      }),
    );
    const files = useFakeFilesStore();
    expect(qa("attachment-meta").map(text)).toEqual(["File unavailable on server", "File on server is empty"]);
    qa("attachment-row")[0].dispatchEvent(new MouseEvent("dblclick", { bubbles: true }));
    expect(files.spies.openFile).not.toHaveBeenCalled();
    expect(qa("attachment-row")[0].querySelectorAll("button")).toHaveLength(0);
  });
});

describe("JobDetailSheet editing list", () => {
  it("lists the report first as REPORT, the others as EDITING", async () => {
    await open(group({ key: "g", report: file({ id: "r", filename: "Report.docx" }), otherEditing: [file({ id: "o" })], totalEditing: 2 }));
    expect(qa("editing-tag").map(text)).toEqual(["REPORT", "EDITING"]);
    expect(text(q("editing-count"))).toBe("2");
  });

  it.each([
    ["Company", "COMPANY"],
    ["Templates", "TEMPLATES"],
  ])("without a report the files carry the collection %s as %s", async (collection, tag) => {
    await open(group({ key: "g", collection, otherEditing: [file({ id: "a" })] }));
    expect(qa("editing-tag").map(text)).toEqual([tag]);
  });

  it("a busy file shows a spinner and ignores double clicks, as a sent-back copy does; an error offers retry", async () => {
    await open(
      group({
        key: "g",
        otherEditing: [
          file({ id: "b", status: "uploading" }),
          file({ id: "e", status: "error", failedOp: "upload" }),
          file({ id: "p", status: "pending-cleanup" }),
        ],
        totalEditing: 3,
      }),
    );
    const files = useFakeFilesStore();
    const rows = qa("editing-row");
    expect(rows[0].querySelector(tid("busy-spinner"))).not.toBeNull();
    rows[0].dispatchEvent(new MouseEvent("dblclick", { bubbles: true }));
    rows[2].dispatchEvent(new MouseEvent("dblclick", { bubbles: true }));
    expect(files.spies.openFile).not.toHaveBeenCalled();
    rows[1].querySelector<HTMLElement>(tid("sheet-retry"))!.click();
    expect(files.spies.retry).toHaveBeenCalledWith("e");
    rows[1].dispatchEvent(new MouseEvent("dblclick", { bubbles: true }));
    expect(files.spies.openFile).toHaveBeenCalledWith("e");
  });

  it("the close button raises close", async () => {
    const { page } = await open(group({ key: "g" }));
    q("sheet-close")!.click();
    expect(page.emitted("close")).toHaveLength(1);
  });
});
