// Ending a checkout: send back (upload, unlock, delete), discard (unlock,
// delete), a whole record at once, and retrying what failed.
import { ref } from "vue";
import { debug, error as logError, info, warn } from "../shell/log";
import { createPerfTimer, replaceAttachment, unlockAttachment } from "./coreDeps";
import type { FilesCore } from "./core";
import { requestFor, type EditOperations } from "./editRequest";
import { isAsDownloaded, isAsSent, sameCopy, sentFields, stampOf, type FileStamp, type Removal } from "./guard";
import { lockState, pruneRecordFolder } from "./layout";
import { errorTextForHost, systemPhrase } from "./records";
import type { CheckedOutFile, FileChanges, FileStatus } from "./types";
import type { LockWatchers } from "./watchers";
import { nameInText } from "./names";
import { missingChanges, missingText } from "./missing";

/**
 * The copies as they were when the user was asked to give them up, by record
 * id: a discard deletes only a copy that is still the one the user saw
 * (null: there was none).
 */
export type SeenCopies = ReadonlyMap<string, FileStamp | null | undefined>;

export interface EndingOperations {
  sendBack(id: string): Promise<void>;
  retry(id: string, seen?: SeenCopies): Promise<void>;
  discard(id: string, seen?: SeenCopies): Promise<void>;
  discardGroup(key: string, seen?: SeenCopies): Promise<void>;
  discardReportAndAttachments(key: string, seen?: SeenCopies): Promise<void>;
  /** Whether an action of these is at work on the record. */
  isActing(id: string): boolean;
  /** The copies' stamps now, for the question that asks to discard them. */
  copiesNow(ids: readonly string[]): Promise<SeenCopies>;
}

const unlockFailedText = (system: string) => `Unlock failed \u2014 the file may still be locked in ${system}.`;

/** Whether an editor may hold the record's document open: a lock file of any kind, or no answer. */
const editorHolds = async (f: CheckedOutFile): Promise<boolean> => !!f.localPath && (await lockState(f.localPath)) !== false;

/** Statuses in which another operation is at work on the record. */
const BUSY: ReadonlySet<FileStatus> = new Set<FileStatus>(["uploading", "discarding"]);
/** The document is being handed to its editor, which may not have it yet. */
const STARTING: ReadonlySet<FileStatus> = new Set<FileStatus>(["opening"]);

const stillOpeningText = (name: string) =>
  `"${name}" is still being opened. Wait until the editor shows it, then try again.`;

const unchangedText = (name: string) =>
  `"${name}" has not been changed since it was downloaded. Save your changes in the editor, then send it back; use Discard to give it back unchanged.`;

export function createEndingOperations(core: FilesCore, watchers: LockWatchers, edit: EditOperations): EndingOperations {
  // The records an action works on. Taken before the action's first await
  // and released when it ends, so that a second click, or Discard during a
  // Send back, finds the record taken and leaves it alone.
  const claims = ref<ReadonlySet<string>>(new Set());
  const take = (id: string): boolean => {
    if (claims.value.has(id)) return false;
    claims.value = new Set([...claims.value, id]);
    return true;
  };
  const release = (ids: readonly string[]) => {
    const next = new Set(claims.value);
    for (const id of ids) next.delete(id);
    claims.value = next;
  };
  const isActing = (id: string) => claims.value.has(id);
  const claimed =
    <A extends unknown[]>(action: (id: string, ...rest: A) => Promise<void>) =>
    async (id: string, ...rest: A): Promise<void> => {
      if (!take(id)) {
        await debug(`Skipped an action on ${id}: another one is at work on it`);
        return;
      }
      try {
        await action(id, ...rest);
      } finally {
        release([id]);
      }
    };

  const copiesNow = async (ids: readonly string[]): Promise<SeenCopies> => {
    const seen = new Map<string, FileStamp | null | undefined>();
    for (const id of ids) {
      const f = core.find(id);
      if (f) seen.set(id, f.localPath ? await stampOf(f.localPath) : null);
    }
    return seen;
  };

  /** A copy that is not where its record says: the record says so and waits for Sync or Discard. */
  const markMissing = async (f: CheckedOutFile) => {
    core.updateFile(f.id, missingChanges(f));
    await core.saveFiles();
    await warn(`Not sent back: ${f.localPath} was not found`);
    await core.notifications.error(missingText(f));
  };

  const sendBackClaimed = async (id: string) => {
    const f = core.find(id);
    if (!f || !f.isPrimary || !f.localPath) return;
    // Tested again here, after the user's confirmation: the record may have
    // changed meanwhile.
    if (BUSY.has(f.status)) return;
    if (STARTING.has(f.status)) {
      await core.notifications.error(stillOpeningText(nameInText(f)));
      return;
    }
    // Tested before the lock: with the file or its folder gone, the lock test
    // fails, and that is no editor.
    if ((await stampOf(f.localPath)) === null) {
      await markMissing(f);
      return;
    }
    // Sending a document the editor still holds would upload what may not be
    // its last state and delete the copy under the editor.
    if (await editorHolds(f)) {
      await core.notifications.error("Close the file first, then try sending back again.");
      return;
    }
    // The edit went elsewhere (an editor's Save As) or was never saved:
    // sending the download back would report it sent and delete the copy.
    const current = await stampOf(f.localPath);
    if (current === null) {
      await markMissing(f);
      return;
    }
    if (current && isAsDownloaded(f, current)) {
      await info(`Not sent back: ${f.filename} is unchanged since its download`);
      core.notifications.warning(unchangedText(f.filename));
      return;
    }
    const timer = createPerfTimer("upload");
    timer.mark("sendBack entry", `file=${f.filename}`);
    const host = core.hostOf(f);
    const key = await core.app.tokenForHost(host);
    core.updateFile(id, { status: "uploading" });
    await core.saveFiles();
    await info(`Uploading: ${f.filename}`);
    // The host says what it read; an older host's answer falls back to the
    // time taken before the upload read the file.
    const before = await stampOf(f.localPath);
    try {
      timer.mark("replaceAttachment begin");
      const sent = await replaceAttachment(host, key, f.attachmentId, f.localPath, f.filename, f.mimetype);
      timer.mark("replaceAttachment done");
      const stamp = sentFields(sent, before);
      // The service keeps its lock unless the copy is still what it now has:
      // a save during the upload is checked out still, and sent next time.
      const after = await stampOf(f.localPath);
      if (!after || !isAsSent({ ...f, ...stamp }, after)) {
        await keepChangedDuringUpload(f, stamp, after);
        timer.info("sendBack complete", "deleted=false");
        return;
      }
      await unlockAttachment(host, key, f.attachmentId);
      timer.mark("unlockAttachment done");
      await info(`Uploaded and unlocked: ${f.filename}`);
      const removal = await core.removeCopy({ ...f, ...stamp }, "sent");
      if (removal.removed) {
        watchers.unwatchFile(id);
        core.dropFile(id);
        await core.removeSupplementaryIfOrphaned(f.srcHost, f.srcCollection, f.srcRef);
        core.notifications.success("File uploaded and unlocked");
      } else {
        core.updateFile(id, { status: "pending-cleanup", ...stamp, discarded: undefined });
        watchers.startPendingCleanupPoll();
        if (removal.because === "changed") {
          const now = core.find(id);
          if (now) await watchers.keepIfEditedAfterSend(now);
        } else {
          core.notifications.warning("Changes uploaded. Close the file to finish cleanup.");
        }
      }
      await core.saveFiles();
      timer.info("sendBack complete", `deleted=${removal.removed}`);
    } catch (e) {
      const text = errorTextForHost(e, host);
      core.updateFile(id, { status: "error", error: text, failedOp: "upload" });
      await core.saveFiles();
      await logError(`Upload failed for ${f.filename}: ${text}`);
      await core.notifications.error(text || "Upload failed");
      timer.info("sendBack failed", text);
    }
  };

  /** After an upload that the copy no longer matches: it stays checked out, based on what the service has now. */
  const keepChangedDuringUpload = async (
    f: CheckedOutFile,
    stamp: FileChanges,
    after: FileStamp | null | undefined,
  ) => {
    if (after === null) {
      await markMissing(f);
      return;
    }
    core.updateFile(f.id, {
      status: "ready",
      error: undefined,
      failedOp: undefined,
      downloadedSize: stamp.sentSize,
      downloadedMtimeNs: stamp.sentMtimeNs,
      downloadedMtime: stamp.sentMtime,
      downloadedCtimeNs: stamp.sentCtimeNs,
      downloadedFileId: stamp.sentFileId,
    });
    await core.saveFiles();
    await warn(`Kept ${f.filename} checked out: it was changed while it was sent back`);
    core.notifications.warning(`"${f.filename}" was changed after it was sent back and is kept. Send it back again to upload the changes.`);
  };

  /**
   * Whether the copy is still the one the user chose to give up; when it is
   * not, it is kept, and the user is told. Without `seen` no question was asked.
   */
  const stillAsSeen = async (f: CheckedOutFile, seen: SeenCopies | undefined, unlocked: boolean): Promise<boolean> => {
    if (!seen || !f.isPrimary) return true;
    const now = f.localPath ? await stampOf(f.localPath) : null;
    if (seen.has(f.id) && sameCopy(seen.get(f.id), now)) return true;
    await warn(`Kept ${f.localPath || f.filename}: it changed after the user chose to discard it`);
    const unlockedText = unlocked ? ` It was unlocked in ${systemPhrase(core.hostOf(f))}: send it back to upload the changes.` : "";
    core.notifications.warning(`"${nameInText(f)}" changed after you chose to discard it and was kept.${unlockedText}`);
    return false;
  };

  /** The record of a copy kept by `stillAsSeen`: a copy that came back is a checkout again. */
  const keepSeen = (f: CheckedOutFile, status: CheckedOutFile["status"]) => {
    if (status === "missing") core.updateFile(f.id, { status: "ready", error: undefined });
    else core.updateFile(f.id, { status });
  };

  const discardClaimed = async (id: string, seen?: SeenCopies) => {
    const f = core.find(id);
    if (!f) return;
    if (BUSY.has(f.status)) return;
    if (f.isPrimary && STARTING.has(f.status)) {
      await core.notifications.error(stillOpeningText(nameInText(f)));
      return;
    }
    // Tested before anything is sent: the service must not unlock a document
    // the user is still editing. A copy that is gone has no editor.
    if (f.isPrimary && f.status !== "missing" && (await editorHolds(f))) {
      await core.notifications.error("Close the file first, then try discarding again.");
      return;
    }
    if (!(await stillAsSeen(f, seen, false))) {
      keepSeen(f, f.status);
      await core.saveFiles();
      return;
    }
    const before = f.status;
    core.updateFile(id, { status: "discarding" });
    const host = core.hostOf(f);
    if (f.isPrimary && f.attachmentId) {
      try {
        await core.unlock(f);
      } catch (e) {
        const system = systemPhrase(host);
        core.updateFile(id, { status: "error", failedOp: "discard", error: unlockFailedText(system) });
        await core.saveFiles();
        await logError(`Unlock failed while discarding ${f.filename}: ${errorTextForHost(e, host)}`);
        await core.notifications.error(
          `Couldn't unlock "${nameInText(f)}" in ${system}. It may still be locked there \u2014 use Retry to try again.`,
        );
        return;
      }
    }
    if (!(await stillAsSeen(f, seen, !!f.attachmentId))) {
      keepSeen(f, before);
      await core.saveFiles();
      return;
    }
    const removal = f.isPrimary ? await core.removeCopy(f, "discarded", false, seen?.get(f.id)) : await removeSupplementary(f);
    if (!removal.removed) {
      // An editor that took the file while the unlock ran keeps it.
      if (removal.because === "locked") {
        core.updateFile(id, { status: before });
        await core.notifications.error("Close the file first, then try discarding again.");
        return;
      }
      core.updateFile(id, { status: "pending-cleanup", discarded: true });
      watchers.startPendingCleanupPoll();
      await core.saveFiles();
      core.notifications.warning("File unlocked. Close the file to finish cleanup.");
      return;
    }
    watchers.unwatchFile(id);
    core.dropFile(id);
    await core.removeSupplementaryIfOrphaned(f.srcHost, f.srcCollection, f.srcRef);
    await core.saveFiles();
    await info(`Discarded: ${f.filename}`);
    core.notifications.success("File discarded");
    await pruneRecordFolder(core.folderOf(f));
  };

  /** A related attachment holds no edits of the user's; the guard keeps it only where it does not belong or is refused. */
  const removeSupplementary = (f: CheckedOutFile): Promise<Removal> => core.removeCopy(f, "attachment");

  const discardGroup = async (key: string, seen?: SeenCopies) => {
    const group = core.fileGroups.value.find((g) => g.key === key);
    if (!group) return;
    // A record another action is at work on is left to it.
    const records = group.files.filter((f) => take(f.id));
    if (records.length === 0) return;
    try {
      await discardRecords(records, group.files[0], seen);
    } finally {
      release(records.map((f) => f.id));
    }
  };

  const discardRecords = async (records: readonly CheckedOutFile[], first: CheckedOutFile, seen: SeenCopies | undefined) => {
    const kept: CheckedOutFile[] = [];
    let stillOpen = 0;
    let unlockFailed = 0;
    let changed = 0;
    for (const start of records) {
      // Tested on the record as it is now: an earlier step may have changed it.
      const f = core.find(start.id);
      if (!f || BUSY.has(f.status)) continue;
      // As for a single discard: a document the editor holds (or is still
      // opening) is neither unlocked nor removed, so the user keeps editing a
      // checked-out copy.
      if (f.isPrimary && (STARTING.has(f.status) || (f.status !== "missing" && (await editorHolds(f))))) {
        kept.push(f);
        continue;
      }
      if (!(await stillAsSeen(f, seen, false))) {
        keepSeen(f, f.status);
        changed++;
        continue;
      }
      const host = core.hostOf(f);
      if (f.isPrimary && f.attachmentId) {
        try {
          await core.unlock(f);
        } catch (e) {
          core.updateFile(f.id, { status: "error", failedOp: "discard", error: unlockFailedText(systemPhrase(host)) });
          await logError(`Unlock failed while discarding ${f.filename}: ${errorTextForHost(e, host)}`);
          unlockFailed++;
          continue;
        }
        if (!(await stillAsSeen(f, seen, true))) {
          keepSeen(f, f.status);
          changed++;
          continue;
        }
      }
      const removal = f.isPrimary ? await core.removeCopy(f, "discarded", false, seen?.get(f.id)) : await removeSupplementary(f);
      if (removal.removed) {
        watchers.unwatchFile(f.id);
        core.dropFile(f.id);
      } else {
        // An editor that took the file while the unlock ran: the copy waits for its clean-up.
        core.updateFile(f.id, { status: "pending-cleanup", discarded: true });
        stillOpen++;
      }
    }
    if (stillOpen > 0) watchers.startPendingCleanupPoll();
    const named = records.find((f) => f.isPrimary) ?? records[0] ?? first;
    const system = systemPhrase(core.hostOf(named));
    if (unlockFailed > 0) {
      void core.notifications.error(
        `${unlockFailed} file(s) couldn't be unlocked in ${system} and were kept \u2014 use Retry on each to try again.`,
      );
    }
    if (kept.length > 0) {
      const names = kept.map((f) => `"${nameInText(f)}"`).join(", ");
      void core.notifications.error(
        `${kept.length} file(s) still open and were kept (${names}). Close the file first, then try discarding again.`,
      );
    }
    if (unlockFailed === 0 && kept.length === 0 && changed === 0) {
      if (stillOpen > 0) core.notifications.warning(`${stillOpen} file(s) still open. Close them to finish cleanup.`);
      else core.notifications.success("All files discarded");
    }
    await core.saveFiles();
    await pruneRecordFolder(core.folderOf(first));
  };

  const discard = claimed(discardClaimed);

  const discardReportAndAttachments = async (key: string, seen?: SeenCopies) => {
    const group = core.editingGroups.value.find((g) => g.key === key);
    const report = group?.report;
    if (!report) return;
    const { id, srcHost, srcCollection, srcRef } = report;
    await discard(id, seen);
    if (!core.find(id)) {
      await core.removeSupplementaryFiles(srcHost, srcCollection, srcRef);
      await core.saveFiles();
    }
  };

  // A copy that was not found is no failed step: its record is "missing", and Retry never reaches it.
  const retryClaimed = async (id: string, seen?: SeenCopies) => {
    const f = core.find(id);
    if (!f || !f.isPrimary || f.status !== "error") return;
    if (f.failedOp === "upload") {
      await info(`Retrying upload for ${f.filename}`);
      await sendBackClaimed(id);
      return;
    }
    if (f.failedOp === "discard") {
      await info(`Retrying discard for ${f.filename}`);
      await discardClaimed(id, seen);
      return;
    }
    const req = requestFor(core, f);
    await info(`Retrying download for ${req.coll}/${req.ref} (${req.id})`);
    await edit.handleEditRequest(req);
  };

  const sendBack = claimed(sendBackClaimed);
  const retry = claimed(retryClaimed);

  return { sendBack, retry, discard, discardGroup, discardReportAndAttachments, isActing, copiesNow };
}
