// Where a record's files live under the data folder, the record's page on the
// service, office lock files, and deleting local copies and emptied folders.
import { sep } from "../shell/path";
import { debug, warn } from "../shell/log";
import { readDir, remove } from "../shell/plugins/fs";
import { callHost } from "../shell/host";
import { textOf } from "../errors";
import { environmentLabel, servicePageUrl } from "./coreDeps";

const collectionFolders: Record<string, string> = {
  jobs: "Valuations",
  sales: "Sales",
  company: "Company",
  quotes: "Quotes",
  templates: "Templates",
  requests: "Requests",
};

const templateFolders: Record<string, string> = {
  job: "Valuations",
  quote: "Quotes",
  project: "Projects",
};

const webPaths: Record<string, (ref: string) => string> = {
  jobs: (r) => `/valuations/${r}`,
  sales: (r) => `/sales/${r}`,
  quotes: (r) => `/quotes/${r}`,
  requests: (r) => `/requests/${r}`,
  company: () => "/settings/company-files",
  templates: () => "/settings/report-templates",
};

/**
 * One path component from a link's text, by the host's rule for downloaded
 * names; a NUL, which the host refuses in every path, becomes "_" as well. A
 * text that still names the folder itself or its parent afterwards ("." or
 * nothing, from "...." say) becomes "_", so a record folder always lies inside
 * its collection folder.
 */
export function pathComponent(text: string): string {
  const s = text.replace(/[/\\:\0]/g, "_").split("..").join("");
  return text !== "" && (s === "" || s === ".") ? "_" : s;
}

export function collectionFolder(collection: string): string {
  const fixed = Object.hasOwn(collectionFolders, collection) ? collectionFolders[collection] : undefined;
  if (fixed !== undefined) return fixed;
  const s = pathComponent(collection);
  return s.charAt(0).toUpperCase() + s.slice(1);
}

/** FNV-1a over the text's UTF-8 bytes, as eight hex digits. */
function shortHash(text: string): string {
  let h = 0x811c9dc5;
  for (const b of new TextEncoder().encode(text)) h = Math.imul(h ^ b, 0x01000193) >>> 0;
  return h.toString(16).padStart(8, "0");
}

/** The record folder's name as the program gave it before references that the rule changes were told apart. */
export function legacyRecordFolderName(collection: string, ref: string): string {
  if (collection === "company") return "Files";
  if (collection === "templates" && Object.hasOwn(templateFolders, ref)) return templateFolders[ref];
  return pathComponent(ref);
}

/**
 * The record folder's name. A reference that is already one path component
 * keeps its own text; one that the rule had to change gets a mark of its own
 * text, so that "A/B" and "A_B" never share a folder or a card.
 */
export function recordFolderName(collection: string, ref: string): string {
  const legacy = legacyRecordFolderName(collection, ref);
  const fixed = collection === "company" || (collection === "templates" && Object.hasOwn(templateFolders, ref));
  if (fixed || legacy === ref) return legacy;
  return `${legacy}~${shortHash(ref)}`;
}

export const isSharedCollection = (collection?: string | null): boolean =>
  collection === "templates" || collection === "company";

export const joinPath = (...parts: string[]): string => parts.join(sep());

export function parentPath(path: string): string {
  const i = Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\"));
  return i <= 0 ? path : path.slice(0, i);
}

/**
 * The folders that the program's own layout puts directly in the data folder
 * for these records: the environment folders and the collection folders.
 */
export function ownTopFolders(records: readonly { srcHost: string; srcCollection: string }[]): Set<string> {
  const names = new Set<string>([...ENVIRONMENT_FOLDERS, ...Object.values(collectionFolders)]);
  for (const f of records) names.add(environmentLabel(f.srcHost) ?? collectionFolder(f.srcCollection));
  names.delete("");
  return names;
}

/** The environment labels that name folders (the live service has none). */
const ENVIRONMENT_FOLDERS = ["Staging", "Dev"];

export function recordFolder(dataDir: string, host: string, collection: string, ref: string): string {
  const label = environmentLabel(host);
  const parts = [dataDir];
  if (label) parts.push(label);
  parts.push(collectionFolder(collection), recordFolderName(collection, ref));
  return joinPath(...parts);
}

export function recordWebUrl(host: string, collection: string, ref: string): string | undefined {
  const path = Object.hasOwn(webPaths, collection) ? webPaths[collection] : undefined;
  return path ? servicePageUrl(host, path(ref)) : undefined;
}

const officeMarks = ["word", "opendocument.text", "excel", "spreadsheet", "powerpoint", "presentation"];

export function isOfficeType(mimetype: string): boolean {
  if (!mimetype) return false;
  if (mimetype === "text/csv" || mimetype === "text/tab-separated-values") return true;
  return officeMarks.some((m) => mimetype.includes(m));
}

/** The editors' lock files beside a document, in the host's order. */
export function lockFileCandidates(path: string): [string, string, string] {
  const i = Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\"));
  const folder = i < 0 ? "" : path.slice(0, i);
  const s = i < 0 ? "/" : path[i];
  const name = i < 0 ? path : path.slice(i + 1);
  const chars = Array.from(name);
  const short = chars.length > 2 ? chars.slice(2).join("") : name;
  return [`${folder}${s}~$${short}`, `${folder}${s}~$${name}`, `${folder}${s}.~lock.${name}#`];
}

/** Whether a lock file of any editor stands beside the document; undefined when the test failed. */
export async function lockState(path: string): Promise<boolean | undefined> {
  try {
    return await callHost("is_office_locked", { path });
  } catch (e) {
    await warn(`is_office_locked failed for ${path}: ${textOf(e)}`).catch(() => {});
    return undefined;
  }
}

/** The lock test for what only follows a lock (watches, the wait for the editor): a failed test reads as none. */
export const isOfficeLockPresent = async (path: string): Promise<boolean> => (await lockState(path)) === true;

export const sleep = (ms: number): Promise<void> => new Promise((r) => setTimeout(r, ms));

export async function waitForOfficeLock(path: string, timeoutMs = 8000, pauseMs = 300): Promise<boolean> {
  await debug(`Watching for office lock file alongside ${path}`);
  const deadline = Date.now() + timeoutMs;
  while (Date.now() < deadline) {
    if (await isOfficeLockPresent(path)) {
      await debug(`Office lock file detected for ${path}`);
      return true;
    }
    await sleep(pauseMs);
  }
  await debug(`Office lock file not detected within ${timeoutMs}ms`);
  return false;
}

/** Removes the folder when it is empty; silent. */
export async function removeIfEmpty(dir: string): Promise<void> {
  try {
    if ((await readDir(dir)).length === 0) await remove(dir);
  } catch {
    // Missing or refused: it stays.
  }
}

/** Removes the record's folders that are empty, innermost first; silent. */
export async function pruneRecordFolder(folder: string): Promise<void> {
  for (const dir of [joinPath(folder, "Editing"), joinPath(folder, "Attachments"), folder, parentPath(folder)]) await removeIfEmpty(dir);
}
