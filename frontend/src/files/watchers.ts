// Lock watchers and the pending-cleanup poll: which documents an editor holds
// open, and removing the copies that were left behind once the editor lets go.
import { info, warn } from "../shell/log";
import { textOf } from "../errors";
import { watch, type UnwatchFn } from "../shell/plugins/fs";
import type { FilesCore } from "./core";
import { discardedStampOf, isAsDownloaded, isAsSent, stampOf, undiscarded, type Removal, type RemovalReason } from "./guard";
import { isOfficeLockPresent, lockFileCandidates, parentPath, pruneRecordFolder } from "./layout";
import { keptAfterDiscardText } from "./names";
import { systemPhrase } from "./records";
import type { CheckedOutFile } from "./types";

export const WATCH_DELAY_MS = 500;
export const PENDING_CLEANUP_POLL_MS = 3000;

/** Why a waiting copy may go: it was sent back, the user discarded it, or (an older record) neither is known. */
export const pendingReason = (f: CheckedOutFile): RemovalReason =>
  f.sentMtimeNs !== undefined || f.sentMtime !== undefined ? "sent" : f.discarded ? "discarded" : "unchanged";

/** The stamp a waiting copy's deletion is judged by: for a discard, the copy the user was shown. */
export const pendingExpected = (f: CheckedOutFile) => (pendingReason(f) === "discarded" ? discardedStampOf(f) : undefined);

interface LockWatch {
  /** Set once the plugin's watch stands. */
  unwatch: UnwatchFn | null;
  /** Settles once the watch stands (true) or failed to start (false). */
  started: Promise<boolean>;
  fileIds: Set<string>;
  /** Ended (or to be ended as soon as it stands). */
  closed: boolean;
}

export interface LockWatchers {
  isLocked(id: string): boolean;
  watchFile(f: CheckedOutFile): Promise<void>;
  unwatchFile(id: string): void;
  stopAllWatchers(): void;
  startLockWatchers(): Promise<void>;
  startPendingCleanupPoll(): void;
  stopPendingCleanupPollIfIdle(): void;
  tryAutoCleanup(f: CheckedOutFile, quiet?: boolean): Promise<boolean>;
  /** Turns a sent-back copy that was edited afterwards back into a ready record; true when it did. The caller holds the record. */
  keepIfEditedAfterSend(f: CheckedOutFile): Promise<boolean>;
  /**
   * Deletes a waiting copy through the guard, for the reason it waits and
   * judged by the stamp agreed for it. A discarded copy that is not the one
   * the user gave up (or whose stamp is not known) turns back into a ready
   * record that says its lock was given up. The caller holds the record.
   */
  removeWaitingCopy(f: CheckedOutFile, quiet: boolean): Promise<Removal>;
}

export function createLockWatchers(core: FilesCore): LockWatchers {
  const watches = new Map<string, LockWatch>();
  let poll: ReturnType<typeof setInterval> | null = null;
  let ticking = false;

  const endWatch = (w: LockWatch) => {
    w.closed = true;
    // A watch that is still starting is ended by its starter once it stands.
    if (w.unwatch) void w.unwatch().catch(() => {});
  };

  const unwatchFile = (id: string) => {
    core.setLocked(id, false);
    for (const [folder, w] of watches) {
      if (!w.fileIds.delete(id)) continue;
      if (w.fileIds.size === 0) {
        watches.delete(folder);
        endWatch(w);
      }
      return;
    }
  };

  const anyPending = () => core.files.value.some((f) => f.status === "pending-cleanup");

  const stopPoll = () => {
    if (poll !== null) clearInterval(poll);
    poll = null;
  };

  const stopPendingCleanupPollIfIdle = () => {
    if (poll !== null && !anyPending()) stopPoll();
  };

  // The record's last steps once its local copy is gone; the record is taken
  // off the list first, so whoever gets it does the rest, exactly once.
  const finish = async (f: CheckedOutFile, line: string, notify: boolean): Promise<boolean> => {
    unwatchFile(f.id);
    if (!core.dropFile(f.id)) return false;
    await core.removeSupplementaryIfOrphaned(f.srcHost, f.srcCollection, f.srcRef);
    await core.saveFiles();
    await info(line);
    if (notify) core.notifications.success(`${f.filename} cleaned up`);
    await pruneRecordFolder(core.folderOf(f));
    stopPendingCleanupPollIfIdle();
    return true;
  };

  /**
   * The net under every clean-up of a waiting copy: one whose file changed
   * after it was sent back (or, for an older record, since its download) turns
   * back into a ready record and is never deleted; true when it did.
   */
  const keepIfEditedAfterSend = async (f: CheckedOutFile): Promise<boolean> => {
    if (f.status !== "pending-cleanup" || f.discarded) return false;
    const sent = f.sentMtimeNs !== undefined || f.sentMtime !== undefined;
    const now = await stampOf(f.localPath);
    if (!now || (sent ? isAsSent(f, now) : isAsDownloaded(f, now))) return false;
    const current = core.find(f.id);
    if (current?.status !== "pending-cleanup") return false;
    const base = sent
      ? {
          downloadedMtime: f.sentMtime,
          downloadedMtimeNs: f.sentMtimeNs,
          downloadedSize: f.sentSize,
          downloadedCtimeNs: f.sentCtimeNs,
          downloadedFileId: f.sentFileId,
        }
      : {};
    const unsent = { sentMtime: undefined, sentMtimeNs: undefined, sentSize: undefined, sentCtimeNs: undefined, sentFileId: undefined };
    if (!core.transition(f.id, "changed-while-waiting", { ...base, ...unsent })) return false;
    await core.saveFiles();
    if (sent) {
      await warn(`Kept ${f.filename}: it was changed after it was sent back`);
      core.notifications.warning(`"${f.filename}" was changed after it was sent back and is kept. Send it back again to upload the changes.`);
    } else {
      await warn(`Kept ${f.filename}: it was changed since its download`);
      core.notifications.warning(`"${f.filename}" holds changes that were never sent back and is kept. Send it back to upload them.`);
    }
    stopPendingCleanupPollIfIdle();
    return true;
  };

  const keepDiscardedCopy = async (f: CheckedOutFile, known: boolean): Promise<void> => {
    const unlocked = f.isPrimary && !!f.attachmentId;
    if (!core.transition(f.id, "changed-while-waiting", { ...undiscarded, unlocked: unlocked || undefined })) return;
    await core.saveFiles();
    await warn(
      known
        ? `Kept ${f.localPath}: it changed after the user chose to discard it`
        : `Kept ${f.localPath}: the copy the user chose to discard is not known`,
    );
    core.notifications.warning(keptAfterDiscardText(f, unlocked ? systemPhrase(core.hostOf(f)) : null, known));
    stopPendingCleanupPollIfIdle();
  };

  const removeWaitingCopy = async (f: CheckedOutFile, quiet: boolean): Promise<Removal> => {
    const expected = pendingExpected(f);
    const removal = await core.removeCopy(f, pendingReason(f), quiet, expected);
    if (!removal.removed && f.discarded && (removal.because === "changed" || expected === undefined)) {
      await keepDiscardedCopy(f, removal.because === "changed");
    }
    return removal;
  };

  /** Deletes a waiting copy (`removeWaitingCopy`); true when the record went. A record another actor holds is left to it. */
  const cleanPending = async (start: CheckedOutFile, quiet: boolean, line: string): Promise<boolean> => {
    if (!core.claim(start.id, "cleanup")) return false;
    try {
      const f = core.find(start.id);
      if (f?.status !== "pending-cleanup") return false;
      const removal = await removeWaitingCopy(f, quiet);
      if (removal.removed) return await finish(f, line, true);
      if (!f.discarded && removal.because === "changed") await keepIfEditedAfterSend(f);
      return false;
    } finally {
      core.release(start.id);
    }
  };

  const tryAutoCleanup = (f: CheckedOutFile, quiet = false): Promise<boolean> =>
    cleanPending(f, quiet, `Auto-cleaned pending file: ${f.filename}`);

  const onWatchEvent = async (folder: string, paths: string[]) => {
    for (const path of paths) {
      const w = watches.get(folder);
      const lockOf = w
        ? core.files.value.find((f) => w.fileIds.has(f.id) && lockFileCandidates(f.localPath).includes(path))
        : undefined;
      if (lockOf) {
        const locked = await isOfficeLockPresent(lockOf.localPath);
        const now = core.find(lockOf.id);
        if (!now) continue;
        if (locked) {
          core.setLocked(now.id, true);
        } else {
          core.setLocked(now.id, false);
          if (now.status === "pending-cleanup") await cleanPending(now, false, `Auto-cleaned after lock release: ${now.filename}`);
        }
        continue;
      }
      const doc = core.files.value.find((f) => f.status === "pending-cleanup" && f.localPath === path);
      // Only a definite "does not exist" ends the record.
      if (doc && (await stampOf(path)) === null && core.claim(doc.id, "cleanup")) {
        try {
          const now = core.find(doc.id);
          if (now && now.status === "pending-cleanup") {
            await finish(now, `Pending cleanup resolved: ${now.filename}`, false);
          }
        } finally {
          core.release(doc.id);
        }
      }
    }
  };

  const watchFile = async (f: CheckedOutFile): Promise<void> => {
    try {
      if (!f.localPath) return;
      const folder = parentPath(f.localPath);
      const existing = watches.get(folder);
      if (existing) {
        existing.fileIds.add(f.id);
        // A lock test before the folder's watch stands could miss a lock made in between.
        if (!(await existing.started)) {
          existing.fileIds.delete(f.id);
          // That start failed: this record tries a watch of its own, as it would alone.
          if (!existing.closed && core.find(f.id)) return await watchFile(f);
          return;
        }
      } else {
        let stood!: (ok: boolean) => void;
        const w: LockWatch = { unwatch: null, started: new Promise((r) => (stood = r)), fileIds: new Set([f.id]), closed: false };
        watches.set(folder, w);
        try {
          w.unwatch = await watch(
            [folder],
            (event) => {
              onWatchEvent(folder, event.paths ?? []).catch((e) =>
                warn(`Watch event handler error: ${textOf(e)}`).catch(() => {}),
              );
            },
            { delayMs: WATCH_DELAY_MS },
          );
        } catch (e) {
          if (watches.get(folder) === w) watches.delete(folder);
          stood(false);
          await warn(`Failed to start watcher for ${folder}: ${textOf(e)}`);
          return;
        }
        stood(true);
        // Every record left the watch while it was starting.
        if (w.closed) {
          void w.unwatch().catch(() => {});
          return;
        }
      }
      // Any editor's lock counts, whatever type the service gave the document.
      if (await isOfficeLockPresent(f.localPath)) {
        const w = watches.get(folder);
        if (w?.fileIds.has(f.id) && core.find(f.id)) core.setLocked(f.id, true);
      }
    } catch (e) {
      await warn(`Failed to start watcher for ${f.localPath}: ${textOf(e)}`).catch(() => {});
    }
  };

  const stopAllWatchers = () => {
    for (const w of watches.values()) endWatch(w);
    watches.clear();
    core.clearLocked();
    stopPoll();
  };

  const tick = async () => {
    const pending = core.files.value.filter((f) => f.status === "pending-cleanup");
    if (pending.length === 0) {
      stopPoll();
      return;
    }
    for (const f of pending) {
      const now = core.find(f.id);
      if (now?.status === "pending-cleanup") await tryAutoCleanup(now, true);
    }
    stopPendingCleanupPollIfIdle();
  };

  const startPendingCleanupPoll = () => {
    if (poll !== null) return;
    poll = setInterval(() => {
      // A tick still running makes the next one skip; a failure of a tick
      // reaches the page's handler for unhandled rejections.
      if (ticking) return;
      ticking = true;
      void tick().finally(() => {
        ticking = false;
      });
    }, PENDING_CLEANUP_POLL_MS);
  };

  // All at once: the calls of one turn reach the host together, in the
  // bridge's batches, so the start takes a few round trips at any length.
  const startLockWatchers = async () => {
    const watched = core.files.value.filter(
      (f) => f.isPrimary && f.localPath && (f.status === "ready" || f.status === "pending-cleanup"),
    );
    await Promise.all(watched.map(watchFile));
    if (anyPending()) startPendingCleanupPoll();
  };

  return {
    isLocked: (id) => core.lockedFileIds.value.has(id),
    watchFile,
    unwatchFile,
    stopAllWatchers,
    startLockWatchers,
    startPendingCleanupPoll,
    stopPendingCleanupPollIfIdle,
    tryAutoCleanup,
    keepIfEditedAfterSend,
    removeWaitingCopy,
  };
}
