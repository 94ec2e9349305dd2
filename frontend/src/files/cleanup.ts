// Start-up reconciliation with the disk, the age clean-up, and clearing every
// checkout and download.
import { info, warn } from "../shell/log";
import { textOf } from "../errors";
import { exists, readDir, remove } from "../shell/plugins/fs";
import { TRANSIENT, type FilesCore } from "./core";
import { deleteLocalFile, deleteUnlessLocked, joinPath, modifiedAt, ownTopFolders, pruneRecordFolder } from "./layout";
import type { CheckedOutFile } from "./types";
import type { LockWatchers } from "./watchers";

const DAY_MS = 86_400_000;

/** Whether the path exists; undefined when the test itself failed. */
async function existence(path: string): Promise<boolean | undefined> {
  try {
    return await exists(path);
  } catch {
    return undefined;
  }
}

export interface Cleanup {
  reconcileStoreWithDisk(): Promise<number>;
  cleanupOldFiles(days: number): Promise<void>;
  clearAllLocalFiles(): Promise<string[]>;
}

/**
 * Whether the record's local file may hold edits that the service does not
 * have: a failed upload, or a file changed since its download (or, for a
 * sent-back copy, since it was sent). A record from before these times were
 * kept counts as changed.
 */
async function mayHoldUnsentEdits(f: CheckedOutFile): Promise<boolean> {
  if (!f.isPrimary) return false;
  if (f.status === "error" && f.failedOp === "upload") return true;
  if (!f.localPath) return false;
  const mtime = await modifiedAt(f.localPath);
  if (mtime === null) return false;
  // A discarded copy waits for its clean-up: its edits were given up.
  if (f.status === "pending-cleanup") return f.sentMtime !== undefined && (mtime === undefined || mtime > f.sentMtime);
  return f.downloadedMtime === undefined || mtime === undefined || mtime > f.downloadedMtime;
}

export function createCleanup(core: FilesCore, watchers: LockWatchers): Cleanup {
  const dropAll = (ids: string[]) => {
    for (const id of ids) watchers.unwatchFile(id);
    core.dropFiles(ids);
  };

  const reconcileStoreWithDisk = async (): Promise<number> => {
    // A data folder that is not mounted or not yet restored would make every
    // record look missing.
    const dir = core.app.localFileDir;
    if ((await existence(dir)) !== true) {
      await warn(`Reconciliation skipped: the data folder ${dir} cannot be reached`);
      return 0;
    }
    const stale: string[] = [];
    for (const f of [...core.files.value]) {
      // A transient record of this run belongs to the operation at work on it.
      if (TRANSIENT.has(f.status) && !core.wasInterrupted(f.id)) continue;
      if (!f.localPath) {
        stale.push(f.id);
        continue;
      }
      // Only a definite "does not exist" removes a record; a failed test keeps it.
      const present = await existence(f.localPath);
      if (present === undefined) continue;
      core.settleInterrupted(f.id);
      if (TRANSIENT.has(f.status)) {
        if (present) core.updateFile(f.id, { status: "ready", error: undefined });
        else stale.push(f.id);
      } else if (f.status === "pending-cleanup") {
        if (!present) stale.push(f.id);
        else if (!(await watchers.keepIfEditedAfterSend(f))) {
          let deleted = false;
          try {
            deleted = await deleteLocalFile(f.localPath);
          } catch {
            // Kept; tried again by the poll or the next start.
          }
          if (deleted) stale.push(f.id);
        }
      } else if (f.status === "ready" || f.status === "error") {
        if (!present) stale.push(f.id);
      }
    }
    if (stale.length > 0) {
      dropAll(stale);
      await core.saveFiles();
      await info(`Reconciliation removed ${stale.length} stale file(s)`);
    }
    return stale.length;
  };

  const cleanupOldFiles = async (days: number) => {
    const threshold = days * DAY_MS;
    const now = Date.now();
    const old = core.files.value.filter((f) => {
      const t = Date.parse(f.checkedOutAt);
      return !Number.isNaN(t) && now - t > threshold;
    });
    const stale: CheckedOutFile[] = [];
    let kept = 0;
    for (const f of old) {
      if (await mayHoldUnsentEdits(f)) kept++;
      else stale.push(f);
    }
    if (kept > 0) {
      const text = `${kept} old checked-out file(s) were kept: they may hold changes that were not sent back.`;
      await warn(text);
      core.notifications.warning(text);
    }
    if (stale.length === 0) return;
    await info(`Cleaning up ${stale.length} stale file(s)`);
    const removed: string[] = [];
    let pending = 0;
    for (const f of stale) {
      if (f.isPrimary && f.attachmentId) {
        try {
          await core.unlock(f);
        } catch {
          // Best effort: the document may stay locked on the service.
        }
      }
      if (await deleteUnlessLocked(f.localPath, f.mimetype)) removed.push(f.id);
      else {
        core.updateFile(f.id, { status: "pending-cleanup" });
        pending++;
      }
    }
    dropAll(removed);
    if (pending > 0) watchers.startPendingCleanupPoll();
    const folders = [...new Set(stale.map((f) => core.folderOf(f)))];
    for (const folder of folders) await pruneRecordFolder(folder);
    await core.saveFiles();
  };

  /** The folders of the data folder that could not be removed, by name; none when all went. */
  const clearAllLocalFiles = async (): Promise<string[]> => {
    const own = ownTopFolders(core.files.value);
    for (const f of core.files.value) {
      if (f.isPrimary && f.attachmentId) void core.unlock(f).catch(() => {});
    }
    watchers.stopAllWatchers();
    core.clearFiles();
    await core.saveFiles();
    const dir = core.app.localFileDir;
    const left: string[] = [];
    try {
      const entries = await readDir(dir);
      // Only the program's own layout: a folder the user keeps there stays.
      for (const e of entries) {
        if (!e.isDirectory || !own.has(e.name)) continue;
        const path = joinPath(dir, e.name);
        try {
          await remove(path, { recursive: true });
        } catch (err) {
          left.push(e.name);
          await warn(`Could not remove ${path}: ${textOf(err)}`);
        }
      }
    } catch (e) {
      await warn(`Could not enumerate the data folder for cleanup: ${textOf(e)}`);
    }
    await info("Cleared all checked-out files and local downloads");
    if (left.length > 0) core.notifications.warning(`Checked-out files cleared, but these folders could not be removed: ${left.join(", ")}`);
    return left;
  };

  return { reconcileStoreWithDisk, cleanupOldFiles, clearAllLocalFiles };
}
