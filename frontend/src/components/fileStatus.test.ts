import { describe, expect, it } from "vitest";
import {
  canDiscard,
  canSendBack,
  collectionIcon,
  displayName,
  failedOpLabel,
  isBusy,
  mimeIcon,
  relativeAge,
  retryTooltip,
  sheetMimeIcon,
  statusColor,
  statusIcon,
  statusText,
} from "./fileStatus";

describe("file status presentation", () => {
  it.each([
    ["ready", true, "Editing", "info", "mdi-pencil-outline"],
    ["ready", false, "Ready to edit", "success", "mdi-check-circle"],
    ["downloading", false, "Downloading…", "info", "mdi-circle-medium"],
    ["opening", false, "Opening…", "info", "mdi-circle-medium"],
    ["uploading", false, "Sending back…", "warning", "mdi-circle-medium"],
    ["discarding", false, "Discarding…", "on-surface-variant", "mdi-circle-medium"],
    ["pending-cleanup", false, "Close file to finish cleanup", "warning", "mdi-clock-alert-outline"],
    ["weird", false, "weird", undefined, "mdi-circle-medium"],
  ])("%s (locked %s) reads %s", (status, locked, label, color, icon) => {
    expect(statusText({ status }, locked)).toBe(label);
    expect(statusColor(status, locked)).toBe(color);
    expect(statusIcon(status, locked)).toBe(icon);
  });

  it("an error shows its failed operation", () => {
    expect(statusText({ status: "error", failedOp: "download" })).toBe("Download failed");
    expect(statusText({ status: "error", failedOp: "upload" })).toBe("Upload failed");
    expect(statusText({ status: "error", failedOp: "discard" })).toBe("Discard failed");
    expect(statusText({ status: "error" })).toBe("Failed");
    expect(failedOpLabel("other")).toBe("Failed");
    expect(statusColor("error")).toBe("error");
    expect(statusIcon("error")).toBe("mdi-alert-circle");
  });

  it("retry tooltips name the raw operation", () => {
    expect(retryTooltip("download")).toBe("Retry download");
    expect(retryTooltip("upload")).toBe("Retry upload");
    expect(retryTooltip(undefined)).toBe("Retry operation");
  });

  it("names a file without a name by its state", () => {
    expect(displayName({ filename: "", status: "error" })).toBe("Unknown file");
    expect(displayName({ filename: "", status: "downloading" })).toBe("Downloading…");
    expect(displayName({ filename: "a.docx", status: "error" })).toBe("a.docx");
  });

  it("busy, send-back and discard rules", () => {
    for (const s of ["downloading", "opening", "uploading", "discarding"]) expect(isBusy({ status: s })).toBe(true);
    expect(isBusy({ status: "ready" })).toBe(false);
    expect(canSendBack({ status: "ready" }, false)).toBe(true);
    expect(canSendBack({ status: "ready" }, true)).toBe(false);
    expect(canSendBack({ status: "error" }, false)).toBe(false);
    expect(canDiscard({ status: "error" }, false)).toBe(true);
    expect(canDiscard({ status: "ready" }, true)).toBe(false);
    expect(canDiscard({ status: "pending-cleanup" }, false)).toBe(false);
    expect(canDiscard({ status: "uploading" }, false)).toBe(false);
  });
});

describe("icons", () => {
  it.each([
    ["application/vnd.openxmlformats-officedocument.wordprocessingml.document", "mdi-file-word"],
    ["application/vnd.oasis.opendocument.text", "mdi-file-word"],
    ["application/vnd.ms-excel", "mdi-file-excel"],
    ["application/vnd.oasis.opendocument.spreadsheet", "mdi-file-excel"],
    ["application/vnd.ms-powerpoint", "mdi-file-powerpoint"],
    ["application/vnd.oasis.opendocument.presentation", "mdi-file-powerpoint"],
    ["application/pdf", "mdi-file-pdf-box"],
    ["image/png", "mdi-file-image"],
    ["text/plain", "mdi-file-document-outline"],
    ["video/mp4", "mdi-file-outline"],
    ["", "mdi-file-outline"],
  ])("page icon of %s is %s", (m, icon) => expect(mimeIcon(m)).toBe(icon));

  it("the sheet also knows video and audio", () => {
    expect(sheetMimeIcon("video/mp4")).toBe("mdi-file-video");
    expect(sheetMimeIcon("audio/mpeg")).toBe("mdi-file-music");
    expect(sheetMimeIcon("")).toBe("mdi-file-outline");
    expect(sheetMimeIcon("application/pdf")).toBe("mdi-file-pdf-box");
  });

  it("collection icons, with a folder for the rest", () => {
    expect(collectionIcon("Valuations")).toBe("mdi-clipboard-text");
    expect(collectionIcon("Company")).toBe("mdi-domain");
    expect(collectionIcon("Templates")).toBe("mdi-folder-outline");
  });
});

describe("relativeAge", () => {
  const now = Date.parse("2025-03-04T12:00:00.000Z");
  const ago = (ms: number) => new Date(now - ms).toISOString();
  it.each([
    [30_000, "just now"],
    [-60_000 * 5, "just now"],
    [2 * 60_000, "2m ago"],
    [59 * 60_000, "59m ago"],
    [60 * 60_000, "1h ago"],
    [47 * 3600_000, "1d ago"],
    [49 * 3600_000, "2d ago"],
  ])("%d ms ago reads %s", (ms, text) => expect(relativeAge(ago(ms), now)).toBe(text));
});
