// The `files` store: every file the program has checked out, mirrored into
// "files.json", with the operations of the check-out cycle.
import { defineStore } from "pinia";
import { computed } from "vue";
import { textOf } from "../errors";
import { useAppStore } from "./app";
import { callHost } from "../shell/host";
import { mkdir } from "../shell/plugins/fs";
import { createCleanup } from "../files/cleanup";
import { createFilesCore } from "../files/core";
import { createEditOperations } from "../files/editRequest";
import { createEndingOperations } from "../files/ending";
import { joinPath } from "../files/layout";
import type { CheckedOutFile, EditingGroup, FileStatus } from "../files/types";
import type { Holder } from "../files/core";
import { createLockWatchers } from "../files/watchers";
import { readOnly } from "./readOnly";

export type { CheckedOutFile, EditingGroup, FailedOperation, FileGroup, FileStatus } from "../files/types";

export const useFilesStore = defineStore("files", () => {
  const core = createFilesCore(useAppStore());
  const watchers = createLockWatchers(core);
  const edit = createEditOperations(core, watchers);
  const ending = createEndingOperations(core, watchers, edit);
  const cleanup = createCleanup(core, watchers);

  const init = () => core.loadFiles();

  // A record that Send back or Discard holds shows that at once, while the
  // action still makes its checks before its status changes.
  const shownStatus = (f: CheckedOutFile, by: Holder | undefined): FileStatus => {
    const op = by === "retry" ? f.failedOp : by;
    if ((op === "send" || op === "upload") && (f.status === "ready" || f.status === "error")) return "uploading";
    if (op === "discard" && (f.status === "ready" || f.status === "error" || f.status === "missing")) return "discarding";
    return f.status;
  };
  const shown = (f: CheckedOutFile): CheckedOutFile => {
    const status = shownStatus(f, core.claims.value.get(f.id));
    return status === f.status ? f : { ...f, status };
  };
  const editingGroups = computed<EditingGroup[]>(() =>
    core.editingGroups.value.map((g) => ({ ...g, report: g.report && shown(g.report), otherEditing: g.otherEditing.map(shown) })),
  );

  // Like a folder that does not open, a file that cannot be shown is told in words.
  const openFileLocation = async (id: string) => {
    const f = core.find(id);
    if (!f) return;
    try {
      await callHost("reveal_data_path", { path: f.localPath });
    } catch (e) {
      const text = textOf(e);
      const prefix = `reveal_item_in_dir ${f.localPath}: `;
      const reason = text.startsWith(prefix) ? text.slice(prefix.length) : text;
      await core.notifications.error(`Could not show ${f.localPath} in its folder: ${reason}`);
    }
  };

  const folderRecord = (g: EditingGroup) => g.report ?? g.otherEditing[0] ?? g.supplementary[0];

  // A folder that cannot be opened (no file manager, say) is told as the
  // host's reason, not as an unexpected failure of the page.
  const openFolder = async (folder: string) => {
    try {
      await callHost("open_data_path", { path: folder });
    } catch (e) {
      const text = textOf(e);
      const prefix = `open_path ${folder}: `;
      const reason = text.startsWith(prefix) ? text.slice(prefix.length) : text;
      await core.notifications.error(`Could not open the folder ${folder}: ${reason}`);
    }
  };

  const openRecordFolder = async (g: EditingGroup) => {
    const f = folderRecord(g);
    if (f) await openFolder(core.folderOf(f));
  };

  // A record whose service had no related attachments has no such folder yet:
  // it is made, so the file manager opens an empty folder rather than an error.
  const openAttachmentsFolder = async (g: EditingGroup) => {
    const f = folderRecord(g);
    if (!f) return;
    const folder = joinPath(core.folderOf(f), "Attachments");
    await mkdir(folder, { recursive: true });
    await openFolder(folder);
  };

  return {
    files: readOnly(core.files),
    fileGroups: core.fileGroups,
    editingGroups,
    fileCount: core.fileCount,
    init,
    handleEditRequest: edit.handleEditRequest,
    openFile: edit.openFile,
    sendBack: ending.sendBack,
    retry: ending.retry,
    discard: ending.discard,
    discardGroup: ending.discardGroup,
    discardReportAndAttachments: ending.discardReportAndAttachments,
    isActing: ending.isActing,
    copiesNow: ending.copiesNow,
    clearAllLocalFiles: cleanup.clearAllLocalFiles,
    countUnsentChanges: cleanup.countUnsentChanges,
    cleanupOldFiles: cleanup.cleanupOldFiles,
    reconcileStoreWithDisk: cleanup.reconcileStoreWithDisk,
    lockedFileIds: readOnly(core.lockedFileIds),
    saveFailure: readOnly(core.saveFailure),
    isLocked: watchers.isLocked,
    startLockWatchers: watchers.startLockWatchers,
    openFileLocation,
    openRecordFolder,
    openAttachmentsFolder,
  };
});
