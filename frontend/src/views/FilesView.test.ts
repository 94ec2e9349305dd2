// @vitest-environment jsdom
import "../testing/dom";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createPinia, setActivePinia } from "pinia";
import { nextTick } from "vue";
import { file, group, installFakeShell, useFakeAppStore, useFakeFilesStore } from "../testing/fakes";
import { flush, mountPage } from "../testing/mount";
import type { GroupView } from "../components/fileStatus";
import FilesView from "./FilesView.vue";

vi.mock("../stores/files", async () => ({ useFilesStore: (await import("../testing/fakes")).useFakeFilesStore }));
vi.mock("../stores/app", async () => {
  const f = await import("../testing/fakes");
  return { useAppStore: f.useFakeAppStore, environmentLabel: f.fakeEnvironmentLabel };
});
vi.mock("../notifications/store", async () => ({
  useNotificationsStore: (await import("../testing/fakes")).useFakeNotificationsStore,
}));
const confirm = vi.hoisted(() => ({
  confirmSendBack: vi.fn(async (_n: string) => true),
  confirmDiscard: vi.fn(async (_n: string) => true),
  confirmDiscardGroup: vi.fn(async (_r: string) => true),
  confirmDiscardReport: vi.fn(async (_r: string) => true),
  confirmClearLocalFiles: vi.fn(async () => true),
  confirmResetApp: vi.fn(async () => true),
}));
vi.mock("../notifications", () => confirm);

let shell: ReturnType<typeof installFakeShell>;

async function show(groups: GroupView[], opts: { key?: string; tokensLoading?: boolean; fileCount?: number } = {}) {
  const pinia = createPinia();
  setActivePinia(pinia);
  const app = useFakeAppStore();
  app.keys.live = opts.key ?? "abcd1234efgh";
  app.tokensLoading = opts.tokensLoading ?? false;
  const files = useFakeFilesStore();
  files.editingGroups = groups;
  files.fileCount = opts.fileCount ?? groups.reduce((n, g) => n + g.totalEditing, 0);
  const m = await mountPage(FilesView, { pinia });
  await nextTick();
  return { ...m, files, app };
}

const tid = (id: string) => `[data-testid="${id}"]`;
const tooltipOf = (el: Element) => document.getElementById(el.getAttribute("aria-describedby") ?? "")?.textContent?.trim();

beforeEach(() => {
  shell = installFakeShell();
  for (const f of Object.values(confirm)) f.mockClear().mockResolvedValue(true);
});
afterEach(() => {
  document.body.innerHTML = "";
});

describe("FilesView header and body", () => {
  it.each([
    [[group({ key: "a", totalEditing: 2 }), group({ key: "b", ref: "9" })], "3 files across 2 records"],
    [[group({ key: "a" })], "1 file across 1 record"],
    [[], "No files checked out"],
  ])("subtitle of %#", async (groups, text) => {
    const { wrapper } = await show(groups);
    expect(wrapper.get(tid("files-subtitle")).text().replace(/\s+/g, " ")).toBe(text);
  });

  it("without a key for the environment the onboarding panel shows even with files, and the header counts them", async () => {
    const { wrapper, router } = await show([group({ key: "a", otherEditing: [file({ id: "x" })] })], { key: "" });
    expect(wrapper.find(tid("files-onboarding")).exists()).toBe(true);
    expect(wrapper.find(tid("files-grid")).exists()).toBe(false);
    expect(wrapper.get(tid("files-subtitle")).text()).toContain("1 file across 1 record");
    await wrapper.get(tid("go-to-settings")).trigger("click");
    await flush();
    expect(router.currentRoute.value.fullPath).toBe("/settings?highlight=api-key");
  });

  it("while the keys are being read it shows the empty state or the grid, never the onboarding", async () => {
    let { wrapper } = await show([], { key: "", tokensLoading: true });
    expect(wrapper.find(tid("files-empty")).exists()).toBe(true);
    expect(wrapper.find(tid("files-onboarding")).exists()).toBe(false);
    document.body.innerHTML = "";
    ({ wrapper } = await show([group({ key: "a", otherEditing: [file({ id: "x" })] })], { key: "", tokensLoading: true }));
    expect(wrapper.find(tid("files-grid")).exists()).toBe(true);
  });
});

describe("FilesView group cards", () => {
  it("environment chips: none for live, Staging in warning, Dev in secondary", async () => {
    const { wrapper } = await show([
      group({ key: "Valuations/1", originHost: "api.example.test" }),
      group({ key: "Staging/Valuations/1", originHost: "api-staging.example.test" }),
      group({ key: "Dev/Valuations/1", originHost: "localhost:3000" }),
    ]);
    const chip = (key: string) => wrapper.find(`[data-group="${key}"] ${tid("env-chip")}`);
    expect(chip("Valuations/1").exists()).toBe(false);
    expect(chip("Staging/Valuations/1").text()).toBe("Staging");
    expect(chip("Staging/Valuations/1").classes()).toContain("bg-warning");
    expect(chip("Dev/Valuations/1").text()).toBe("Dev");
    expect(chip("Dev/Valuations/1").classes()).toContain("bg-secondary");
  });

  it("a report whose download failed: Unknown file, Download failed, its error, Retry, no Edit, discard enabled", async () => {
    const report = file({ id: "r", status: "error", failedOp: "download", filename: "", localPath: "", error: "HTTP 500" });
    const { wrapper, files } = await show([group({ key: "g", report })]);
    expect(wrapper.get(tid("report-name")).text()).toBe("Unknown file");
    expect(wrapper.get(tid("report-status")).text()).toBe("Download failed");
    expect(wrapper.get(tid("report-error")).text()).toBe("HTTP 500");
    expect(wrapper.find(tid("report-edit")).exists()).toBe(false);
    expect(wrapper.get(tid("report-discard")).attributes("disabled")).toBeUndefined();
    expect(tooltipOf(wrapper.get(tid("report-retry")).element)).toBe("Retry download");
    await wrapper.get(tid("report-retry")).trigger("click");
    expect(files.spies.retry).toHaveBeenCalledWith("r");
    expect(confirm.confirmSendBack).not.toHaveBeenCalled();
  });

  it("a ready file open in its editor reads Editing, says why it cannot be sent back or discarded; Edit stays enabled", async () => {
    const f = file({ id: "o" });
    const r = file({ id: "r", mode: "report" });
    const { wrapper, files } = await show([group({ key: "g", report: r, otherEditing: [f], totalEditing: 2 })]);
    expect(wrapper.find(tid("row-lock-hint")).exists()).toBe(false);
    files.lockedFileIds.add("o");
    files.lockedFileIds.add("r");
    await nextTick();
    const hint = "The editor still has this file open. Close it there to send it back; if the editor has ended, open the file and close it again.";
    expect(wrapper.get(tid("row-lock-hint")).text()).toBe(hint);
    expect(wrapper.get(tid("report-lock-hint")).text()).toBe(hint);
    files.lockedFileIds.delete("r");
    expect(wrapper.get(tid("file-status")).text()).toBe("Editing");
    expect(wrapper.get(tid("row-send-back")).attributes("disabled")).toBeDefined();
    expect(wrapper.get(tid("row-discard")).attributes("disabled")).toBeDefined();
    expect(wrapper.get(tid("row-edit")).attributes("disabled")).toBeUndefined();
    files.lockedFileIds.delete("o");
    await nextTick();
    expect(wrapper.find(tid("file-status")).exists()).toBe(false);
    expect(wrapper.get(tid("row-send-back")).attributes("disabled")).toBeUndefined();
  });

  it("pending-cleanup: a row offers no action; the report tile has no action and no Edit, discard disabled", async () => {
    const report = file({ id: "r", status: "pending-cleanup" });
    const other = file({ id: "o", status: "pending-cleanup" });
    const { wrapper } = await show([group({ key: "g", report, otherEditing: [other], totalEditing: 2 })]);
    const row = wrapper.get(tid("file-row"));
    expect(row.find(tid("row-edit")).exists()).toBe(false);
    expect(row.find(tid("row-send-back")).exists()).toBe(false);
    expect(row.find(tid("row-discard")).exists()).toBe(false);
    expect(wrapper.find(tid("report-send-back")).exists()).toBe(false);
    expect(wrapper.find(tid("report-retry")).exists()).toBe(false);
    expect(wrapper.find(tid("report-edit")).exists()).toBe(false);
    expect(wrapper.get(tid("report-discard")).attributes("disabled")).toBeDefined();
    expect(wrapper.get(tid("report-status")).text()).toBe("Close file to finish cleanup");
    expect(wrapper.get(".report-tile").classes()).toContain("tile-pending");
  });

  it("a group without a report: no Also editing label, buttons always shown, no footer", async () => {
    const { wrapper } = await show([group({ key: "Company/Files", collection: "Company", otherEditing: [file({ id: "a" })] })]);
    expect(wrapper.find(tid("also-editing")).exists()).toBe(false);
    expect(wrapper.get(tid("file-row")).classes()).toContain("buttons-always");
    expect(wrapper.find(tid("card-footer")).exists()).toBe(false);
  });

  it("two related files of which one is unavailable: the link warns", async () => {
    const supplementary = [file({ id: "s1", mimetype: "" }), file({ id: "s2", status: "error", localPath: "" })];
    const { wrapper } = await show([group({ key: "g", report: file({ id: "r" }), supplementary })]);
    const link = wrapper.get(tid("details-link"));
    expect(link.text().replace(/\s+/g, " ")).toContain("2 related files — some unavailable");
    expect(link.classes()).toContain("text-warning");
    expect(tooltipOf(wrapper.get(tid("unavailable-note")).element)).toBe("1 attachment(s) could not be downloaded.");
  });

  it("the details link opens the sheet; its close event closes it", async () => {
    const { wrapper } = await show([group({ key: "g", report: file({ id: "r" }) })]);
    expect(wrapper.findComponent({ name: "JobDetailSheet" }).props("group")).toBeNull();
    await wrapper.get(tid("details-link")).trigger("click");
    expect(wrapper.findComponent({ name: "JobDetailSheet" }).props("group")?.key).toBe("g");
    wrapper.findComponent({ name: "JobDetailSheet" }).vm.$emit("close");
    await nextTick();
    expect(wrapper.findComponent({ name: "JobDetailSheet" }).props("group")).toBeNull();
  });
});

describe("FilesView actions", () => {
  it("send back asks first with the file name; a declined confirmation does nothing", async () => {
    const f = file({ id: "o", filename: "Valuation.docx" });
    const { wrapper, files } = await show([group({ key: "g", otherEditing: [f] })]);
    confirm.confirmSendBack.mockResolvedValueOnce(false);
    await wrapper.get(tid("row-send-back")).trigger("click");
    await flush();
    expect(confirm.confirmSendBack).toHaveBeenCalledWith("Valuation.docx");
    expect(files.spies.sendBack).not.toHaveBeenCalled();
    await wrapper.get(tid("row-send-back")).trigger("click");
    await flush();
    expect(files.spies.sendBack).toHaveBeenCalledWith("o");
  });

  it("discarding the report asks with the record's label", async () => {
    const { wrapper, files } = await show([group({ key: "g", collection: "Valuations", ref: "1234", report: file({ id: "r" }) })]);
    await wrapper.get(tid("report-discard")).trigger("click");
    await flush();
    expect(confirm.confirmDiscardReport).toHaveBeenCalledWith("Valuations 1234");
    // With the copy as it was at the question, which the store compares before it deletes.
    expect(files.spies.discardReportAndAttachments).toHaveBeenCalledWith("g", new Map([["r", null]]));
  });

  it("Discard all of the group shown in the sheet closes the sheet", async () => {
    const { wrapper, files } = await show([group({ key: "g", report: file({ id: "r" }) })]);
    await wrapper.get(tid("details-link")).trigger("click");
    await wrapper.get(tid("group-menu")).trigger("click");
    await flush();
    const item = document.querySelector<HTMLElement>(tid("discard-all"))!;
    item.click();
    await flush();
    expect(confirm.confirmDiscardGroup).toHaveBeenCalledWith("Valuations 1234", ["TEZ at api.example.test"]);
    expect(files.spies.discardGroup).toHaveBeenCalledWith("g", new Map([["r", null]]));
    expect(wrapper.findComponent({ name: "JobDetailSheet" }).props("group")).toBeNull();
  });
});

describe("FilesView while an action works on a file", () => {
  it("every action button of a taken file is off, Retry included; the other file's stay on", async () => {
    const report = file({ id: "r", status: "error", failedOp: "upload", error: "HTTP 500" });
    const failed = file({ id: "f", status: "error", failedOp: "upload", error: "HTTP 500" });
    const ready = file({ id: "o" });
    const { wrapper, files } = await show([group({ key: "g", report, otherEditing: [failed, ready], totalEditing: 3 })]);
    files.actingIds.add("r");
    files.actingIds.add("f");
    await nextTick();
    const [failedRow, readyRow] = wrapper.findAll(tid("file-row"));
    for (const b of [wrapper.get(tid("report-retry")), wrapper.get(tid("report-discard")), failedRow.get(tid("row-retry")), failedRow.get(tid("row-discard")), failedRow.get(tid("row-edit"))])
      expect(b.attributes("disabled")).toBeDefined();
    for (const b of [readyRow.get(tid("row-send-back")), readyRow.get(tid("row-discard")), readyRow.get(tid("row-edit"))])
      expect(b.attributes("disabled")).toBeUndefined();
    files.actingIds.clear();
    await nextTick();
    expect(failedRow.get(tid("row-retry")).attributes("disabled")).toBeUndefined();
    expect(wrapper.get(tid("report-retry")).attributes("disabled")).toBeUndefined();
  });
});

describe("FilesView: a copy kept after its discard, no longer locked on the service", () => {
  it("says so on its row and its report tile, offers Send back, and gives way to the editor's hint while it is open", async () => {
    const hint = "No longer locked on the service: send it back to upload your changes.";
    const report = file({ id: "r", mode: "report", unlocked: true });
    const other = file({ id: "o", unlocked: true });
    const { wrapper, files } = await show([group({ key: "g", report, otherEditing: [other], totalEditing: 2 })]);
    expect(wrapper.get(tid("report-unlocked")).text()).toBe(hint);
    expect(wrapper.get(tid("report-status")).text()).toBe("Unlocked: send back to keep changes");
    expect(wrapper.get(tid("row-unlocked")).text()).toBe(hint);
    expect(wrapper.get(tid("row-send-back")).attributes("disabled")).toBeUndefined();
    files.lockedFileIds.add("o");
    await nextTick();
    expect(wrapper.find(tid("row-unlocked")).exists()).toBe(false);
  });
});

describe("FilesView: a copy that was not found", () => {
  it("reads Not found with its text, offers Sync and a confirmed Discard, never Retry, Edit or Send back", async () => {
    const text = "The local copy was not found at /data/g.docx. If it was moved, put it back and Sync; Discard unlocks it on the service.";
    const report = file({ id: "r", status: "missing", error: text });
    const other = file({ id: "g", status: "missing", error: text });
    const { wrapper, files } = await show([group({ key: "g", report, otherEditing: [other], totalEditing: 2 })]);
    const row = wrapper.get(tid("file-row"));
    expect(wrapper.get(tid("report-status")).text()).toBe("Not found");
    expect(wrapper.get(tid("report-error")).text()).toBe(text);
    expect(row.get(tid("file-status")).text()).toBe("Not found");
    expect(row.get(tid("row-missing")).text()).toBe(text);
    expect(row.classes()).toContain("buttons-always");
    for (const id of ["report-retry", "report-send-back", "report-edit"]) expect(wrapper.find(tid(id)).exists()).toBe(false);
    for (const id of ["row-retry", "row-send-back", "row-edit"]) expect(row.find(tid(id)).exists()).toBe(false);
    await wrapper.get(tid("report-sync")).trigger("click");
    await row.get(tid("row-sync")).trigger("click");
    expect(files.spies.reconcileStoreWithDisk).toHaveBeenCalledTimes(2);
    await row.get(tid("row-discard")).trigger("click");
    await flush();
    expect(confirm.confirmDiscard).toHaveBeenCalledWith("g.docx");
    expect(files.spies.discard).toHaveBeenCalledWith("g", new Map([["g", null]]));
  });

  it("Retry of a failed discard asks as Discard does; declined, nothing is discarded", async () => {
    const f = file({ id: "d", status: "error", failedOp: "discard", error: "Unlock failed" });
    const { wrapper, files } = await show([group({ key: "g", otherEditing: [f] })]);
    confirm.confirmDiscard.mockResolvedValueOnce(false);
    await wrapper.get(tid("row-retry")).trigger("click");
    await flush();
    expect(confirm.confirmDiscard).toHaveBeenCalledWith("d.docx");
    expect(files.spies.retry).not.toHaveBeenCalled();
    await wrapper.get(tid("row-retry")).trigger("click");
    await flush();
    expect(files.spies.retry).toHaveBeenCalledWith("d", new Map([["d", null]]));
  });
});

describe("FilesView: a card with copies from two dev hosts", () => {
  it("says whose each file is, and Discard all names both servers", async () => {
    const report = file({ id: "r", srcHost: "localhost:3000", mode: "report" });
    const other = file({ id: "o", srcHost: "localhost:4000" });
    const { wrapper } = await show([group({ key: "Dev/Valuations/1234", originHost: "localhost:3000", report, otherEditing: [other], totalEditing: 2 })]);
    expect(wrapper.findAll(tid("file-host")).map((w) => w.text())).toEqual(["localhost:3000", "localhost:4000"]);
    await wrapper.get(tid("group-menu")).trigger("click");
    await flush();
    document.querySelector<HTMLElement>(tid("discard-all"))!.click();
    await flush();
    expect(confirm.confirmDiscardGroup).toHaveBeenCalledWith("Valuations 1234", [
      "the Dev system at localhost:3000",
      "the Dev system at localhost:4000",
    ]);
  });

  it("a card of one server names no host on its files", async () => {
    const { wrapper } = await show([group({ key: "g", report: file({ id: "r" }), otherEditing: [file({ id: "o" })], totalEditing: 2 })]);
    expect(wrapper.find(tid("file-host")).exists()).toBe(false);
  });
});
