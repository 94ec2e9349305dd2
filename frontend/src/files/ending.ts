// Ending a checkout: send back (upload, unlock, delete), discard (unlock,
// delete), a whole record at once, and retrying what failed.
import { error as logError, info } from "../shell/log";
import { createPerfTimer, replaceAttachment, unlockAttachment } from "./coreDeps";
import type { FilesCore } from "./core";
import { requestFor, type EditOperations } from "./editRequest";
import { isAsDownloaded, sentFields, stampOf, type Removal } from "./guard";
import { deleteLocalFile, lockState, pruneRecordFolder } from "./layout";
import { errorTextForHost, systemPhrase } from "./records";
import type { CheckedOutFile } from "./types";
import type { LockWatchers } from "./watchers";
import { nameInText } from "./names";

export interface EndingOperations {
  sendBack(id: string): Promise<void>;
  retry(id: string): Promise<void>;
  discard(id: string): Promise<void>;
  discardGroup(key: string): Promise<void>;
  discardReportAndAttachments(key: string): Promise<void>;
}

const unlockFailedText = (system: string) => `Unlock failed \u2014 the file may still be locked in ${system}.`;

/** Whether an editor may hold the record's document open: a lock file of any kind, or no answer. */
const editorHolds = async (f: CheckedOutFile): Promise<boolean> => !!f.localPath && (await lockState(f.localPath)) !== false;

/** Statuses in which another operation is at work on the record. */
const BUSY = new Set(["uploading", "discarding"]);
/** The document is being handed to its editor, which may not have it yet. */
const STARTING = new Set(["opening"]);

const stillOpeningText = (name: string) =>
  `"${name}" is still being opened. Wait until the editor shows it, then try again.`;

export function createEndingOperations(core: FilesCore, watchers: LockWatchers, edit: EditOperations): EndingOperations {
  /**
   * Whether an unchanged copy was handed to an editor in this run that has not
   * taken it yet: sending it back would delete it under the starting editor.
   */
  const editorStarting = async (f: CheckedOutFile): Promise<boolean> => {
    if (!core.openedThisRun(f.id) || core.lockSeen(f.id)) return false;
    const now = await stampOf(f.localPath);
    return !!now && isAsDownloaded(f, now);
  };

  const sendBack = async (id: string) => {
    const f = core.find(id);
    if (!f || !f.isPrimary || !f.localPath) return;
    // Tested again here, after the user's confirmation: the record may have
    // changed meanwhile.
    if (BUSY.has(f.status)) return;
    if (STARTING.has(f.status)) {
      await core.notifications.error(stillOpeningText(nameInText(f)));
      return;
    }
    // Sending a document the editor still holds would upload what may not be
    // its last state and delete the copy under the editor.
    if (await editorHolds(f)) {
      await core.notifications.error("Close the file first, then try sending back again.");
      return;
    }
    if (await editorStarting(f)) {
      core.notifications.warning(
        `"${f.filename}" has not been changed since it was downloaded. Save your changes in the editor, then send it back; use Discard to give it back unchanged.`,
      );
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
      await unlockAttachment(host, key, f.attachmentId);
      timer.mark("unlockAttachment done");
      await info(`Uploaded and unlocked: ${f.filename}`);
      const stamp = sentFields(sent, before);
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

  const discard = async (id: string) => {
    const f = core.find(id);
    if (!f) return;
    if (BUSY.has(f.status)) return;
    if (f.isPrimary && STARTING.has(f.status)) {
      await core.notifications.error(stillOpeningText(nameInText(f)));
      return;
    }
    // Tested before anything is sent: the service must not unlock a document
    // the user is still editing.
    if (f.isPrimary && (await editorHolds(f))) {
      await core.notifications.error("Close the file first, then try discarding again.");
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
    const removal = f.isPrimary ? await core.removeCopy(f, "discarded") : await removeSupplementary(f);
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

  /** A related attachment holds no edits of the user's; only a refused removal keeps it. */
  const removeSupplementary = async (f: CheckedOutFile): Promise<Removal> =>
    (await deleteLocalFile(f.localPath).catch(() => false)) ? { removed: true, existed: true } : { removed: false, because: "refused" };

  const discardGroup = async (key: string) => {
    const group = core.fileGroups.value.find((g) => g.key === key);
    if (!group) return;
    const records = [...group.files];
    const kept: CheckedOutFile[] = [];
    let stillOpen = 0;
    let unlockFailed = 0;
    for (const start of records) {
      // Tested on the record as it is now: an earlier step may have changed it.
      const f = core.find(start.id);
      if (!f || BUSY.has(f.status)) continue;
      // As for a single discard: a document the editor holds (or is still
      // opening) is neither unlocked nor removed, so the user keeps editing a
      // checked-out copy.
      if (f.isPrimary && (STARTING.has(f.status) || (await editorHolds(f)))) {
        kept.push(f);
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
      }
      const removal = f.isPrimary ? await core.removeCopy(f, "discarded") : await removeSupplementary(f);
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
    const named = records.find((f) => f.isPrimary) ?? records[0];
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
    if (unlockFailed === 0 && kept.length === 0) {
      if (stillOpen > 0) core.notifications.warning(`${stillOpen} file(s) still open. Close them to finish cleanup.`);
      else core.notifications.success("All files discarded");
    }
    await core.saveFiles();
    await pruneRecordFolder(core.folderOf(records[0]));
  };

  const discardReportAndAttachments = async (key: string) => {
    const group = core.editingGroups.value.find((g) => g.key === key);
    const report = group?.report;
    if (!report) return;
    const { id, srcHost, srcCollection, srcRef } = report;
    await discard(id);
    if (!core.find(id)) {
      await core.removeSupplementaryFiles(srcHost, srcCollection, srcRef);
      await core.saveFiles();
    }
  };

  const retry = async (id: string) => {
    const f = core.find(id);
    if (!f || !f.isPrimary || f.status !== "error") return;
    if (f.failedOp === "upload") {
      await info(`Retrying upload for ${f.filename}`);
      await sendBack(id);
      return;
    }
    if (f.failedOp === "discard") {
      await info(`Retrying discard for ${f.filename}`);
      await discard(id);
      return;
    }
    const req = requestFor(core, f);
    await info(`Retrying download for ${req.coll}/${req.ref} (${req.id})`);
    await edit.handleEditRequest(req);
  };

  return { sendBack, retry, discard, discardGroup, discardReportAndAttachments };
}
