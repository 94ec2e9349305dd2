// Ending a checkout: send back (upload, unlock, delete), discard (unlock,
// delete), a whole record at once, and retrying what failed.
import { debug, error as logError, info, warn } from "../shell/log";
import { createPerfTimer, replaceAttachment, unlockAttachment } from "./coreDeps";
import type { FilesCore, Holder } from "./core";
import { requestFor, type EditOperations } from "./editRequest";
import {
  discardedFields,
  isAsDownloaded,
  isAsSent,
  isInRecordLayout,
  sameCopy,
  sentFields,
  stampOf,
  undiscarded,
  type FileStamp,
} from "./guard";
import { lockState, pruneRecordFolder } from "./layout";
import { errorTextForHost, systemPhrase } from "./records";
import type { CheckedOutFile, FileChanges } from "./types";
import type { LockWatchers } from "./watchers";
import { keptAfterDiscardText, nameInText } from "./names";
import { missingText } from "./missing";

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

const outsideText = (f: CheckedOutFile) =>
  `"${nameInText(f)}" is not in its record's folder (${f.localPath}). Its record was ended; the file was left where it is.`;

const unlockFailedText = (system: string) => `Unlock failed \u2014 the file may still be locked in ${system}.`;

/** Whether an editor may hold the record's document open: a lock file of any kind, or no answer. */
const editorHolds = async (f: CheckedOutFile): Promise<boolean> => !!f.localPath && (await lockState(f.localPath)) !== false;

const stillOpeningText = (name: string) =>
  `"${name}" is still being opened. Wait until the editor shows it, then try again.`;

const ACTIVITY: Readonly<Record<Holder, string>> = {
  checkout: "checked out",
  open: "opened",
  send: "sent back",
  discard: "discarded",
  retry: "retried",
  cleanup: "cleaned up",
  reconcile: "synced with the folder",
  clear: "cleared",
  age: "cleaned up",
};

/** Whether the holder is handing the document to its editor, which may not show it yet. */
const editorStarting = (f: CheckedOutFile, holder: Holder) => holder === "open" || (holder === "checkout" && f.status === "opening");

/** What the user is told of an action skipped because another one holds the record. */
export function busyText(f: CheckedOutFile, holder: Holder): string {
  const name = nameInText(f);
  if (editorStarting(f, holder)) return stillOpeningText(name);
  return `"${name}" is being ${ACTIVITY[holder]}. Try again once that has finished.`;
}

/**
 * How discarding one record ended:
 * - gone: unlocked and its copy deleted, the record dropped;
 * - waiting: unlocked; the copy the user agreed to give up waits for its editor;
 * - open: an editor holds the copy; nothing was sent;
 * - changed: the copy is not the one the user agreed to give up and was kept
 *   (`unlocked`: the service's lock was already given up);
 * - unlock-failed: the service did not unlock it; the record says so;
 * - outside: the record named a file outside its record's folder; the record
 *   ended and the file was left where it is;
 * - skipped: nothing to do (gone, or waiting for a clean-up already).
 */
type DiscardOutcome = "gone" | "waiting" | "open" | "changed" | "unlock-failed" | "outside" | "skipped";

const unchangedText = (name: string) =>
  `"${name}" has not been changed since it was downloaded. Save your changes in the editor, then send it back; use Discard to give it back unchanged.`;

export function createEndingOperations(core: FilesCore, watchers: LockWatchers, edit: EditOperations): EndingOperations {
  // Whether an actor holds the record: its buttons are off meanwhile.
  const isActing = (id: string) => core.claims.value.has(id);

  /** Takes the record for the action, or tells the user which action has it. */
  const take = async (id: string, holder: Holder): Promise<boolean> => {
    if (core.claim(id, holder)) return true;
    const f = core.find(id);
    const by = core.holderOf(id);
    await debug(`Skipped an action on ${id}: another one is at work on it`);
    if (!f || !by) return false;
    // An editor that is still starting is the everyday case, told as before.
    if (editorStarting(f, by)) await core.notifications.error(busyText(f, by));
    else core.notifications.warning(busyText(f, by));
    return false;
  };

  const claimed =
    <A extends unknown[]>(holder: Holder, action: (id: string, ...rest: A) => Promise<void>) =>
    async (id: string, ...rest: A): Promise<void> => {
      if (!(await take(id, holder))) return;
      try {
        await action(id, ...rest);
      } finally {
        core.release(id);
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
    if (!core.transition(f.id, "not-found", { error: missingText(f), failedOp: undefined })) return;
    await core.saveFiles();
    await warn(`Not sent back: ${f.localPath} was not found`);
    await core.notifications.error(missingText(f));
  };

  const sendBackClaimed = async (id: string) => {
    const f = core.find(id);
    if (!f || !f.isPrimary || !f.localPath) return;
    // Tested again here, after the user's confirmation: the record may have
    // changed meanwhile.
    if (f.status !== "ready" && f.status !== "error") return;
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
    if (!core.transition(id, "upload")) return;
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
        core.transition(id, "sent-waits", { ...stamp, ...undiscarded, unlocked: undefined, error: undefined, failedOp: undefined });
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
      core.transition(id, "upload-failed", { error: text, failedOp: "upload" });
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
    core.transition(f.id, "upload-kept", {
      error: undefined,
      failedOp: undefined,
      unlocked: undefined,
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

  /** Whether the copy is still the one the user agreed to give up; without a question, the copy as it is now. */
  const asAgreed = async (f: CheckedOutFile, agreed: FileStamp | null | undefined): Promise<boolean> =>
    sameCopy(agreed, f.localPath ? await stampOf(f.localPath) : null);

  /** A copy kept because it is not the one the user agreed to give up. */
  const keptChanged = async (f: CheckedOutFile, unlocked: boolean): Promise<DiscardOutcome> => {
    await warn(`Kept ${f.localPath || f.filename}: it changed after the user chose to discard it`);
    core.notifications.warning(keptAfterDiscardText(f, unlocked ? systemPhrase(core.hostOf(f)) : null));
    return "changed";
  };

  /**
   * Discards one record that the caller holds: the one step behind Discard,
   * Discard all and the report's discard. A document is unlocked and deleted
   * only while it is the copy the user agreed to give up (`seen`; without a
   * question, the copy as it is at the start); a copy that changed is kept and
   * says whether its lock was already given up; one that an editor took
   * during the unlock waits for it, judged later by the same stamp.
   */
  const discardOne = async (id: string, seen: SeenCopies | undefined): Promise<DiscardOutcome> => {
    const f = core.find(id);
    if (!f) return "skipped";
    if (!f.isPrimary) return discardAttachment(f);
    const host = core.hostOf(f);
    const unlock = async (): Promise<boolean> => {
      if (!f.attachmentId) return true;
      try {
        await core.unlock(f);
        return true;
      } catch (e) {
        core.transition(id, "discard-failed", { failedOp: "discard", error: unlockFailedText(systemPhrase(host)) });
        await core.saveFiles();
        await logError(`Unlock failed while discarding ${f.filename}: ${errorTextForHost(e, host)}`);
        return false;
      }
    };
    // A record that names a file outside its record's folder (a hand-edited
    // list) ends without anything being deleted.
    if (f.localPath && !isInRecordLayout(core.app.localFileDir, f)) {
      if (!core.transition(id, "discard")) return "skipped";
      if (!(await unlock())) return "unlock-failed";
      await endRecord(f);
      await warn(`Discarded the record of ${f.localPath} without deleting it: it is not in its record's folder`);
      core.notifications.warning(outsideText(f));
      return "outside";
    }
    if (f.status !== "ready" && f.status !== "error" && f.status !== "missing") return "skipped";
    // Tested before anything is sent: the service must not unlock a document
    // the user is still editing. A copy that is gone has no editor.
    if (f.status !== "missing" && (await editorHolds(f))) return "open";
    const agreed = seen ? seen.get(id) : f.localPath ? await stampOf(f.localPath) : null;
    if ((seen && !seen.has(id)) || !(await asAgreed(f, agreed))) {
      // A copy that came back after the user saw it gone is a checkout again.
      if (f.status === "missing") core.transition(id, "found", { error: undefined, failedOp: undefined });
      await core.saveFiles();
      return keptChanged(f, false);
    }
    core.transition(id, "discard");
    if (!(await unlock())) return "unlock-failed";
    const unlocked = !!f.attachmentId;
    const removal = await core.removeCopy(f, "discarded", false, agreed);
    if (removal.removed) {
      await endRecord(f);
      await info(`Discarded: ${f.filename}`);
      return "gone";
    }
    if (removal.because === "changed") {
      core.transition(id, "discard-kept", { error: undefined, failedOp: undefined, unlocked: unlocked || undefined });
      await core.saveFiles();
      return keptChanged(f, unlocked);
    }
    // An editor took the file while the unlock ran, or the delete was refused:
    // the copy waits, and goes only while it is still the one agreed on.
    core.transition(id, "discard-waits", { error: undefined, failedOp: undefined, ...discardedFields(agreed) });
    watchers.startPendingCleanupPoll();
    await core.saveFiles();
    return "waiting";
  };

  /** A related attachment holds no edits of the user's: its record goes, its file where the guard lets it. */
  const discardAttachment = async (f: CheckedOutFile): Promise<DiscardOutcome> => {
    await core.removeCopy(f, "attachment");
    await endRecord(f);
    return "gone";
  };

  const endRecord = async (f: CheckedOutFile) => {
    watchers.unwatchFile(f.id);
    core.dropFile(f.id);
    await core.removeSupplementaryIfOrphaned(f.srcHost, f.srcCollection, f.srcRef);
    await core.saveFiles();
  };

  const discardClaimed = async (id: string, seen?: SeenCopies) => {
    const f = core.find(id);
    if (!f) return;
    const outcome = await discardOne(id, seen);
    switch (outcome) {
      case "gone":
        core.notifications.success("File discarded");
        await pruneRecordFolder(core.folderOf(f));
        break;
      case "waiting":
        core.notifications.warning("File unlocked. Close the file to finish cleanup.");
        break;
      case "open":
        await core.notifications.error("Close the file first, then try discarding again.");
        break;
      case "unlock-failed":
        await core.notifications.error(
          `Couldn't unlock "${nameInText(f)}" in ${systemPhrase(core.hostOf(f))}. It may still be locked there \u2014 use Retry to try again.`,
        );
        break;
      default:
        break;
    }
  };

  const discardGroup = async (key: string, seen?: SeenCopies) => {
    const group = core.fileGroups.value.find((g) => g.key === key);
    if (!group) return;
    // A record another action holds is left to it, and the user is told.
    const busy = group.files.filter((f) => core.holderOf(f.id) !== undefined);
    const records = group.files.filter((f) => core.claim(f.id, "discard"));
    if (busy.length > 0) {
      const names = busy.map((f) => `"${nameInText(f)}"`).join(", ");
      core.notifications.warning(`${busy.length} file(s) were left alone (${names}): another action is at work on them.`);
    }
    if (records.length === 0) return;
    try {
      await discardRecords(records, group.files[0], seen);
    } finally {
      for (const f of records) core.release(f.id);
    }
  };

  const discardRecords = async (records: readonly CheckedOutFile[], first: CheckedOutFile, seen: SeenCopies | undefined) => {
    const open: CheckedOutFile[] = [];
    let stillOpen = 0;
    let unlockFailed = 0;
    let changed = 0;
    for (const f of records) {
      const outcome = await discardOne(f.id, seen);
      if (outcome === "open") open.push(f);
      else if (outcome === "waiting") stillOpen++;
      else if (outcome === "unlock-failed") unlockFailed++;
      else if (outcome === "changed" || outcome === "outside") changed++;
    }
    const named = records.find((f) => f.isPrimary) ?? records[0] ?? first;
    const system = systemPhrase(core.hostOf(named));
    if (unlockFailed > 0) {
      void core.notifications.error(
        `${unlockFailed} file(s) couldn't be unlocked in ${system} and were kept \u2014 use Retry on each to try again.`,
      );
    }
    if (open.length > 0) {
      const names = open.map((f) => `"${nameInText(f)}"`).join(", ");
      void core.notifications.error(
        `${open.length} file(s) still open and were kept (${names}). Close the file first, then try discarding again.`,
      );
    }
    if (unlockFailed === 0 && open.length === 0 && changed === 0) {
      if (stillOpen > 0) core.notifications.warning(`${stillOpen} file(s) still open. Close them to finish cleanup.`);
      else core.notifications.success("All files discarded");
    }
    await core.saveFiles();
    await pruneRecordFolder(core.folderOf(first));
  };

  const discard = claimed("discard", discardClaimed);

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
    await edit.handleEditRequest(req, { holding: id });
  };

  const sendBack = claimed("send", sendBackClaimed);
  const retry = claimed("retry", retryClaimed);

  return { sendBack, retry, discard, discardGroup, discardReportAndAttachments, isActing, copiesNow };
}
