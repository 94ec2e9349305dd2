// The page's shared modules that the files store uses, gathered in one place so
// that tests can stand in for them at this boundary. The settings store is not
// among them: the files store is handed it (`FilesApp`), stores being above files.
export { AppError, toUserMessage } from "../errors";
export { createPerfTimer } from "../log/perfTimer";
export { useNotificationsStore } from "../notifications/store";
export { environmentLabel } from "../api/environments";
export { usePerfStore } from "../log/perfStore";
export {
  attachmentsZipUrl,
  buildBaseUrl,
  downloadAttachment,
  replaceAttachment,
  servicePageUrl,
  unlockAttachment,
} from "../api";
