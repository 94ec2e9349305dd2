// A fresh Pinia and fake bridge for a files-store test, with a service whose
// documents and archives the test names.
import { createPinia, setActivePinia } from "pinia";
import { afterEach, beforeEach, vi } from "vitest";
import { useFilesStore } from "../../stores/files";
import type { CheckedOutFile } from "../types";
import { liveApiHost, useAppStore, useNotificationsStore } from "./fakeCore";
import { installShell, removeShell, type FakeShell } from "./fakeShell";

export const WORD = "application/vnd.openxmlformats-officedocument.wordprocessingml.document";
export const PDF = "application/pdf";

export interface Service {
  /** Documents by attachment id: file name and MIME type. */
  docs: Map<string, [string, string]>;
  /** Archives by "{coll}/{ref}": the files (path and text) in archive order; null answers 204. */
  zips: Map<string, Record<string, string> | null>;
  /** Failure texts of download_file by attachment id. */
  downloadFails: Map<string, string>;
  /** Failure texts of upload_file by attachment id. */
  uploadFails: Map<string, string>;
  /** What each upload sent, by attachment id, in order. */
  uploads: Map<string, string[]>;
  /** Failure texts of the unlock by attachment id. */
  unlockFails: Map<string, string>;
  /** open_data_path makes an editor take office documents. */
  editorLocks: boolean;
}

export function setup() {
  setActivePinia(createPinia());
  const service: Service = {
    docs: new Map(),
    zips: new Map(),
    downloadFails: new Map(),
    uploadFails: new Map(),
    uploads: new Map(),
    unlockFails: new Map(),
    editorLocks: true,
  };
  let shell!: FakeShell;
  shell = installShell({
    download_file: ({ url, destDir }) => {
      const id = decodeURIComponent(/\/api\/attachment\/([^/]+)\/edit$/.exec(url)![1]);
      const failure = service.downloadFails.get(id);
      if (failure !== undefined) throw failure;
      const [filename, mimetype] = service.docs.get(id) ?? [`${id}.pdf`, PDF];
      // The host never replaces a file: a taken name gets a number.
      let name = filename;
      for (let n = 1; shell.has(`${destDir}/${name}`); n++) name = filename.replace(/(\.[^.]*)?$/, (ext) => ` (${n})${ext}`);
      const localPath = `${destDir}/${name}`;
      shell.addFile(localPath, "document");
      return { localPath, filename: name, mimetype, size: 8 };
    },
    download_and_extract_zip: ({ url, destDir }) => {
      const m = /\/api\/attachment\/helper-zip\/([^/]+)\/([^?]+)\?imageQuality=resized$/.exec(url)!;
      const archive = service.zips.get(`${decodeURIComponent(m[1])}/${decodeURIComponent(m[2])}`);
      if (!archive) return [];
      for (const [p, text] of Object.entries(archive)) shell.addFile(`${destDir}/${p}`, text);
      return Object.keys(archive);
    },
    upload_file: ({ url, localPath }) => {
      const id = decodeURIComponent(/\/api\/attachment\/([^/]+)\/replace$/.exec(url)![1]);
      // The host reads the file as it sends it: a missing one fails the upload.
      const text = shell.fsFiles.get(localPath);
      if (text === undefined) throw `UPLOAD_FAILED::open ${localPath}: No such file or directory (os error 2)`;
      const failure = service.uploadFails.get(id);
      if (failure !== undefined) throw failure;
      service.uploads.set(id, [...(service.uploads.get(id) ?? []), text]);
      const { mtimeNs, ctimeNs, fileId } = shell.stampNs(localPath);
      return { sentSize: text.length, sentMtimeNs: mtimeNs, sentCtimeNs: ctimeNs, sentFileId: fileId };
    },
    "test:unlock": ({ id }) => {
      const failure = service.unlockFails.get(id);
      if (failure !== undefined) throw failure;
      return null;
    },
    open_data_path: ({ path }) => {
      if (service.editorLocks && /\.(docx?|xlsx?)$/.test(path)) shell.openInEditor(path);
      return null;
    },
  });
  // The data folder is there, as on a machine in use.
  shell.addDir("/data");
  const files = useFilesStore();
  const app = useAppStore();
  const notices = useNotificationsStore();
  return { shell, service, files, app, notices };
}

/** A fresh context for each test of the file, under fake timers; the shell goes after each. */
export function setupEach(): ReturnType<typeof setup> {
  const ctx = {} as ReturnType<typeof setup>;
  beforeEach(() => {
    vi.useFakeTimers();
    Object.assign(ctx, setup());
  });
  afterEach(() => {
    vi.useRealTimers();
    removeShell();
  });
  return ctx;
}

/** Runs an operation to its end with fake timers, letting its pauses pass. */
export async function run<T>(p: Promise<T>, ms = 10_000): Promise<T> {
  let outcome: { ok: true; value: T } | { ok: false; error: unknown } | undefined;
  void p.then(
    (value) => (outcome = { ok: true, value }),
    (error) => (outcome = { ok: false, error }),
  );
  for (let t = 0; t < ms && !outcome; t += 100) await vi.advanceTimersByTimeAsync(100);
  await vi.advanceTimersByTimeAsync(0);
  if (!outcome) throw new Error(`still running after ${ms}ms`);
  if (!outcome.ok) throw outcome.error;
  return outcome.value;
}

let n = 0;
export function record(over: Partial<CheckedOutFile> = {}): CheckedOutFile {
  n++;
  return {
    id: `rec-${n}`,
    attachmentId: `att-${n}`,
    localPath: "",
    filename: `doc-${n}.docx`,
    mimetype: WORD,
    srcCollection: "jobs",
    srcRef: "1234",
    srcHost: liveApiHost,
    mode: "attachment",
    isPrimary: true,
    checkedOutAt: new Date().toISOString(),
    status: "ready",
    ...over,
  };
}

/** Seeds the store (as a previous run left "files.json") and the disk with each record's file (one already there stays). */
export async function seed(ctx: ReturnType<typeof setup>, records: CheckedOutFile[], onDisk = true) {
  ctx.shell.stores.set("files.json", new Map([["checkedOutFiles", records]]));
  if (onDisk) for (const r of records) if (r.localPath && !ctx.shell.fsFiles.has(r.localPath)) ctx.shell.addFile(r.localPath);
  await ctx.files.init();
}

/** A record whose copy the user agreed to discard as it is on disk now (made here when missing): it waits for its editor. */
export function agreedToDiscard(ctx: ReturnType<typeof setup>, r: CheckedOutFile): CheckedOutFile {
  if (!ctx.shell.fsFiles.has(r.localPath)) ctx.shell.addFile(r.localPath);
  const s = ctx.shell.stampNs(r.localPath);
  return {
    ...r,
    status: "pending-cleanup",
    discarded: true,
    discardedSize: ctx.shell.fsFiles.get(r.localPath)!.length,
    discardedMtime: ctx.shell.mtimes.get(r.localPath),
    discardedMtimeNs: s.mtimeNs,
    discardedCtimeNs: s.ctimeNs,
    discardedFileId: s.fileId,
  };
}
