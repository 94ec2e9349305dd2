// The files store's shared state and the operations that every part of it uses.
// The list in memory is the truth; "files.json" is its copy as of the last save.
import { computed, ref, toRaw, type ComputedRef, type Ref } from "vue";
import { lazyStore } from "../shell/plugins/store";
import { unlockAttachment, useNotificationsStore } from "./coreDeps";
import { removeLocalCopy, type FileStamp, type Removal, type RemovalReason } from "./guard";
import { pruneRecordFolder, recordFolder } from "./layout";
import { editingGroupsOf, groupFiles, isSameRecord } from "./records";
import { fromStoredMissing } from "./missing";
import { isTransient, type CheckedOutFile, type EditingGroup, type FileChanges, type FileGroup } from "./types";
import { nextStatus, type FileEvent } from "./transitions";
import { debug, info, warn } from "../shell/log";
import { textOf } from "../errors";

export const FILES_STORE_FILE = "files.json";
export const FILES_KEY = "checkedOutFiles";
/** How often a failed save of the list is tried again. */
export const SAVE_RETRY_MS = 10_000;

/** What the files store needs of the settings store, which hands itself in. */
export interface FilesApp {
  /** The data folder; empty until it is known. */
  readonly localFileDir: string;
  /** The host of the current server environment. */
  readonly apiHost: string;
  tokenForHost(host: string): Promise<string>;
  /** Whether the link's host is now in force (a Dev server the user declines is not). */
  updateHostFromDeepLink(host: string): Promise<boolean>;
}

/** Changes to a record's fields; its status changes only through `transition`. */
export type RecordChanges = Omit<FileChanges, "status">;

/**
 * Who holds a record: the one actor that may change it or its copy until it
 * lets go. A checkout holds its record from the placeholder to the editor's
 * start; an opening from the start of the editor until its lock shows.
 */
export type Holder = "checkout" | "open" | "send" | "discard" | "retry" | "cleanup" | "reconcile" | "clear" | "age";

export interface FilesCore {
  /** The records; changed only through the actions below. */
  files: Readonly<Ref<readonly CheckedOutFile[]>>;
  /** The ids whose office lock is present; changed only through `setLocked` and `clearLocked`. */
  lockedFileIds: Readonly<Ref<ReadonlySet<string>>>;
  fileGroups: ComputedRef<FileGroup[]>;
  editingGroups: ComputedRef<EditingGroup[]>;
  fileCount: ComputedRef<number>;
  app: FilesApp;
  notifications: ReturnType<typeof useNotificationsStore>;
  find(id: string): CheckedOutFile | undefined;
  /** Appends records to the list. */
  addFiles(records: readonly CheckedOutFile[]): void;
  updateFile(id: string, changes: RecordChanges): void;
  /**
   * Moves the record to the status the event leads to, with the changes;
   * refused (false, nothing changed) when the event cannot happen in its
   * current status or the record is gone.
   */
  transition(id: string, event: FileEvent, changes?: RecordChanges): boolean;
  /** The records held by an actor, and by which. */
  claims: Readonly<Ref<ReadonlyMap<string, Holder>>>;
  /** Takes the record for the actor; false when another one holds it. Synchronous, so two actors never both win. */
  claim(id: string, holder: Holder): boolean;
  release(id: string): void;
  holderOf(id: string): Holder | undefined;
  /** Resolves once no actor holds the record (at once when none does). */
  whenFree(id: string): Promise<void>;
  /** Drops the record from the list at once; the record when it was there. */
  dropFile(id: string): CheckedOutFile | undefined;
  /** Drops every record with one of the ids. */
  dropFiles(ids: Iterable<string>): void;
  /** Empties the list. */
  clearFiles(): void;
  /** Adds or removes the id in `lockedFileIds` (a new set, so that views update). */
  setLocked(id: string, locked: boolean): void;
  clearLocked(): void;
  /**
   * Saves the list. A failure does not reach the caller: it is shown in
   * `saveFailure`, and the list is saved again at the next change and at
   * intervals until that succeeds. Records in `adding` are saved with it and
   * join the list once the store holds it, so that calls made before it are
   * not held up by the redraw; when that save fails they never join, and the
   * failure reaches the caller.
   */
  saveFiles(adding?: readonly CheckedOutFile[]): Promise<void>;
  /** Why the last save of the list failed; null once one succeeded. */
  saveFailure: Readonly<Ref<string | null>>;
  loadFiles(): Promise<void>;
  /** Whether the record was stored in a transient status by the last run and not yet reconciled. */
  wasInterrupted(id: string): boolean;
  settleInterrupted(id: string): void;
  /** The server of a record: its own host, else the current one. */
  hostOf(f: CheckedOutFile): string;
  /** The record's folder under the data folder. */
  folderOf(f: CheckedOutFile): string;
  /** Unlocks the record's attachment on its server, with that environment's key. */
  unlock(f: CheckedOutFile): Promise<void>;
  /** Marks that an editor was started on the record in this run. */
  markOpened(id: string): void;
  openedThisRun(id: string): boolean;
  /** Deletes a document's local copy through the one guard (./guard.ts). */
  /** `expected`: the copy as the user saw it when asked; any other copy is kept. */
  removeCopy(f: CheckedOutFile, reason: RemovalReason, quiet?: boolean, expected?: FileStamp | null): Promise<Removal>;
  removeSupplementaryFiles(host: string, collection: string, ref: string): Promise<void>;
  removeSupplementaryIfOrphaned(host: string, collection: string, ref: string): Promise<void>;
}


const textFields = ["id", "attachmentId", "localPath", "filename", "mimetype", "srcCollection", "srcRef", "srcHost", "mode", "checkedOutAt", "status"] as const;
const optionalTextFields = [
  "address",
  "error",
  "failedOp",
  "downloadedMtimeNs",
  "downloadedCtimeNs",
  "downloadedFileId",
  "sentMtimeNs",
  "sentCtimeNs",
  "sentFileId",
  "discardedMtimeNs",
  "discardedCtimeNs",
  "discardedFileId",
] as const;
const optionalNumberFields = ["downloadedMtime", "downloadedSize", "sentMtime", "sentSize", "discardedSize", "discardedMtime"] as const;

/** Whether a stored element has the fields, of the types, that the page reads. */
function isRecordShape(v: unknown): v is CheckedOutFile {
  if (typeof v !== "object" || v === null || Array.isArray(v)) return false;
  const r = v as Record<string, unknown>;
  return (
    textFields.every((k) => typeof r[k] === "string") &&
    optionalTextFields.every((k) => r[k] === undefined || typeof r[k] === "string") &&
    optionalNumberFields.every((k) => r[k] === undefined || typeof r[k] === "number") &&
    (r.discarded === undefined || typeof r.discarded === "boolean") &&
    (r.unlocked === undefined || typeof r.unlocked === "boolean") &&
    typeof r.isPrimary === "boolean"
  );
}

function applyChanges(f: CheckedOutFile, changes: FileChanges): CheckedOutFile {
  const next: Record<string, unknown> = { ...f };
  for (const [k, v] of Object.entries(changes)) {
    if (v === undefined) delete next[k];
    else next[k] = v;
  }
  return next as unknown as CheckedOutFile;
}

export function createFilesCore(app: FilesApp): FilesCore {
  const notifications = useNotificationsStore();
  const files = ref<CheckedOutFile[]>([]);
  const lockedFileIds = ref<Set<string>>(new Set());
  const fileGroups = computed(() => groupFiles(files.value));
  const editingGroups = computed(() => editingGroupsOf(fileGroups.value));
  const fileCount = computed(() => files.value.filter((f) => f.isPrimary).length);

  // Opened once per page load and kept.
  const file = lazyStore(FILES_STORE_FILE, { setAsideDamaged: true });
  // Records that the last run left in a transient status: only they are
  // reconciled as interrupted; a transient record of this run is at work.
  const interrupted = new Set<string>();

  const find = (id: string) => files.value.find((f) => f.id === id);

  const updateFile = (id: string, changes: RecordChanges) => {
    if (!find(id)) return;
    files.value = files.value.map((f) => (f.id === id ? applyChanges(f, changes) : f));
  };

  const transition = (id: string, event: FileEvent, changes: RecordChanges = {}): boolean => {
    const f = find(id);
    const next = f ? nextStatus(f.status, event) : null;
    if (!f || next === null) {
      void debug(`Refused "${event}" for ${f ? `${f.filename || f.id} in status ${f.status}` : `${id}: no such record`}`).catch(() => {});
      return false;
    }
    files.value = files.value.map((r) => (r.id === id ? applyChanges(r, { ...changes, status: next }) : r));
    return true;
  };

  const claims = ref<ReadonlyMap<string, Holder>>(new Map());
  const waiting = new Map<string, (() => void)[]>();
  const claim = (id: string, holder: Holder): boolean => {
    if (claims.value.has(id)) return false;
    claims.value = new Map([...claims.value, [id, holder]]);
    return true;
  };
  const release = (id: string) => {
    if (!claims.value.has(id)) return;
    const next = new Map(claims.value);
    next.delete(id);
    claims.value = next;
    const resolvers = waiting.get(id) ?? [];
    waiting.delete(id);
    for (const resolve of resolvers) resolve();
  };
  const holderOf = (id: string) => claims.value.get(id);
  const whenFree = (id: string): Promise<void> =>
    claims.value.has(id) ? new Promise((resolve) => waiting.set(id, [...(waiting.get(id) ?? []), resolve])) : Promise.resolve();

  const dropFile = (id: string) => {
    const f = find(id);
    if (f) files.value = files.value.filter((x) => x.id !== id);
    return f;
  };

  const addFiles = (records: readonly CheckedOutFile[]) => {
    if (records.length > 0) files.value = [...files.value, ...records];
  };

  const dropFiles = (ids: Iterable<string>) => {
    const gone = new Set(ids);
    if (gone.size > 0) files.value = files.value.filter((f) => !gone.has(f.id));
  };

  const clearFiles = () => {
    files.value = [];
  };

  const opened = new Set<string>();
  const markOpened = (id: string) => void opened.add(id);
  const openedThisRun = (id: string) => opened.has(id);

  const setLocked = (id: string, locked: boolean) => {
    if (lockedFileIds.value.has(id) === locked) return;
    const next = new Set(lockedFileIds.value);
    if (locked) next.add(id);
    else next.delete(id);
    lockedFileIds.value = next;
  };

  const clearLocked = () => {
    lockedFileIds.value = new Set();
  };

  // The stored form of a record, made once per record object: records are
  // replaced, never changed, so an object the host was sent is known by identity.
  const storedForms = new WeakMap<CheckedOutFile, CheckedOutFile>();
  const storedForm = (live: CheckedOutFile): CheckedOutFile => {
    const f = toRaw(live);
    let s = storedForms.get(f);
    if (!s) {
      // "opening" lives in memory only: the copy is ready as far as a later run can tell.
      s = f.status === "opening" ? { ...f, status: "ready" as const } : f;
      storedForms.set(f, s);
    }
    return s;
  };
  // The list as the host's store holds it after the last call that it took,
  // by id in its order; null when that is not known (before the first save,
  // after a failed call), and the next save sends the whole list.
  let hostList: Map<string, CheckedOutFile> | null = null;
  let sent = 0;
  let confirmed = 0;

  /** The changes that turn the host's list into `stored`; null when only the whole list will do. */
  const changesTo = (stored: readonly CheckedOutFile[]) => {
    if (hostList === null) return null;
    const next = new Set<string>();
    const upsert: CheckedOutFile[] = [];
    // The host puts a changed record in its place and a new one at the end, so
    // the records both lists hold must be in the same order, before any new one.
    const order = [...hostList.keys()];
    let k = 0;
    let adding = false;
    for (const f of stored) {
      if (next.has(f.id)) return null;
      next.add(f.id);
      const had = hostList.get(f.id);
      if (had === undefined) {
        adding = true;
        upsert.push(f);
        continue;
      }
      if (adding) return null;
      while (k < order.length && order[k] !== f.id) k++;
      if (k === order.length) return null;
      if (had !== f) upsert.push(f);
    }
    const remove = order.filter((id) => !next.has(id));
    return { upsert, remove };
  };

  const writeFiles = async (adding: readonly CheckedOutFile[]) => {
    const s = await file();
    const stored = [...files.value, ...adding].map(storedForm);
    const seq = ++sent;
    const changes = changesTo(stored);
    try {
      if (changes === null) await s.set(FILES_KEY, stored);
      else if (changes.upsert.length > 0 || changes.remove.length > 0) {
        await s.patch(FILES_KEY, changes.upsert, changes.remove, stored.length).catch(async (e: unknown) => {
          // The host's list is not the one this page thinks: the whole list puts that right.
          void debug(`${FILES_STORE_FILE}: ${textOf(e)}; saving the whole list`).catch(() => {});
          await s.set(FILES_KEY, stored);
        });
      }
    } catch (e) {
      hostList = null;
      confirmed = seq;
      throw e;
    }
    // Calls reach the host in order, so a later one's answer tells the newer state.
    if (seq > confirmed) {
      confirmed = seq;
      hostList = new Map(stored.map((f) => [f.id, f]));
    }
    addFiles(adding);
    await s.save();
  };

  // A save that failed leaves the file behind the list: every later change
  // saves the whole list again, and so does a timer, until one succeeds; the
  // user sees the failure until then.
  const saveFailure = ref<string | null>(null);
  let retryTimer: ReturnType<typeof setInterval> | undefined;
  const noteSaveFailure = (e: unknown) => {
    const text = textOf(e);
    if (saveFailure.value === null) {
      void warn(`Could not save ${FILES_STORE_FILE}: ${text}; trying again at the next change and every ${SAVE_RETRY_MS / 1000} s`).catch(() => {});
    }
    saveFailure.value = text;
    retryTimer ??= setInterval(() => void saveFiles(), SAVE_RETRY_MS);
  };
  const noteSaved = () => {
    if (retryTimer !== undefined) clearInterval(retryTimer);
    retryTimer = undefined;
    if (saveFailure.value === null) return;
    saveFailure.value = null;
    void info(`${FILES_STORE_FILE} saved again`).catch(() => {});
    notifications.success("The list of checked-out files was saved again.");
  };

  const saveFiles = async (adding: readonly CheckedOutFile[] = []) => {
    try {
      await writeFiles(adding);
    } catch (e) {
      noteSaveFailure(e);
      // New records that were never saved do not join; their caller decides.
      if (adding.length > 0) throw e;
      return;
    }
    noteSaved();
  };

  const loadFiles = async () => {
    let s: Awaited<ReturnType<typeof file>>;
    try {
      s = await file();
    } catch (e) {
      // A file that does not parse was kept aside by the host: the page
      // starts with no records, and the next save writes a new file.
      const text = textOf(e);
      const aside = /; kept as (.+)$/.exec(text)?.[1];
      if (aside === undefined) throw e;
      await warn(`${FILES_STORE_FILE}: ${text}`);
      void notifications
        .error(`${FILES_STORE_FILE} could not be read and was kept as ${aside}; starting with no checked-out files.`)
        .catch(() => {});
      return;
    }
    const stored = await s.get<unknown>(FILES_KEY);
    if (Array.isArray(stored)) {
      const kept = stored.filter(isRecordShape).map(fromStoredMissing);
      files.value = kept;
      for (const f of kept) if (isTransient(f.status)) interrupted.add(f.id);
      const dropped = stored.length - kept.length;
      if (dropped > 0) {
        // Shown and left out, so that the page starts; the next save drops them from the file.
        const text = `${dropped} record(s) in ${FILES_STORE_FILE} could not be read and were left out`;
        await warn(text);
        notifications.warning(text);
      }
    } else if (stored !== undefined && stored !== null) {
      // Not a list: nothing in it can be shown, and the next save replaces it.
      await warn(`${FILES_STORE_FILE}: ${FILES_KEY} is not a list; starting with no checked-out files`);
    }
  };

  const wasInterrupted = (id: string) => interrupted.has(id);
  const settleInterrupted = (id: string) => void interrupted.delete(id);

  const hostOf = (f: CheckedOutFile) => f.srcHost || app.apiHost;
  const folderOf = (f: CheckedOutFile) => recordFolder(app.localFileDir, f.srcHost, f.srcCollection, f.srcRef);
  const unlock = async (f: CheckedOutFile) => {
    const host = hostOf(f);
    await unlockAttachment(host, await app.tokenForHost(host), f.attachmentId);
  };

  const removeCopy = (f: CheckedOutFile, reason: RemovalReason, quiet = false, expected?: FileStamp | null) =>
    removeLocalCopy({ dataDir: app.localFileDir, openedThisRun }, f, reason, quiet, expected);

  const removeSupplementaryFiles = async (host: string, collection: string, ref: string) => {
    const supplementary = files.value.filter((f) => !f.isPrimary && isSameRecord(f, host, collection, ref));
    if (supplementary.length === 0) return;
    // Each through the guard; the record goes all the same, like one whose file could not be deleted.
    for (const f of supplementary) await removeCopy(f, "attachment");
    dropFiles(supplementary.map((f) => f.id));
    await pruneRecordFolder(recordFolder(app.localFileDir, host, collection, ref));
  };

  const removeSupplementaryIfOrphaned = async (host: string, collection: string, ref: string) => {
    if (files.value.some((f) => f.isPrimary && isSameRecord(f, host, collection, ref))) return;
    await removeSupplementaryFiles(host, collection, ref);
  };

  return {
    files,
    lockedFileIds,
    fileGroups,
    editingGroups,
    fileCount,
    app,
    notifications,
    find,
    addFiles,
    updateFile,
    transition,
    claims,
    claim,
    release,
    holderOf,
    whenFree,
    dropFile,
    dropFiles,
    clearFiles,
    setLocked,
    clearLocked,
    saveFiles,
    saveFailure,
    loadFiles,
    wasInterrupted,
    settleInterrupted,
    hostOf,
    folderOf,
    unlock,
    markOpened,
    openedThisRun,
    removeCopy,
    removeSupplementaryFiles,
    removeSupplementaryIfOrphaned,
  };
}
