// Presentation of checked-out files, shared by the Files page and the record detail sheet.

import { nameInText } from "../files/names";
import { isTransient, type CheckedOutFile, type EditingGroup } from "../files/types";

/** A checked-out file record as the pages show it: the files store's own object. */
export type FileView = CheckedOutFile;

/** An editing group as the pages show it: the files store's own object. */
export type GroupView = EditingGroup;

export const isBusy = (f: { status: string }): boolean => isTransient(f.status);

/** Why Send back and Discard are off while an editor's lock file stands beside the document. */
export const LOCKED_HINT =
  "The editor still has this file open. Close it there to send it back; if the editor has ended, open the file and close it again.";

/** A copy kept after its discard, whose lock on the service was given up: only a Send back keeps its edits. */
export const UNLOCKED_HINT = "No longer locked on the service: send it back to upload your changes.";

export const isUnlockedCopy = (f: { status: string; unlocked?: boolean }, locked: boolean): boolean =>
  f.status === "ready" && !!f.unlocked && !locked;

export const canSendBack = (f: { status: string }, locked: boolean): boolean => f.status === "ready" && !locked;

export const canDiscard = (f: { status: string }, locked: boolean): boolean =>
  !isBusy(f) && f.status !== "pending-cleanup" && !locked;

export function displayName(f: { filename: string; status: string }): string {
  if (f.filename || f.status === "error") return nameInText(f);
  return "Downloading…";
}

export function failedOpLabel(failedOp: string | undefined): string {
  switch (failedOp) {
    case "download":
      return "Download failed";
    case "upload":
      return "Upload failed";
    case "discard":
      return "Discard failed";
    default:
      return "Failed";
  }
}

export const retryTooltip = (failedOp: string | undefined): string => `Retry ${failedOp || "operation"}`;

interface StatusLook {
  label: string;
  color: string | undefined;
  icon: string;
}

function statusLook(status: string, locked: boolean): StatusLook {
  switch (status) {
    case "ready":
      return locked
        ? { label: "Editing", color: "info", icon: "mdi-pencil-outline" }
        : { label: "Ready to edit", color: "success", icon: "mdi-check-circle" };
    case "downloading":
      return { label: "Downloading…", color: "info", icon: "mdi-circle-medium" };
    case "opening":
      return { label: "Opening…", color: "info", icon: "mdi-circle-medium" };
    case "uploading":
      return { label: "Sending back…", color: "warning", icon: "mdi-circle-medium" };
    case "discarding":
      return { label: "Discarding…", color: "on-surface-variant", icon: "mdi-circle-medium" };
    case "pending-cleanup":
      return { label: "Close file to finish cleanup", color: "warning", icon: "mdi-clock-alert-outline" };
    case "error":
      return { label: "Failed", color: "error", icon: "mdi-alert-circle" };
    case "missing":
      return { label: "Not found", color: "error", icon: "mdi-file-question-outline" };
    default:
      return { label: status, color: undefined, icon: "mdi-circle-medium" };
  }
}

export const statusLabel = (status: string, locked = false): string => statusLook(status, locked).label;
export const statusColor = (status: string, locked = false): string | undefined => statusLook(status, locked).color;
export const statusIcon = (status: string, locked = false): string => statusLook(status, locked).icon;

/** The chip text: the failed operation for an error, else the status label. */
export function statusText(f: { status: string; failedOp?: string; unlocked?: boolean }, locked = false): string {
  if (isUnlockedCopy(f, locked)) return "Unlocked: send back to keep changes";
  return f.status === "error" ? failedOpLabel(f.failedOp) : statusLabel(f.status, locked);
}

function officeIcon(m: string): string | undefined {
  if (m.includes("word") || m.includes("opendocument.text")) return "mdi-file-word";
  if (m.includes("excel") || m.includes("spreadsheet")) return "mdi-file-excel";
  if (m.includes("powerpoint") || m.includes("presentation")) return "mdi-file-powerpoint";
  if (m.includes("pdf")) return "mdi-file-pdf-box";
  if (m.startsWith("image/")) return "mdi-file-image";
  return undefined;
}

/** The Files page's icon of a MIME type. */
export function mimeIcon(mimetype: string): string {
  const m = mimetype ?? "";
  return officeIcon(m) ?? (m.startsWith("text/") ? "mdi-file-document-outline" : "mdi-file-outline");
}

/** The detail sheet's icon of a MIME type, which also knows video and audio. */
export function sheetMimeIcon(mimetype: string): string {
  const m = mimetype ?? "";
  const known = officeIcon(m);
  if (known) return known;
  if (m.startsWith("video/")) return "mdi-file-video";
  if (m.startsWith("audio/")) return "mdi-file-music";
  if (m.startsWith("text/")) return "mdi-file-document-outline";
  return "mdi-file-outline";
}

const collectionIcons: Record<string, string> = {
  Valuations: "mdi-clipboard-text",
  Sales: "mdi-tag-outline",
  Quotes: "mdi-comment-quote-outline",
  Requests: "mdi-inbox-arrow-down-outline",
  Company: "mdi-domain",
};

export const collectionIcon = (collection: string): string => collectionIcons[collection] ?? "mdi-folder-outline";

/** "just now", "{m}m ago", "{h}h ago" or "{d}d ago"; a time in the future is "just now". */
export function relativeAge(checkedOutAt: string, now: number = Date.now()): string {
  const m = Math.floor((now - new Date(checkedOutAt).getTime()) / 60000);
  if (!(m >= 1)) return "just now";
  if (m < 60) return `${m}m ago`;
  const h = Math.floor(m / 60);
  if (h < 24) return `${h}h ago`;
  return `${Math.floor(h / 24)}d ago`;
}

/** Related attachments the server failed to supply. */
export const unavailableCount = (g: { supplementary: { status: string }[] }): number =>
  g.supplementary.filter((f) => f.status === "error").length;

export const plural = (n: number, one: string, many: string): string => (n === 1 ? one : many);

/** Every file of a group, the report first. */
export const groupMembers = (g: GroupView): FileView[] => [...(g.report ? [g.report] : []), ...g.otherEditing, ...g.supplementary];
