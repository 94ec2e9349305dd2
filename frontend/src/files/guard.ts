// The one way a checked-out document's local copy is deleted. Every operation
// that ends a checkout says why it deletes; the copy goes only when that
// reason holds for the file as it is on disk now, no editor's lock file stands
// beside it, and it lies where the program put it. Anything that cannot be
// told for sure keeps the file.
import { debug, warn } from "../shell/log";
import { removeIfUnchanged, stat } from "../shell/plugins/fs";
import type { UploadResult } from "../shell/host";
import { textOf } from "../errors";
import { environmentLabel } from "./coreDeps";
import { collectionFolder, joinPath, legacyRecordFolderName, lockState, recordFolderName } from "./layout";
import type { CheckedOutFile, FileChanges } from "./types";

/**
 * Why a copy is to be deleted:
 * - "sent": it was sent back; it goes only while it is exactly what was sent;
 * - "discarded": the user confirmed giving up this copy; it goes only while
 *   it is still the copy the user saw when asked (`expected`), and never
 *   without it;
 * - "unchanged": a clean-up; it goes only while it is as downloaded and no
 *   editor was started on it in this run;
 * - "attachment": a related attachment, which holds no edits of the user's; it
 *   goes only from its record's Attachments folder.
 */
export type RemovalReason = "sent" | "discarded" | "unchanged" | "attachment";

/** Why a copy was kept. */
export type KeptBecause = "locked" | "changed" | "opened" | "outside" | "untestable" | "refused";

export type Removal = { removed: true; existed: boolean } | { removed: false; because: KeptBecause };

/**
 * What tells a file's bytes apart, as the host read them: its size and
 * modification time, and which file it is and when its inode last changed,
 * which no one can put back by hand (a rename-save makes a new file, `touch -r`
 * a new change time).
 */
export interface FileStamp {
  size: number;
  mtimeMs: number;
  /** Nanoseconds since the epoch as decimal text; absent where the host gave none. */
  mtimeNs?: string;
  /** The change time the same way. */
  ctimeNs?: string;
  /** "{device}:{inode}". */
  fileId?: string;
}

const NOT_FOUND = /\(os error (2|20)\)|No such file or directory|Not a directory/;

/** The file's stamp; null when it definitely does not exist; undefined when that cannot be told. */
export async function stampOf(path: string): Promise<FileStamp | null | undefined> {
  try {
    const s = await stat(path);
    if (!s.isFile || s.mtime === null) return undefined;
    const stamp: FileStamp = { size: s.size, mtimeMs: s.mtime.getTime() };
    if (typeof s.mtimeNs === "string") stamp.mtimeNs = s.mtimeNs;
    if (typeof s.ctimeNs === "string") stamp.ctimeNs = s.ctimeNs;
    if (typeof s.fileId === "string") stamp.fileId = s.fileId;
    return stamp;
  } catch (e) {
    return NOT_FOUND.test(textOf(e)) ? null : undefined;
  }
}

/**
 * Whether the file on disk is the one a record stamped. Each part counts where
 * both sides have it (a record stored by an older version has fewer); the
 * finest time both have decides.
 */
function sameStamp(now: FileStamp, was: Partial<FileStamp>): boolean {
  if (was.size !== undefined && now.size !== was.size) return false;
  const differ = (k: "fileId" | "ctimeNs") => was[k] !== undefined && now[k] !== undefined && was[k] !== now[k];
  if (differ("fileId") || differ("ctimeNs")) return false;
  if (was.mtimeNs !== undefined && now.mtimeNs !== undefined) return now.mtimeNs === was.mtimeNs;
  return was.mtimeMs !== undefined && now.mtimeMs === was.mtimeMs;
}

const msOf = (ns: string | undefined) => (ns ? Math.floor(Number(ns) / 1e6) : undefined);

/** Whether the file on disk is exactly what was sent back; a record without the sent stamp never is. */
export const isAsSent = (f: CheckedOutFile, now: FileStamp): boolean =>
  (f.sentMtimeNs !== undefined || f.sentMtime !== undefined) &&
  sameStamp(now, {
    size: f.sentSize,
    mtimeNs: f.sentMtimeNs,
    mtimeMs: f.sentMtime ?? msOf(f.sentMtimeNs),
    ctimeNs: f.sentCtimeNs,
    fileId: f.sentFileId,
  });

/**
 * Whether the file on disk is as it was downloaded. Any difference of time
 * counts as a change (a clock set back makes a later save look older); a
 * record without the download's time counts as changed.
 */
export const isAsDownloaded = (f: CheckedOutFile, now: FileStamp): boolean =>
  f.downloadedMtime !== undefined &&
  sameStamp(now, {
    size: f.downloadedSize,
    mtimeNs: f.downloadedMtimeNs,
    mtimeMs: f.downloadedMtime,
    ctimeNs: f.downloadedCtimeNs,
    fileId: f.downloadedFileId,
  });

/** A record's fields for its copy as downloaded (none where the stamp could not be read). */
export const downloadedFields = (stamp: FileStamp | null | undefined): FileChanges => ({
  downloadedMtime: stamp?.mtimeMs,
  downloadedMtimeNs: stamp?.mtimeNs,
  downloadedSize: stamp?.size,
  downloadedCtimeNs: stamp?.ctimeNs,
  downloadedFileId: stamp?.fileId,
});

/** The copy a waiting discard agreed to give up; undefined for a record stored without it. */
export function discardedStampOf(f: CheckedOutFile): FileStamp | undefined {
  if (f.discardedSize === undefined || f.discardedMtime === undefined) return undefined;
  const stamp: FileStamp = { size: f.discardedSize, mtimeMs: f.discardedMtime };
  if (f.discardedMtimeNs !== undefined) stamp.mtimeNs = f.discardedMtimeNs;
  if (f.discardedCtimeNs !== undefined) stamp.ctimeNs = f.discardedCtimeNs;
  if (f.discardedFileId !== undefined) stamp.fileId = f.discardedFileId;
  return stamp;
}

/** A record's fields for the copy the user agreed to discard (none where it was not read). */
export const discardedFields = (stamp: FileStamp | null | undefined): FileChanges => ({
  discarded: true,
  discardedSize: stamp?.size,
  discardedMtime: stamp?.mtimeMs,
  discardedMtimeNs: stamp?.mtimeNs,
  discardedCtimeNs: stamp?.ctimeNs,
  discardedFileId: stamp?.fileId,
});

/** The changes that take a record out of a discard that did not end it. */
export const undiscarded: FileChanges = {
  discarded: undefined,
  discardedSize: undefined,
  discardedMtime: undefined,
  discardedMtimeNs: undefined,
  discardedCtimeNs: undefined,
  discardedFileId: undefined,
};

/** A record's fields for its copy as sent: what the upload read, else the page's own stamp from before it. */
export const sentFields = (sent: UploadResult | null, before: FileStamp | null | undefined): FileChanges =>
  sent
    ? {
        sentSize: sent.sentSize,
        sentMtimeNs: sent.sentMtimeNs,
        sentMtime: msOf(sent.sentMtimeNs),
        sentCtimeNs: sent.sentCtimeNs,
        sentFileId: sent.sentFileId,
      }
    : {
        sentSize: before?.size,
        sentMtimeNs: before?.mtimeNs,
        sentMtime: before?.mtimeMs,
        sentCtimeNs: before?.ctimeNs,
        sentFileId: before?.fileId,
      };

const splitLast = (path: string): [string, string] => {
  const i = Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\"));
  return i < 0 ? ["", path] : [path.slice(0, i), path.slice(i + 1)];
};

/**
 * Whether the record's file lies in its record's Editing folder under the data
 * folder, directly, by the names the program gives; a hand-edited record that
 * points anywhere else is never deleted.
 */
export function isInRecordLayout(dataDir: string, f: CheckedOutFile): boolean {
  if (!dataDir || !f.localPath) return false;
  const [folder, name] = splitLast(f.localPath);
  if (!name || name === "." || name === ".." || name.includes("\0")) return false;
  const label = environmentLabel(f.srcHost);
  const base = label ? [dataDir, label] : [dataDir];
  const names = new Set([recordFolderName(f.srcCollection, f.srcRef), legacyRecordFolderName(f.srcCollection, f.srcRef)]);
  return [...names].some((n) => folder === joinPath(...base, collectionFolder(f.srcCollection), n, "Editing"));
}

/** Two reads of one file agree in every field; a read that failed agrees with nothing. */
export function sameCopy(a: FileStamp | null | undefined, b: FileStamp | null | undefined): boolean {
  if (a === undefined || b === undefined) return false;
  if (a === null || b === null) return a === b;
  const keys = new Set([...Object.keys(a), ...Object.keys(b)]);
  return [...keys].every((k) => a[k as keyof FileStamp] === b[k as keyof FileStamp]);
}

export interface GuardContext {
  dataDir: string;
  /** Whether an editor was started on the record in this run. */
  openedThisRun(id: string): boolean;
}

/**
 * Deletes the record's local copy when the reason holds; else keeps it and
 * says why. With `expected` (the copy as the user saw it when asked), only
 * that very copy goes. Never throws: a failure keeps the file.
 */
export async function removeLocalCopy(
  ctx: GuardContext,
  f: CheckedOutFile,
  reason: RemovalReason,
  quiet = false,
  expected?: FileStamp | null,
): Promise<Removal> {
  if (!f.localPath) return { removed: true, existed: false };
  const path = f.localPath;
  const keep = async (because: KeptBecause, line: string): Promise<Removal> => {
    // An open editor is the everyday case; the rest are worth a warning.
    await (quiet || because === "locked" ? debug(line) : warn(line)).catch(() => {});
    return { removed: false, because };
  };
  const inLayout = reason === "attachment" ? isInAttachmentsLayout : isInRecordLayout;
  if (!inLayout(ctx.dataDir, f)) return keep("outside", `Kept ${path}: it is not in its record's folder`);
  const locked = await lockState(path);
  if (locked !== false) {
    const line = locked ? `Skip delete: office lock present for ${path}` : `Kept ${path}: its lock could not be tested`;
    return keep(locked ? "locked" : "untestable", line);
  }
  const now = await stampOf(path);
  // A discard deletes only the copy the user was shown.
  if (reason === "discarded" && expected === undefined)
    return keep("untestable", `Kept ${path}: the copy the user chose to give up is not known`);
  if (expected !== undefined && now !== undefined && !sameCopy(expected, now))
    return keep("changed", `Kept ${path}: it is not the copy the user chose to give up`);
  if (now === null) return { removed: true, existed: false };
  if (now === undefined) return keep("untestable", `Kept ${path}: it could not be tested`);
  if (reason === "sent" && !isAsSent(f, now)) return keep("changed", `Kept ${path}: it was changed after it was sent back`);
  if (reason === "unchanged") {
    if (!isAsDownloaded(f, now)) return keep("changed", `Kept ${path}: it was changed since its download`);
    if (ctx.openedThisRun(f.id)) return keep("opened", `Kept ${path}: an editor was started on it`);
  }
  if (now.mtimeNs === undefined) return keep("untestable", `Kept ${path}: it could not be tested`);
  // The host judges the same file again where it unlinks it, reached without
  // following a link; a save since this test keeps it.
  try {
    const outcome = await removeIfUnchanged(path, { size: now.size, mtimeNs: now.mtimeNs, ctimeNs: now.ctimeNs, fileId: now.fileId });
    if (outcome === "gone") return { removed: true, existed: false };
    if (outcome === "changed") return keep("changed", `Kept ${path}: it changed while it was being deleted`);
    if (outcome === "removed") return { removed: true, existed: true };
    return keep("refused", `Could not delete ${path}: the host answered ${JSON.stringify(outcome)}`);
  } catch (e) {
    return keep("refused", quiet ? `Polling: file still locked ${path}` : `Could not delete ${path}: ${textOf(e)}`);
  }
}

/**
 * Whether a related attachment's file lies under its record's Attachments
 * folder, by the names the program gives, with no component that leaves it.
 */
export function isInAttachmentsLayout(dataDir: string, f: CheckedOutFile): boolean {
  if (!dataDir || !f.localPath || f.isPrimary) return false;
  const label = environmentLabel(f.srcHost);
  const base = label ? [dataDir, label] : [dataDir];
  const names = new Set([recordFolderName(f.srcCollection, f.srcRef), legacyRecordFolderName(f.srcCollection, f.srcRef)]);
  return [...names].some((n) => {
    const root = joinPath(...base, collectionFolder(f.srcCollection), n, "Attachments");
    if (!f.localPath.startsWith(root) || !/^[/\\]/.test(f.localPath.slice(root.length))) return false;
    const parts = f.localPath.slice(root.length + 1).split(/[/\\]/);
    return parts.every((p) => p !== "" && p !== "." && p !== ".." && !p.includes("\0"));
  });
}

