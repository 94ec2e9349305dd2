// @vitest-environment jsdom
import "../testing/dom";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { defineComponent, h, nextTick, ref } from "vue";
import { file, group, installFakeShell, useFakeFilesStore } from "../testing/fakes";
import { flush, mountPage } from "../testing/mount";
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

  it("Retry is off while an action works on the file", async () => {
    await open(group({ key: "g", otherEditing: [file({ id: "e", status: "error", failedOp: "upload" })] }));
    const files = useFakeFilesStore();
    files.actingIds.add("e");
    await nextTick();
    expect(q("sheet-retry")!.hasAttribute("disabled")).toBe(true);
    files.actingIds.delete("e");
    await nextTick();
    expect(q("sheet-retry")!.hasAttribute("disabled")).toBe(false);
  });

  it("the close button raises close", async () => {
    const { page } = await open(group({ key: "g" }));
    q("sheet-close")!.click();
    expect(page.emitted("close")).toHaveLength(1);
  });
});

describe("JobDetailSheet keyboard", () => {
  // The Files page's part: a button that opens the sheet, and the sheet's close clearing the group.
  async function withOpener(g: GroupView) {
    installFakeShell();
    const shown = ref<GroupView | null>(null);
    const Page = defineComponent({
      setup: () => () =>
        h("div", [
          h("button", { "data-testid": "opener", onClick: () => (shown.value = g) }, "View record details"),
          h(JobDetailSheet, { group: shown.value, onClose: () => (shown.value = null) }),
        ]),
    });
    await mountPage(Page);
    q("opener")!.focus();
    q("opener")!.click();
    await flush();
    return shown;
  }
  const key = (k: string, init: KeyboardEventInit = {}) =>
    document.activeElement!.dispatchEvent(new KeyboardEvent("keydown", { key: k, bubbles: true, cancelable: true, ...init }));
  const inSheet = () => q("job-sheet")!.contains(document.activeElement);

  it("takes focus when it opens and closes on Escape, giving focus back to what opened it", async () => {
    const shown = await withOpener(group({ key: "g", report: file({ id: "r" }), supplementary: attachments }));
    expect(document.activeElement).toBe(q("sheet-close"));
    key("Escape");
    await flush();
    expect(shown.value).toBeNull();
    expect(document.activeElement).toBe(q("opener"));
  });

  it("Tab from the last stop and Shift+Tab from the first stay inside the sheet", async () => {
    await withOpener(group({ key: "g", report: file({ id: "r" }), supplementary: attachments }));
    const stops = [...q("job-sheet")!.querySelectorAll<HTMLElement>("button, input")];
    stops[stops.length - 1].focus();
    key("Tab");
    expect(document.activeElement).toBe(q("sheet-close"));
    key("Tab", { shiftKey: true });
    expect(document.activeElement).toBe(stops[stops.length - 1]);
    expect(inSheet()).toBe(true);
    // Focus taken outside comes back in at the first stop.
    q("opener")!.focus();
    q("job-sheet")!.querySelector<HTMLElement>(".sheet-body")!.dispatchEvent(
      new KeyboardEvent("keydown", { key: "Tab", bubbles: true, cancelable: true }),
    );
    expect(document.activeElement).toBe(q("sheet-close"));
  });

  it("rows are tab stops that open with Enter as with a double click; Enter on a row's button is the button's", async () => {
    await withOpener(
      group({
        key: "g",
        report: file({ id: "r" }),
        otherEditing: [file({ id: "b", status: "uploading" })],
        supplementary: [file({ id: "s", filename: "site.pdf" }), file({ id: "u", filename: "gone.pdf", status: "error" })],
        totalEditing: 2,
      }),
    );
    const files = useFakeFilesStore();
    const rows = [...qa("editing-row"), ...qa("attachment-row")];
    // Each row, then its buttons, in the order Tab walks.
    const stops = [...q("job-sheet")!.querySelectorAll<HTMLElement>('button, input, [tabindex="0"]')];
    for (const r of rows) expect(stops).toContain(r);
    const reveal = qa("attachment-row")[0].querySelectorAll<HTMLElement>("button")[1];
    expect(stops.indexOf(reveal)).toBeGreaterThan(stops.indexOf(qa("attachment-row")[0]));
    for (const r of rows) {
      r.focus();
      key("Enter");
    }
    // The busy copy and the unavailable attachment open nothing, as on a double click.
    expect(files.spies.openFile.mock.calls).toEqual([["r"], ["s"]]);
    reveal.focus();
    key("Enter");
    expect(files.spies.openFile).toHaveBeenCalledTimes(2);
    // The trap walks the rows too: Shift+Tab from the first stop reaches the last row.
    q("sheet-close")!.focus();
    key("Tab", { shiftKey: true });
    expect(document.activeElement).toBe(qa("attachment-row")[1]);
  });

  it("Escape in a filter with text empties it and keeps the sheet; on an empty filter it closes", async () => {
    const shown = await withOpener(group({ key: "g", report: file({ id: "r" }), supplementary: attachments }));
    const input = await typeFilter("plan");
    input.focus();
    key("Escape");
    await flush();
    expect(input.value).toBe("");
    expect(shown.value).not.toBeNull();
    key("Escape");
    await flush();
    expect(shown.value).toBeNull();
  });
});
