// The file-system plugin. Paths are absolute texts; the host checks each
// against the permission set's scopes and the data folder.
import { Channel, invoke } from "../core";
import { closeResource } from "../resources";
import { fromBase64 } from "./bytes";

export interface DirEntry {
  name: string;
  isDirectory: boolean;
  isFile: boolean;
  isSymlink: boolean;
}

export interface FileInfo {
  isFile: boolean;
  isDirectory: boolean;
  isSymlink: boolean;
  size: number;
  mtime: Date | null;
  /** The modification time in nanoseconds since the epoch, as decimal text (beyond a number's exact range). */
  mtimeNs?: string;
  /** The change time the same way. */
  ctimeNs?: string;
  /** Which file it is, "{device}:{inode}" (text: either may pass a number's exact range). */
  fileId?: string;
  atime: Date | null;
  birthtime: Date | null;
  readonly: boolean;
  dev: number;
  ino: number;
  mode: number;
  nlink: number;
  uid: number;
  gid: number;
  rdev: number;
  blksize: number;
  blocks: number;
}

type RawFileInfo = Omit<FileInfo, "mtime" | "atime" | "birthtime"> & {
  mtime: number | null;
  atime: number | null;
  birthtime: number | null;
};

const toDate = (ms: number | null) => (ms === null ? null : new Date(ms));
const fromRaw = (r: RawFileInfo): FileInfo => ({
  ...r,
  mtime: toDate(r.mtime),
  atime: toDate(r.atime),
  birthtime: toDate(r.birthtime),
});

/**
 * False only when nothing is there; a test the system refuses or cannot make
 * (a folder that cannot be read, a loop of links, an I/O error) rejects with
 * the host's text.
 */
export function exists(path: string): Promise<boolean> {
  return invoke("plugin:fs|exists", { path });
}

/** Rejects with the host's text when the path is missing or cannot be tested. */
export async function stat(path: string): Promise<FileInfo> {
  return fromRaw(await invoke<RawFileInfo>("plugin:fs|stat", { path }));
}

export function size(path: string): Promise<number> {
  return invoke("plugin:fs|size", { path });
}

export function mkdir(path: string, options: { recursive?: boolean } = {}): Promise<void> {
  return invoke("plugin:fs|mkdir", { path, options });
}

export function readDir(path: string): Promise<DirEntry[]> {
  return invoke("plugin:fs|read_dir", { path });
}

export async function readFile(path: string): Promise<Uint8Array> {
  return fromBase64(await invoke<string>("plugin:fs|read_file", { path }));
}

/** Without `recursive`, a folder that still holds entries is not removed. */
export function remove(path: string, options: { recursive?: boolean } = {}): Promise<void> {
  return invoke("plugin:fs|remove", { path, options });
}

/** What a file was when the page judged it; see `removeIfUnchanged`. */
export interface ExpectedStamp {
  size: number;
  mtimeNs: string;
  ctimeNs?: string;
  fileId?: string;
}

/**
 * Removes a file of the data folder while it is still the file the page
 * judged: the host reaches it from the data folder without following a link
 * in any component, compares the stamp on the file it then unlinks, and keeps
 * a file saved into its name meanwhile. "gone" when nothing was there;
 * "changed" keeps the file. Rejects with the host's text (a link on the way,
 * a path outside the data folder, a refusal of the system).
 */
export function removeIfUnchanged(path: string, expect: ExpectedStamp): Promise<"removed" | "gone" | "changed"> {
  return invoke("plugin:fs|remove", { path, options: { expect } });
}

export type WatchEventKind = "create" | "modify" | "remove";

/**
 * One change in a watched folder: each path is the watched folder's text as
 * passed, "/", and the entry's name. The changes of one delay window arrive
 * together, each path once, with its net change over the window.
 */
export interface WatchEvent {
  kind: WatchEventKind;
  paths: string[];
}

export interface WatchOptions {
  /** The gathering window in milliseconds. */
  delayMs?: number;
  /** Only false is supported: a folder's own entries. */
  recursive?: boolean;
}

export type UnwatchFn = () => Promise<void>;

/** Watches folders (not recursively); resolves to the function that ends the watch. */
export async function watch(
  paths: string | string[],
  cb: (event: WatchEvent) => void,
  options: WatchOptions = {},
): Promise<UnwatchFn> {
  const onEvent = new Channel<WatchEvent>(cb);
  let rid: number;
  try {
    rid = await invoke<number>("plugin:fs|watch", {
      paths: Array.isArray(paths) ? paths : [paths],
      options: { recursive: options.recursive ?? false, delayMs: options.delayMs ?? 0 },
      onEvent,
    });
  } catch (e) {
    onEvent.close();
    throw e;
  }
  return async () => {
    onEvent.close();
    await closeResource(rid);
  };
}
