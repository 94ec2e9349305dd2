// The edit request: check a document out into the record's Editing folder,
// open it, and fetch the record's other attachments in the background.
import { callHost } from "../shell/host";
import { textOf } from "../errors";
import { debug, error as logError, info, warn } from "../shell/log";
import { mkdir, readFile } from "../shell/plugins/fs";
import type { EditRequest } from "../deeplink/types";
import { attachmentsZipUrl, createPerfTimer, downloadAttachment, environmentLabel, usePerfStore } from "./coreDeps";
import type { FilesCore } from "./core";
import { downloadedFields, stampOf } from "./guard";
import {
  isOfficeType,
  isSharedCollection,
  joinPath,
  pruneRecordFolder,
  recordFolder,
  sleep,
  waitForOfficeLock,
} from "./layout";
import { missingReasonText, parseMissingManifest, type MissingAttachment } from "./manifest";
import { environmentPhrase, errorTextForHost, isSameRecord } from "./records";
import type { CheckedOutFile } from "./types";
import type { LockWatchers } from "./watchers";
import { nameInText } from "./names";
import { missingText } from "./missing";

export const MANIFEST_NAME = "_missing.txt";
const NON_OFFICE_PAUSE_MS = 1500;
// An office editor on a loaded machine may take 20 s and more to write its
// lock; until then the document stays "opening", so it is not sent back or
// discarded under the starting editor. A lock after this still reaches the
// record through its watch.
export const OFFICE_LOCK_WAIT_MS = 60_000;

export interface EditOptions {
  /** The record the caller holds (Retry of its failed download): this request acts on it, not waits for it. */
  holding?: string;
}

export interface EditOperations {
  handleEditRequest(req: EditRequest, options?: EditOptions): Promise<void>;
  openFile(id: string): Promise<void>;
}

/** The edit request that checks a record's document out again. */
export function requestFor(core: FilesCore, f: CheckedOutFile): EditRequest {
  const req: EditRequest = { host: core.hostOf(f), coll: f.srcCollection, ref: f.srcRef, id: f.attachmentId, mode: f.mode };
  if (f.address !== undefined) req.address = f.address;
  if (f.filename) req.name = f.filename;
  return req;
}

const newId = (): string => crypto.randomUUID();
const nowIso = (): string => new Date().toISOString();
const recordKey = (host: string, collection: string, ref: string) =>
  JSON.stringify([environmentLabel(host) ?? "", collection, ref]);

export function createEditOperations(core: FilesCore, watchers: LockWatchers): EditOperations {
  const perf = usePerfStore();
  // Records whose archive is being fetched, so that two edit requests of one
  // record fetch it once.
  const fetching = new Set<string>();
  // Documents whose checkout has begun and may not have its record yet.
  const checkingOut = new Set<string>();

  const openFile = async (id: string): Promise<void> => {
    const f = core.find(id);
    if (!f || !f.localPath) return;
    if (f.isPrimary && f.status === "pending-cleanup") {
      // That copy was sent back and unlocked, and goes as soon as its editor
      // lets go: a new edit is a new checkout.
      await handleEditRequest(requestFor(core, f));
      return;
    }
    if (!f.isPrimary) {
      await callHost("open_data_path", { path: f.localPath });
      return;
    }
    if (!core.claim(id, "open")) {
      await debug(`Not opened: another action is at work on ${f.filename}`);
      return;
    }
    try {
      await openHeld(id);
    } finally {
      core.release(id);
    }
  };

  /** Starts the editor on a document that the caller holds; it stays "opening" until the editor has it. */
  const openHeld = async (id: string): Promise<void> => {
    const f = core.find(id);
    if (!f || !f.localPath) return;
    if (f.status !== "opening" && !core.transition(id, "open")) {
      if (f.status === "missing") await core.notifications.error(missingText(f)).catch(() => {});
      return;
    }
    const timer = createPerfTimer("open-file");
    let failure: string | undefined;
    try {
      await info(`Opening: ${f.filename}`);
      core.markOpened(id);
      await callHost("open_data_path", { path: f.localPath });
      timer.mark("openPath returned");
      if (isOfficeType(f.mimetype)) {
        const locked = await waitForOfficeLock(f.localPath, OFFICE_LOCK_WAIT_MS, 300);
        timer.info("office lock phase done", `locked=${locked}`);
      } else {
        await sleep(NON_OFFICE_PAUSE_MS);
        timer.info("non-office delay done");
      }
    } catch (e) {
      failure = textOf(e);
      await warn(`Error while opening ${f.filename}: ${failure}`).catch(() => {});
      timer.info("open-file failed", failure);
    } finally {
      const now = core.find(id);
      if (now && core.transition(id, "opened")) await debug(`Open complete: ${now.filename}`).catch(() => {});
    }
    // Shown once the record is ready again, so the row does not stay
    // "opening" while the dialog is up.
    if (failure !== undefined) await core.notifications.error(`Couldn't open "${nameInText(f)}": ${failure}`).catch(() => {});
  };

  /** Deletes a copy that was downloaded just now for a checkout that has ended. */
  const removeFreshCopy = async (placeholder: CheckedOutFile, localPath: string) => {
    const stamp = await stampOf(localPath);
    const copy: CheckedOutFile = {
      ...placeholder,
      id: newId(),
      localPath,
      ...downloadedFields(stamp),
    };
    return core.removeCopy(copy, "unchanged");
  };

  const readManifest = async (manifest: CheckedOutFile): Promise<MissingAttachment[]> => {
    let entries: MissingAttachment[] = [];
    try {
      entries = parseMissingManifest(new TextDecoder("utf-8").decode(await readFile(manifest.localPath)));
    } catch (e) {
      await warn(`Failed to process missing-attachments manifest: ${textOf(e)}`);
    }
    await core.removeCopy(manifest, "attachment");
    return entries;
  };

  const fetchSupplementaryFiles = async (host: string, key: string, req: EditRequest, folder: string) => {
    const { coll, ref } = req;
    if (core.files.value.some((f) => !f.isPrimary && isSameRecord(f, host, coll, ref))) return;
    const mark = recordKey(host, coll, ref);
    if (fetching.has(mark)) return;
    fetching.add(mark);
    try {
      const attachments = joinPath(folder, "Attachments");
      const url = attachmentsZipUrl(host, coll, ref);
      const started = performance.now();
      const reply = await callHost("download_and_extract_zip", { url, authToken: key, destDir: attachments });
      const paths = Array.isArray(reply) ? reply : [];
      await debug(
        `Supplementary: downloaded and extracted ${paths.length} files in ${Math.round(performance.now() - started)}ms`,
      );
      if (paths.length === 0) return;
      const at = nowIso();
      const base = { mimetype: "", srcCollection: coll, srcRef: ref, srcHost: host, mode: req.mode, isPrimary: false, checkedOutAt: at };
      const extracted = (p: string): CheckedOutFile => ({
        ...base,
        id: newId(),
        attachmentId: "",
        localPath: joinPath(attachments, p),
        filename: p,
        status: "ready",
      });
      // The document was sent back or discarded while the archive ran: its
      // attachments would be orphans that nothing removes.
      if (!core.files.value.some((f) => f.isPrimary && isSameRecord(f, host, coll, ref))) {
        for (const p of paths) await core.removeCopy(extracted(p), "attachment");
        await pruneRecordFolder(folder);
        await debug(`Supplementary: ${coll}/${ref} is no longer checked out; its attachments are not kept`);
        return;
      }
      let missing: MissingAttachment[] = [];
      if (paths.includes(MANIFEST_NAME)) missing = await readManifest(extracted(MANIFEST_NAME));
      const files = paths.filter((p) => p !== MANIFEST_NAME);
      const added: CheckedOutFile[] = [
        ...files.map(extracted),
        ...missing.map((m) => ({
          ...base,
          id: newId(),
          attachmentId: m.attachmentId,
          localPath: "",
          filename: m.path,
          status: "error" as const,
          error: missingReasonText(m.reason),
        })),
      ];
      core.addFiles(added);
      if (missing.length > 0) {
        await warn(`Supplementary: ${missing.length} attachment(s) unavailable on server for ${coll}/${ref}`);
      }
      await core.saveFiles();
    } catch (e) {
      await warn(`Failed to download supplementary files: ${textOf(e)}`).catch(() => {});
    } finally {
      fetching.delete(mark);
    }
  };

  const handleEditRequest = async (req: EditRequest, options: EditOptions = {}): Promise<void> => {
    const timer = createPerfTimer("open");
    const arrival = perf.consumeDeepLinkArrival();
    if (arrival !== null && arrival !== undefined) {
      timer.mark("handler entry", `since deep-link +${Math.round(performance.now() - arrival)}ms`);
    } else {
      timer.mark("handler entry");
    }
    // Not waited for: the bridge keeps the order of calls, and a lost line must not stop the request.
    void info(`Edit request received: ${req.coll}/${req.ref} (${req.id})`).catch(() => {});
    const host = req.host;
    // Keys are kept per environment: without one, a question about the
    // server could not be acted on.
    if (!(await core.app.tokenForHost(host))) {
      const phrase = environmentPhrase(host);
      await warn(`Edit request rejected: no API key configured for ${phrase}`);
      await core.notifications.error(`No API key set for ${phrase}. Add one in Settings.`);
      return;
    }
    if (!(await core.app.updateHostFromDeepLink(host))) {
      await info(`Edit request dropped: the Dev server was not switched to ${host}`);
      return;
    }
    const key = await core.app.tokenForHost(host);
    if (!key) return;
    timer.mark("auth+host checks ok");

    if (!(await takeOverExisting(req, host, options, timer))) return;
    timer.mark("dedup check done");
    await checkOut(req, host, key, timer);
  };

  /**
   * The same document of the same record on the same server (a second server
   * of one environment is a checkout of its own). A record another action
   * holds is waited for, and the request then acts on what that action left;
   * a copy on disk is re-opened. True when a new checkout is to follow.
   */
  const takeOverExisting = async (
    req: EditRequest,
    host: string,
    options: EditOptions,
    timer: ReturnType<typeof createPerfTimer>,
  ): Promise<boolean> => {
    const same = () =>
      core.files.value.filter(
        (f) =>
          f.isPrimary && f.attachmentId === req.id && core.hostOf(f) === host && f.srcCollection === req.coll && f.srcRef === req.ref,
      );
    for (;;) {
      const held = same().find((f) => f.id !== options.holding && core.holderOf(f.id) !== undefined);
      if (!held) break;
      const by = core.holderOf(held.id);
      if (by === "checkout" || by === "open") {
        await debug(`Download already in progress for ${req.id}, ignoring duplicate request`);
        return false;
      }
      await info(`Edit request for ${req.id} waits until the ${by} of ${nameInText(held)} has ended`);
      await core.whenFree(held.id);
    }
    // Taken at once after the wait, with no pause between: each is this request's until it decides.
    const records = same();
    const taken = records.filter((f) => f.id === options.holding || core.claim(f.id, "open"));
    const release = () => {
      for (const f of taken) if (f.id !== options.holding) core.release(f.id);
    };
    try {
      // A copy waiting for its clean-up is no checkout any more, unless it was
      // changed after it was sent or discarded: then it holds the newest edits and is re-opened.
      let existing = taken.map((f) => core.find(f.id)).find((f) => f !== undefined && f.status !== "pending-cleanup");
      for (const f of taken) {
        if (existing) break;
        const now = core.find(f.id);
        if (!now) continue;
        if (await watchers.keepIfEditedAfterSend(now)) existing = core.find(f.id);
      }
      if (!existing) return true;
      // Only a definite "does not exist" makes the record stale: a copy that
      // cannot be tested may hold edits, and is opened as it stands.
      if (existing.localPath && (await stampOf(existing.localPath)) !== null) {
        await debug(`File already checked out, re-opening: ${existing.filename}`);
        timer.mark("dedup hit (already on disk)");
        await openHeld(existing.id);
        timer.info("open complete (dedup re-open)");
        return false;
      }
      watchers.unwatchFile(existing.id);
      core.dropFile(existing.id);
      await core.saveFiles();
      return true;
    } finally {
      release();
    }
  };

  const checkOut = async (req: EditRequest, host: string, key: string, timer: ReturnType<typeof createPerfTimer>) => {
    // Tested and taken in one step: two links for one document that arrive
    // together make one checkout, though neither has its record yet.
    const doc = JSON.stringify([recordKey(host, req.coll, req.ref), host, req.id]);
    if (checkingOut.has(doc)) {
      await debug(`Download already in progress for ${req.id}, ignoring duplicate request`);
      return;
    }
    checkingOut.add(doc);
    try {
      await checkOutOnce(req, host, key, timer);
    } finally {
      checkingOut.delete(doc);
    }
  };

  const checkOutOnce = async (req: EditRequest, host: string, key: string, timer: ReturnType<typeof createPerfTimer>) => {
    const folder = recordFolder(core.app.localFileDir, host, req.coll, req.ref);
    const editing = joinPath(folder, "Editing");
    await mkdir(editing, { recursive: true });
    timer.mark("mkdir done", editing);

    const placeholder: CheckedOutFile = {
      id: newId(),
      attachmentId: req.id,
      localPath: "",
      filename: req.name ?? "",
      mimetype: "",
      srcCollection: req.coll,
      srcRef: req.ref,
      srcHost: host,
      mode: req.mode,
      isPrimary: true,
      checkedOutAt: nowIso(),
      status: "downloading",
    };
    if (req.address !== undefined) placeholder.address = req.address;
    // The checkout holds its record from the placeholder until the editor has
    // the copy: Clear, Sync and the other actions leave it alone meanwhile.
    core.claim(placeholder.id, "checkout");
    try {
      await downloadAndOpen(req, host, key, folder, editing, placeholder, timer);
    } finally {
      core.release(placeholder.id);
    }
  };

  const downloadAndOpen = async (
    req: EditRequest,
    host: string,
    key: string,
    folder: string,
    editing: string,
    placeholder: CheckedOutFile,
    timer: ReturnType<typeof createPerfTimer>,
  ) => {
    // The download starts beside the placeholder's save: the save is most of
    // the wait before the request leaves. The download keeps its temporary
    // name until it is complete, and the record turns ready only when both
    // are done.
    timer.mark("download begin");
    const downloading = downloadAttachment(host, key, req.id, editing);
    // Drawing the new record's card takes tens of milliseconds, and every
    // call of the page waits behind it; the placeholder joins the list once
    // the store holds it, by when the download call, sent first, has left.
    const saved = core.saveFiles([placeholder]);
    const [save, download] = await Promise.allSettled([saved, downloading]);
    if (save.status === "rejected") {
      // Without this, the stuck placeholder would turn every later link for
      // the attachment away as a duplicate until the next start. A copy that
      // arrived meanwhile goes with it, and so does its checkout on the service.
      core.dropFile(placeholder.id);
      if (download.status === "fulfilled") {
        const removal = await removeFreshCopy(placeholder, download.value.localPath);
        if (removal.removed) await core.unlock(placeholder).catch(() => {});
      }
      throw save.reason;
    }
    timer.mark("placeholder added");
    if (!core.find(placeholder.id)) {
      // Its record ended while the download ran: what it wrote goes too, and
      // so does the lock the download took on the service.
      if (download.status === "fulfilled") {
        const removal = await removeFreshCopy(placeholder, download.value.localPath);
        await pruneRecordFolder(folder);
        if (removal.removed) await core.unlock(placeholder).catch(() => {});
        await info(`Download of ${req.id} finished after its checkout ended; its copy was removed`);
      }
      timer.info("open cancelled");
      return;
    }

    try {
      if (download.status === "rejected") throw download.reason;
      const result = download.value;
      timer.mark("download resolved", `bytes=${result.size}`);
      const stamp = await stampOf(result.localPath);
      // "opening" in the same step: there is no moment in which the new copy
      // looks ready to send back before its editor has it.
      core.transition(placeholder.id, "downloaded", {
        localPath: result.localPath,
        filename: result.filename,
        mimetype: result.mimetype,
        ...downloadedFields(stamp),
        error: undefined,
        failedOp: undefined,
      });
      await core.saveFiles();
      await info(`Downloaded: ${result.filename}`);
      timer.mark("status=ready");
      if (req.coll && req.ref && !isSharedCollection(req.coll)) {
        void fetchSupplementaryFiles(host, key, req, folder);
      }
      timer.mark("supplementary kicked off (bg)");
      const now = core.find(placeholder.id);
      if (now) await watchers.watchFile(now);
      timer.mark("watcher started");
      await openHeld(placeholder.id);
      timer.info("open complete");
    } catch (e) {
      const text = errorTextForHost(e, host);
      core.transition(placeholder.id, "download-failed", { error: text, failedOp: "download" });
      await core.saveFiles();
      await logError(`Download failed for ${req.id}: ${text}`);
      await core.notifications.error(text || "Download failed");
      timer.info("open failed", text);
    }
  };

  return { handleEditRequest, openFile };
}
