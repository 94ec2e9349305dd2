// The one rule for a record's status: for the status it has and what happened
// to it, the status it takes next, or a refusal. Every actor asks it; none
// writes a status itself, so one actor's transient status is never
// overwritten by another's.
import type { FileStatus } from "./types";

export type FileEvent =
  /** The download is complete; the editor is being started on it. */
  | "downloaded"
  | "download-failed"
  /** Start-up took back the file that an interrupted checkout's download wrote. */
  | "adopted"
  /** An editor is being started on the copy. */
  | "open"
  | "opened"
  | "upload"
  | "upload-failed"
  /** The copy changed while it was sent: it stays checked out. */
  | "upload-kept"
  /** Sent and unlocked; the copy waits for its editor to let go. */
  | "sent-waits"
  | "discard"
  | "discard-failed"
  /** The copy is kept after all: it changed after the question, or an editor has it. */
  | "discard-kept"
  /** Unlocked; the copy waits for its editor to let go. */
  | "discard-waits"
  /** The copy is not where the record says. */
  | "not-found"
  /** The copy is where the record says again. */
  | "found"
  /** A copy waiting for its clean-up was changed: it holds edits again. */
  | "changed-while-waiting"
  /** The last run stopped while an action was at work on the record. */
  | "interrupted";

const TABLE: Readonly<Record<FileEvent, Partial<Record<FileStatus, FileStatus>>>> = {
  downloaded: { downloading: "opening" },
  "download-failed": { downloading: "error" },
  adopted: { downloading: "ready" },
  open: { ready: "opening", error: "opening" },
  opened: { opening: "ready" },
  upload: { ready: "uploading", error: "uploading" },
  "upload-failed": { uploading: "error" },
  "upload-kept": { uploading: "ready" },
  "sent-waits": { uploading: "pending-cleanup" },
  discard: { ready: "discarding", error: "discarding", missing: "discarding" },
  "discard-failed": { discarding: "error" },
  "discard-kept": { discarding: "ready" },
  "discard-waits": { discarding: "pending-cleanup" },
  "not-found": { ready: "missing", error: "missing", uploading: "missing", opening: "missing", discarding: "missing", downloading: "missing" },
  found: { missing: "ready" },
  "changed-while-waiting": { "pending-cleanup": "ready" },
  interrupted: { downloading: "ready", opening: "ready", uploading: "ready", discarding: "ready" },
};

export const FILE_EVENTS = Object.keys(TABLE) as FileEvent[];

/** The status after the event, or null when the event cannot happen to a record in this status. */
export function nextStatus(status: string, event: FileEvent): FileStatus | null {
  return (TABLE[event] as Partial<Record<string, FileStatus>>)[status] ?? null;
}
