// The page's shared modules that the files store and the deep-link intake use,
// gathered in one place so that tests can stand in for them at this boundary.
export { AppError, toUserMessage } from "../errors";
export { createPerfTimer } from "../log/perfTimer";
export { useNotificationsStore } from "../stores/notifications";
export { useAppStore, environmentLabel } from "../stores/app";
export { usePerfStore } from "../stores/perf";
export {
  attachmentsZipUrl,
  buildBaseUrl,
  downloadAttachment,
  replaceAttachment,
  servicePageUrl,
  unlockAttachment,
} from "../api";
