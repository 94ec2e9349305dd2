// Ending a checkout: send back (upload, unlock, delete), discard (unlock,
// delete), a whole record at once, and retrying what failed.
import { error as logError, info } from "../shell/log";
import { createPerfTimer, replaceAttachment, unlockAttachment } from "./coreDeps";
import type { FilesCore } from "./core";
import { requestFor, type EditOperations } from "./editRequest";
import {
  deleteLocalFile,
  deleteUnlessLocked,
  isOfficeLockPresent,
  isOfficeType,
  modifiedAt,
  pruneRecordFolder,
} from "./layout";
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

/** Whether an editor still holds the record's office document open. */
const editorHolds = async (f: CheckedOutFile): Promise<boolean> =>
  !!f.localPath && !!f.mimetype && isOfficeType(f.mimetype) && (await isOfficeLockPresent(f.localPath));

export function createEndingOperations(core: FilesCore, watchers: LockWatchers, edit: EditOperations): EndingOperations {
  const sendBack = async (id: string) => {
    const f = core.find(id);
    if (!f || !f.isPrimary || !f.localPath) return;
    // Sending a document the editor still holds would upload what may not be
    // its last state and delete the copy under the editor.
    if (await editorHolds(f)) {
      await core.notifications.error("Close the file first, then try sending back again.");
      return;
    }
    const timer = createPerfTimer("upload");
    timer.mark("sendBack entry", `file=${f.filename}`);
    const host = core.hostOf(f);
    const key = await core.app.tokenForHost(host);
    core.updateFile(id, { status: "uploading" });
    await core.saveFiles();
    await info(`Uploading: ${f.filename}`);
    // Taken before the upload reads the file: a save during or after it is later.
    const sentMtime = (await modifiedAt(f.localPath)) ?? undefined;
    try {
      timer.mark("replaceAttachment begin");
      await replaceAttachment(host, key, f.attachmentId, f.localPath, f.filename, f.mimetype);
      timer.mark("replaceAttachment done");
      await unlockAttachment(host, key, f.attachmentId);
      timer.mark("unlockAttachment done");
      await info(`Uploaded and unlocked: ${f.filename}`);
      const deleted = await deleteUnlessLocked(f.localPath, f.mimetype);
      if (deleted) {
        watchers.unwatchFile(id);
        core.dropFile(id);
        await core.removeSupplementaryIfOrphaned(f.srcHost, f.srcCollection, f.srcRef);
        core.notifications.success("File uploaded and unlocked");
      } else {
        core.updateFile(id, { status: "pending-cleanup", sentMtime });
        watchers.startPendingCleanupPoll();
        core.notifications.warning("Changes uploaded. Close the file to finish cleanup.");
      }
      await core.saveFiles();
      timer.info("sendBack complete", `deleted=${deleted}`);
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
    // Tested before anything is sent: the service must not unlock a document
    // the user is still editing.
    if (await editorHolds(f)) {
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
    // An editor that took the file while the unlock ran keeps it.
    if (await editorHolds(f)) {
      core.updateFile(id, { status: before });
      await core.notifications.error("Close the file first, then try discarding again.");
      return;
    }
    if (f.localPath && !(await deleteLocalFile(f.localPath))) {
      core.updateFile(id, { status: "pending-cleanup" });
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

  const discardGroup = async (key: string) => {
    const group = core.fileGroups.value.find((g) => g.key === key);
    if (!group) return;
    const records = [...group.files];
    const kept: CheckedOutFile[] = [];
    let stillOpen = 0;
    let unlockFailed = 0;
    for (const f of records) {
      // As for a single discard: a document the editor holds is neither
      // unlocked nor removed, so the user keeps editing a checked-out copy.
      if (await editorHolds(f)) {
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
      // An editor that took the file while the unlock ran: the copy waits for its clean-up.
      if (await editorHolds(f)) {
        core.updateFile(f.id, { status: "pending-cleanup" });
        stillOpen++;
      } else if (await deleteLocalFile(f.localPath)) {
        watchers.unwatchFile(f.id);
        core.dropFile(f.id);
      } else {
        core.updateFile(f.id, { status: "pending-cleanup" });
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
