// Start-up reconciliation with the disk, the age clean-up, and clearing every
// checkout and download.
import { info, warn } from "../shell/log";
import { sep } from "../shell/path";
import { textOf } from "../errors";
import { exists, readDir, remove } from "../shell/plugins/fs";
import { TRANSIENT, type FilesCore } from "./core";
import { isAsDownloaded, isAsSent, stampOf } from "./guard";
import { deleteLocalFile, joinPath, lockState, ownTopFolders, pruneRecordFolder } from "./layout";
import { missingChanges } from "./missing";
import type { CheckedOutFile } from "./types";
import { pendingReason, type LockWatchers } from "./watchers";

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
  countUnsentChanges(): Promise<number>;
}

/**
 * Whether the record's local file may hold edits that the service does not
 * have: a failed upload, or a file changed since its download (or, for a
 * sent-back copy, since it was sent). A file that cannot be tested may.
 */
async function mayHoldUnsentEdits(f: CheckedOutFile): Promise<boolean> {
  if (!f.isPrimary) return false;
  if (f.status === "error" && f.failedOp === "upload") return true;
  if (!f.localPath) return false;
  const now = await stampOf(f.localPath);
  if (now === null) return false;
  if (now === undefined) return true;
  if (f.status === "pending-cleanup") {
    const reason = pendingReason(f);
    // A discarded copy waits for its clean-up: its edits were given up.
    if (reason === "discarded") return false;
    return reason === "sent" ? !isAsSent(f, now) : !isAsDownloaded(f, now);
  }
  return !isAsDownloaded(f, now);
}

export function createCleanup(core: FilesCore, watchers: LockWatchers): Cleanup {
  const dropAll = (ids: string[]) => {
    for (const id of ids) watchers.unwatchFile(id);
    core.dropFiles(ids);
  };
  // Unrecorded documents already shown in this run.
  const announced = new Set<string>();

  /** Whether the data folder is there; when it is not, the user is told once per call and nothing is judged. */
  const dataFolderReachable = async (what: string): Promise<boolean> => {
    const dir = core.app.localFileDir;
    if ((await existence(dir)) === true) return true;
    await warn(`${what} skipped: the data folder ${dir} cannot be reached`);
    return false;
  };

  /** Documents in the record folders' Editing folders that no record names; shown once, never deleted. */
  const announceUnrecorded = async () => {
    const dir = core.app.localFileDir;
    const named = new Set(core.files.value.map((f) => f.localPath));
    const found: string[] = [];
    const list = async (path: string) => {
      try {
        return await readDir(path);
      } catch {
        return [];
      }
    };
    const own = ownTopFolders(core.files.value);
    const collections: string[] = [];
    for (const top of await list(dir)) {
      if (!top.isDirectory || !own.has(top.name)) continue;
      const path = joinPath(dir, top.name);
      if (top.name === "Staging" || top.name === "Dev") {
        for (const c of await list(path)) if (c.isDirectory) collections.push(joinPath(path, c.name));
      } else collections.push(path);
    }
    for (const c of collections) {
      for (const r of await list(c)) {
        if (!r.isDirectory) continue;
        const editing = joinPath(c, r.name, "Editing");
        for (const e of await list(editing)) {
          const path = joinPath(editing, e.name);
          if (e.isDirectory || named.has(path) || announced.has(path)) continue;
          // Editors' lock files and the host's unfinished downloads are no documents.
          if (e.name.startsWith("~$") || e.name.startsWith(".~lock.") || e.name.startsWith(".helper-download-")) continue;
          found.push(path);
        }
      }
    }
    if (found.length === 0) return;
    for (const p of found) announced.add(p);
    const text = `${found.length} document(s) in the data folder belong to no checked-out file and were left where they are: ${found.join(", ")}`;
    await warn(text);
    core.notifications.warning(text);
  };

  const reconcileStoreWithDisk = async (): Promise<number> => {
    // A data folder that is not mounted or not yet there would make every
    // record look missing: nothing is judged, and the user is told.
    if (!(await dataFolderReachable("Reconciliation"))) {
      core.notifications.error(
        `The data folder ${core.app.localFileDir} cannot be reached. Your checked-out files are kept; connect the drive or folder, then use Sync.`,
      ).catch(() => {});
      return 0;
    }
    const stale: string[] = [];
    const gone: CheckedOutFile[] = [];
    let marked = false;
    for (const f of [...core.files.value]) {
      // A transient record of this run belongs to the operation at work on it.
      if (TRANSIENT.has(f.status) && !core.wasInterrupted(f.id)) continue;
      if (!f.localPath) {
        stale.push(f.id);
        if (f.isPrimary && f.status !== "error") gone.push(f);
        continue;
      }
      // Only a definite "does not exist" counts as missing; a failed test keeps the record as it is.
      const now = await stampOf(f.localPath);
      if (now === undefined) continue;
      const present = now !== null;
      core.settleInterrupted(f.id);
      if (f.status === "pending-cleanup") {
        if (!present) stale.push(f.id);
        else if (!(await watchers.keepIfEditedAfterSend(f))) {
          const removal = await core.removeCopy(f, pendingReason(f));
          if (removal.removed) stale.push(f.id);
        }
      } else if (f.status !== "ready" && f.status !== "error" && f.status !== "missing" && !TRANSIENT.has(f.status)) {
        // A status this program does not know is shown as it is.
        continue;
      } else if (!present) {
        if (!f.isPrimary) stale.push(f.id);
        else if (f.status !== "missing") {
          // The user's edits may be wherever the file went: the record stays,
          // so that the user sees it and can discard it, which unlocks it.
          core.updateFile(f.id, missingChanges(f));
          marked = true;
        }
      } else if (TRANSIENT.has(f.status)) {
        core.updateFile(f.id, { status: "ready", error: undefined });
      } else if (f.status === "missing") {
        // Put back where it was, maybe open in its editor again: watched as any checkout.
        core.updateFile(f.id, { status: "ready", error: undefined, failedOp: undefined });
        marked = true;
        const back = core.find(f.id);
        if (back) await watchers.watchFile(back);
      }
    }
    if (stale.length > 0) {
      dropAll(stale);
      await core.saveFiles();
      await info(`Reconciliation removed ${stale.length} stale file(s)`);
    } else if (marked) {
      await core.saveFiles();
    }
    if (gone.length > 0) {
      const names = gone.map((f) => `"${f.filename || f.attachmentId}"`).join(", ");
      core.notifications.warning(`Removed ${gone.length} checkout(s) whose download never finished: ${names}`);
    }
    await announceUnrecorded().catch((e) => warn(`Could not look for unrecorded documents: ${textOf(e)}`).catch(() => {}));
    return stale.length;
  };

  const cleanupOldFiles = async (days: number) => {
    const threshold = days * DAY_MS;
    const now = Date.now();
    // A record that a link of this run re-opened is in use, however old.
    const old = core.files.value.filter((f) => {
      const t = Date.parse(f.checkedOutAt);
      return !Number.isNaN(t) && now - t > threshold && !core.openedThisRun(f.id);
    });
    if (old.length === 0) return;
    if (!(await dataFolderReachable("Clean-up of old files"))) return;
    const stale: CheckedOutFile[] = [];
    let kept = 0;
    for (const f of old) {
      if (TRANSIENT.has(f.status)) continue;
      // A document an editor holds open is left entirely alone: no unlock, no change.
      if (f.isPrimary && f.localPath && (await lockState(f.localPath)) !== false) continue;
      // A copy whose file went missing stays for the user to see (reconciliation marked it).
      if (f.isPrimary && f.localPath && f.status !== "pending-cleanup" && (await stampOf(f.localPath)) === null) continue;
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
    for (const f of stale) {
      const current = core.find(f.id);
      if (!current) continue;
      if (current.isPrimary) {
        const reason = current.status === "pending-cleanup" ? pendingReason(current) : "unchanged";
        const removal = await core.removeCopy(current, reason);
        // Kept copies stay as they are; the next start tries again.
        if (!removal.removed) continue;
        // Unlocked once its copy is gone, so a kept one stays checked out.
        if (current.attachmentId) {
          try {
            await core.unlock(current);
          } catch {
            // Best effort: the document may stay locked on the service.
          }
        }
      } else if (!(await deleteLocalFile(current.localPath).catch(() => false))) {
        continue;
      }
      removed.push(current.id);
    }
    dropAll(removed);
    const folders = [...new Set(stale.map((f) => core.folderOf(f)))];
    for (const folder of folders) await pruneRecordFolder(folder);
    await core.saveFiles();
  };

  /** How many checked-out documents hold changes that were never sent back. */
  const countUnsentChanges = async (): Promise<number> => {
    let n = 0;
    for (const f of core.files.value) if (await mayHoldUnsentEdits(f)) n++;
    return n;
  };

  /** Removes the folder with all it holds but the kept paths and the folders that lead to them; what could not go. */
  const removeAllBut = async (path: string, kept: readonly string[]): Promise<string[]> => {
    const inside = kept.filter((k) => k.startsWith(path + sep()));
    if (inside.length === 0) {
      try {
        await remove(path, { recursive: true });
        return [];
      } catch (err) {
        await warn(`Could not remove ${path}: ${textOf(err)}`);
        return [path];
      }
    }
    if (kept.includes(path)) return [];
    const left: string[] = [];
    for (const e of await readDir(path)) {
      const child = joinPath(path, e.name);
      if (kept.includes(child)) continue;
      if (e.isDirectory) left.push(...(await removeAllBut(child, inside)));
      else {
        try {
          await remove(child);
        } catch (err) {
          await warn(`Could not remove ${child}: ${textOf(err)}`);
          left.push(child);
        }
      }
    }
    return left;
  };

  /** What was not cleared, by name (folders, else documents still open); none when all went. */
  const clearAllLocalFiles = async (): Promise<string[]> => {
    const own = ownTopFolders(core.files.value);
    // Every document goes through the guard first: one an editor holds (or
    // that cannot be tested) stays, with its record and its checkout.
    const keptRecords: CheckedOutFile[] = [];
    for (const f of [...core.files.value]) {
      if (!f.isPrimary || !f.localPath) continue;
      const removal = await core.removeCopy(f, "discarded");
      if (!removal.removed) keptRecords.push(f);
    }
    const keptIds = new Set(keptRecords.map((f) => f.id));
    for (const f of core.files.value) {
      if (f.isPrimary && f.attachmentId && !keptIds.has(f.id)) void core.unlock(f).catch(() => {});
    }
    watchers.stopAllWatchers();
    core.dropFiles(core.files.value.filter((f) => !keptIds.has(f.id)).map((f) => f.id));
    await core.saveFiles();
    for (const f of keptRecords) {
      const now = core.find(f.id);
      if (now) await watchers.watchFile(now);
    }
    const keptPaths = keptRecords.map((f) => f.localPath);
    const dir = core.app.localFileDir;
    const left: string[] = [];
    try {
      const entries = await readDir(dir);
      // Only the program's own layout: a folder the user keeps there stays.
      for (const e of entries) {
        if (!e.isDirectory || !own.has(e.name)) continue;
        const path = joinPath(dir, e.name);
        try {
          if ((await removeAllBut(path, keptPaths)).length > 0) left.push(e.name);
        } catch (err) {
          left.push(e.name);
          await warn(`Could not remove ${path}: ${textOf(err)}`);
        }
      }
    } catch (e) {
      await warn(`Could not enumerate the data folder for cleanup: ${textOf(e)}`);
    }
    await info("Cleared all checked-out files and local downloads");
    if (keptRecords.length > 0) {
      const names = keptRecords.map((f) => `"${f.filename}"`).join(", ");
      core.notifications.warning(
        `${keptRecords.length} file(s) were kept (${names}): they are open in an editor or could not be deleted. Close them, then clear again.`,
      );
    } else if (left.length > 0) {
      core.notifications.warning(`Checked-out files cleared, but these folders could not be removed: ${left.join(", ")}`);
    }
    return keptRecords.length > 0 && left.length === 0 ? keptRecords.map((f) => f.filename) : left;
  };

  return { reconcileStoreWithDisk, cleanupOldFiles, clearAllLocalFiles, countUnsentChanges };
}
