// Start-up reconciliation with the disk, the age clean-up, and clearing every
// checkout and download.
import { info, warn } from "../shell/log";
import { sep } from "../shell/path";
import { textOf } from "../errors";
import { exists, readDir } from "../shell/plugins/fs";
import type { FilesCore } from "./core";
import { discardedStampOf, isAsDownloaded, isAsSent, isInAttachmentsLayout, isInRecordLayout, sameCopy, stampOf, type FileStamp } from "./guard";
import { joinPath, lockState, ownTopFolders, parentPath, pruneRecordFolder, removeIfEmpty } from "./layout";
import { environmentLabel } from "./coreDeps";
import { missingText } from "./missing";
import { nameInText } from "./names";
import { isSameRecord } from "./records";
import { isTransient, type CheckedOutFile } from "./types";
import { pendingExpected, pendingReason, type LockWatchers } from "./watchers";

const DAY_MS = 86_400_000;
const COARSE_TIME_MS = 2000;

/** Whether the path exists; undefined when the test itself failed. */
async function existence(path: string): Promise<boolean | undefined> {
  try {
    return await exists(path);
  } catch {
    return undefined;
  }
}

export interface ClearOptions {
  /** False leaves telling the user of kept files to the caller. */
  reportKept?: boolean;
  /**
   * The copies as they were when the user was asked, by record id: only
   * those records are cleared, and each copy only while it is still that one.
   * Without it, each copy as it is when Clear reaches it.
   */
  seen?: ReadonlyMap<string, FileStamp | null | undefined>;
}

export interface Cleanup {
  reconcileStoreWithDisk(): Promise<number>;
  cleanupOldFiles(days: number): Promise<void>;
  clearAllLocalFiles(options?: ClearOptions): Promise<string[]>;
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
    // A discarded copy waits for its clean-up: its edits were given up, as
    // long as it is still the copy the user gave up.
    if (reason === "discarded") return !sameCopy(discardedStampOf(f), now);
    return reason === "sent" ? !isAsSent(f, now) : !isAsDownloaded(f, now);
  }
  return !isAsDownloaded(f, now);
}

/** A file name as the host writes a download under it: one folder entry, by the host's own rule. */
export function downloadFileName(name: string): string {
  const one = name.replace(/[/\\:]/g, "_").replace(/\.\./g, "_");
  return one === "." ? "_" : one;
}

const interruptedText = (names: readonly string[]) =>
  `${names.length} checkout(s) were interrupted before their download was recorded (${names.join(", ")}). ` +
  "Use Retry to download again, or Discard to unlock on the service.";

/** Editors' lock files and the host's unfinished downloads: no documents of anyone's. */
function isOwnLeftover(path: string): boolean {
  const name = path.slice(Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\")) + 1);
  return name.startsWith("~$") || name.startsWith(".~lock.") || name.startsWith(".helper-download-") || name.startsWith(".helper-zip-");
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

  const reportUnrecorded = async (paths: readonly string[]) => {
    const text = `${paths.length} document(s) in the data folder belong to no checked-out file and were left where they are: ${paths.join(", ")}`;
    await warn(text);
    core.notifications.warning(text);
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
          if (e.isDirectory || named.has(path) || announced.has(path) || isOwnLeftover(path)) continue;
          found.push(path);
        }
      }
    }
    if (found.length === 0) return;
    for (const p of found) announced.add(p);
    await reportUnrecorded(found);
  };

  /**
   * Takes back the document of a checkout whose download finished but whose
   * record was not saved after it: the file the download wrote, which is the
   * link's name in its record's Editing folder, written after the checkout
   * began, that no record names. Nothing else is taken: another name may be a
   * file of the user's. Its download's stamp is unknown, so it counts as
   * changed and is never deleted as unchanged.
   */
  const adoptDownloaded = async (f: CheckedOutFile): Promise<boolean> => {
    const began = Date.parse(f.checkedOutAt);
    const name = downloadFileName(f.filename);
    if (Number.isNaN(began) || !f.filename || name.startsWith(".helper-")) return false;
    const path = joinPath(core.folderOf(f), "Editing", name);
    if (core.files.value.some((r) => r.localPath === path)) return false;
    const stamp = await stampOf(path);
    // File systems with whole-second times may round the download's time down.
    if (!stamp || stamp.mtimeMs < began - COARSE_TIME_MS) return false;
    if (!core.transition(f.id, "adopted", { localPath: path, filename: name, mimetype: f.mimetype || "application/octet-stream", error: undefined })) {
      return false;
    }
    await info(`Took back ${path} for the checkout of ${f.attachmentId}, whose record was not saved after its download`);
    core.notifications.warning(`"${name}" was downloaded, but its checkout was not saved; it is listed again.`);
    return true;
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
    const interrupted: CheckedOutFile[] = [];
    const unavailable: CheckedOutFile[] = [];
    let marked = false;
    // Each record is judged only while no action holds it; one that is held is left to its action.
    const taken = core.files.value.filter((f) => core.claim(f.id, "reconcile"));
    try {
      for (const start of taken) {
        const f = core.find(start.id);
        if (!f) continue;
        // A transient record of this run belongs to the operation at work on it.
        if (isTransient(f.status) && !core.wasInterrupted(f.id)) continue;
        if (!f.localPath) {
          // Attachments the service could not supply are judged once the checkouts are.
          if (!f.isPrimary && f.status === "error" && !f.failedOp) {
            unavailable.push(f);
            continue;
          }
          if (f.isPrimary && f.status === "downloading") {
            core.settleInterrupted(f.id);
            marked = true;
            if (await adoptDownloaded(f)) continue;
            // The service may hold its lock: the record stays, to be retried or discarded.
            core.transition(f.id, "download-failed", {
              error: "The download was interrupted when TEZ Helper stopped.",
              failedOp: "download",
            });
            interrupted.push(f);
            continue;
          }
          // A failed download stays for Retry or Discard, which unlocks it.
          if (f.isPrimary && f.status === "error" && f.failedOp === "download") continue;
          stale.push(f.id);
          continue;
        }
        // Only a definite "does not exist" counts as missing; a failed test keeps the record as it is.
        const now = await stampOf(f.localPath);
        if (now === undefined) continue;
        const present = now !== null;
        core.settleInterrupted(f.id);
        if (f.status === "pending-cleanup") {
          if (!present) stale.push(f.id);
          else if (!(await watchers.keepIfEditedAfterSend(f)) && (await watchers.removeWaitingCopy(f, false)).removed) {
            stale.push(f.id);
          }
        } else if (f.status !== "ready" && f.status !== "error" && f.status !== "missing" && !isTransient(f.status)) {
          // A status this program does not know is shown as it is.
          continue;
        } else if (!present) {
          if (!f.isPrimary) stale.push(f.id);
          else if (f.status !== "missing") {
            // The user's edits may be wherever the file went: the record stays,
            // so that the user sees it and can discard it, which unlocks it.
            core.transition(f.id, "not-found", { error: missingText(f), failedOp: undefined });
            marked = true;
          }
        } else if (isTransient(f.status)) {
          core.transition(f.id, "interrupted", { error: undefined });
          // "opening" is stored as "ready" already.
          if (f.status !== "opening") marked = true;
        } else if (f.status === "missing") {
          // Put back where it was, maybe open in its editor again: watched as any checkout.
          core.transition(f.id, "found", { error: undefined, failedOp: undefined });
          marked = true;
          const back = core.find(f.id);
          if (back) await watchers.watchFile(back);
        }
      }
      // They stay listed while their record is checked out.
      const ended = new Set(stale);
      const open = core.files.value.filter((p) => p.isPrimary && !ended.has(p.id));
      for (const f of unavailable) if (!open.some((p) => isSameRecord(p, f.srcHost, f.srcCollection, f.srcRef))) stale.push(f.id);
      if (stale.length > 0) {
        dropAll(stale);
        await core.saveFiles();
        await info(`Reconciliation removed ${stale.length} stale file(s)`);
      } else if (marked) {
        await core.saveFiles();
      }
      if (interrupted.length > 0) {
        const text = interruptedText(interrupted.map((f) => `"${f.filename || f.attachmentId}"`));
        await warn(text);
        core.notifications.warning(text);
      }
    } finally {
      for (const f of taken) core.release(f.id);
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
    // Each held from its judgement to its end; one another action holds is left to it.
    const taken = old.filter((f) => core.claim(f.id, "age"));
    try {
      await cleanUpOld(taken);
    } finally {
      for (const f of taken) core.release(f.id);
    }
  };

  const cleanUpOld = async (old: readonly CheckedOutFile[]) => {
    const stale: CheckedOutFile[] = [];
    let kept = 0;
    for (const start of old) {
      const f = core.find(start.id);
      if (!f || isTransient(f.status)) continue;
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
        const waiting = current.status === "pending-cleanup";
        const reason = waiting ? pendingReason(current) : "unchanged";
        const removal = await core.removeCopy(current, reason, false, waiting ? pendingExpected(current) : undefined);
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
      } else if (!(await core.removeCopy(current, "attachment")).removed) {
        continue;
      }
      removed.push(current.id);
    }
    dropAll(removed);
    const folders = [...new Set(stale.map((f) => core.folderOf(f)))];
    for (const folder of folders) await pruneRecordFolder(folder);
    await core.saveFiles();
  };

  /**
   * How many of the copies that Clear would delete hold changes that were
   * never sent back; a copy the guard keeps (open in an editor, untestable,
   * outside its folder) is not counted.
   */
  const countUnsentChanges = async (): Promise<number> => {
    let n = 0;
    for (const f of core.files.value) {
      if (!f.isPrimary || !f.localPath || !isInRecordLayout(core.app.localFileDir, f)) continue;
      // Clear leaves a record that an action holds alone.
      if (core.holderOf(f.id) !== undefined) continue;
      if ((await lockState(f.localPath)) !== false) continue;
      if ((await stampOf(f.localPath)) === undefined) continue;
      if (await mayHoldUnsentEdits(f)) n++;
    }
    return n;
  };

  /** The files in a folder and its subfolders. */
  const filesUnder = async (path: string, deep: boolean): Promise<string[]> => {
    let entries: Awaited<ReturnType<typeof readDir>>;
    try {
      entries = await readDir(path);
    } catch {
      return [];
    }
    const out: string[] = [];
    for (const e of entries) {
      const child = joinPath(path, e.name);
      if (!e.isDirectory) out.push(child);
      else if (deep) out.push(...(await filesUnder(child, deep)));
    }
    return out;
  };

  /** The files in these record folders that no record names, editors' lock files and unfinished downloads aside. */
  const unrecordedIn = async (folders: readonly string[]): Promise<string[]> => {
    const named = new Set(core.files.value.map((f) => f.localPath));
    const found: string[] = [];
    for (const folder of folders) {
      const paths = [...(await filesUnder(joinPath(folder, "Editing"), false)), ...(await filesUnder(joinPath(folder, "Attachments"), true))];
      for (const p of paths) if (!named.has(p) && !isOwnLeftover(p)) found.push(p);
    }
    return found;
  };

  /**
   * Deletes every recorded file, one at a time through the guard, and the
   * record folders they leave empty; a file no record names stays and is
   * reported. What the guard keeps stays with its record, its checkout and its
   * watch; so does every record that another action holds (an upload, a
   * download, an opening, a discard) and every record the user was not asked
   * about. A record that names a file outside its record's folder ends, and
   * the file is left alone. Answers the names of the kept files; none when all went.
   */
  const clearAllLocalFiles = async ({ reportKept = true, seen }: ClearOptions = {}): Promise<string[]> => {
    // Taken before the first pause, so that no action starts on a record Clear is deleting.
    const all = [...core.files.value];
    const asked = all.filter((f) => !seen || seen.has(f.id));
    const records = asked.filter((f) => core.claim(f.id, "clear"));
    const taken = new Set(records.map((f) => f.id));
    const busy = asked.filter((f) => !taken.has(f.id));
    const unasked = all.filter((f) => !asked.includes(f));
    try {
      return await clearTaken(records, busy, unasked, seen, reportKept);
    } finally {
      for (const f of records) core.release(f.id);
    }
  };

  const clearTaken = async (
    records: readonly CheckedOutFile[],
    busy: readonly CheckedOutFile[],
    unasked: readonly CheckedOutFile[],
    seen: ClearOptions["seen"],
    reportKept: boolean,
  ): Promise<string[]> => {
    const dir = core.app.localFileDir;
    try {
      await readDir(dir);
    } catch (e) {
      // Every copy would look gone and its record would be forgotten.
      await warn(`Could not enumerate the data folder for cleanup: ${textOf(e)}`);
      core.notifications.warning(
        `The data folder ${dir} cannot be reached. Your checked-out files are kept; connect the drive or folder, then clear again.`,
      );
      return core.files.value.map((f) => f.filename);
    }
    const kept: CheckedOutFile[] = [];
    const outside: CheckedOutFile[] = [];
    for (const f of records) {
      if (!f.localPath) continue;
      // Never deleted, whatever it names; the record ends.
      const inLayout = f.isPrimary ? isInRecordLayout(dir, f) : isInAttachmentsLayout(dir, f);
      if (!inLayout) {
        outside.push(f);
        continue;
      }
      const agreed = seen ? seen.get(f.id) : f.isPrimary ? await stampOf(f.localPath) : undefined;
      const removal = await core.removeCopy(f, f.isPrimary ? "discarded" : "attachment", false, f.isPrimary ? agreed : undefined);
      if (!removal.removed) kept.push(f);
    }
    const keptIds = new Set(kept.map((f) => f.id));
    for (const f of records) {
      if (f.isPrimary && f.attachmentId && !keptIds.has(f.id)) void core.unlock(f).catch(() => {});
    }
    const ended = records.filter((f) => !keptIds.has(f.id));
    dropAll(ended.map((f) => f.id));
    watchers.stopPendingCleanupPollIfIdle();
    await core.saveFiles();
    // A kept copy is watched, so its row says whether an editor has it.
    for (const f of kept) {
      const now = core.find(f.id);
      if (now?.isPrimary) await watchers.watchFile(now);
    }
    const folders = [...new Set(records.map((f) => core.folderOf(f)))];
    // An archive's subfolders, innermost first, once the files in them went.
    const subfolders = new Set<string>();
    for (const f of ended) {
      if (f.isPrimary || !f.localPath || outside.includes(f)) continue;
      const attachments = joinPath(core.folderOf(f), "Attachments");
      for (let p = parentPath(f.localPath); p.startsWith(attachments + sep()); p = parentPath(p)) subfolders.add(p);
    }
    for (const p of [...subfolders].sort((a, b) => b.length - a.length)) await removeIfEmpty(p);
    for (const folder of folders) await pruneRecordFolder(folder);
    // The environment folders too, once nothing is left in them.
    for (const env of new Set(records.map((f) => environmentLabel(f.srcHost)))) if (env) await removeIfEmpty(joinPath(dir, env));
    const cleared = records.length - kept.length;
    const names = kept.map((f) => `"${f.filename}"`).join(", ");
    if (kept.length === 0 && busy.length === 0 && unasked.length === 0) await info("Cleared all checked-out files and local downloads");
    else if (kept.length === 0) await info(`Cleared ${cleared} checked-out file(s) and download(s)`);
    else await info(`Cleared ${cleared} checked-out file(s) and download(s); kept ${kept.length} (${names}): open in an editor or could not be deleted`);
    if (outside.length > 0) {
      const paths = outside.map((f) => f.localPath).join(", ");
      const text = `${outside.length} record(s) named a file outside its record's folder and were ended; nothing was deleted there: ${paths}`;
      await warn(text);
      core.notifications.warning(text);
    }
    const stray = await unrecordedIn(folders);
    if (stray.length > 0) {
      for (const p of stray) announced.add(p);
      await reportUnrecorded(stray);
    }
    const namesOf = (list: readonly CheckedOutFile[]) => list.map((f) => `"${nameInText(f)}"`).join(", ");
    if (busy.length > 0) {
      await info(`Clear left ${busy.length} file(s) alone (${namesOf(busy)}): an action was at work on them`);
      if (reportKept) {
        core.notifications.warning(
          `${busy.length} file(s) were left alone (${namesOf(busy)}): they were being downloaded, opened, sent back or discarded. Clear again once that has finished.`,
        );
      }
    }
    if (unasked.length > 0) {
      await info(`Clear left ${unasked.length} file(s) alone (${namesOf(unasked)}): they were checked out after the question`);
      if (reportKept) {
        core.notifications.warning(`${unasked.length} file(s) checked out after you chose to clear were left alone (${namesOf(unasked)}).`);
      }
    }
    if (kept.length > 0 && reportKept) {
      core.notifications.warning(
        `${kept.length} file(s) were kept (${names}): they are open in an editor or could not be deleted. Close them, then clear again.`,
      );
    }
    return [...kept, ...busy, ...unasked].map((f) => f.filename);
  };

  return { reconcileStoreWithDisk, cleanupOldFiles, clearAllLocalFiles, countUnsentChanges };
}
