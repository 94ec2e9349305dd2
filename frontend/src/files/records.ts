// Groups of records by server environment, collection and record, and the
// texts that name a record's server.
import { AppError, environmentLabel, toUserMessage } from "./coreDeps";
import { collectionFolder, isSharedCollection, recordFolderName, recordWebUrl } from "./layout";
import type { CheckedOutFile, EditingGroup, FileGroup } from "./types";

/** "Staging/Valuations/1234", "Company/Files": always "/" between the parts. */
export function recordGroupKey(f: CheckedOutFile): string {
  const label = environmentLabel(f.srcHost);
  const key = `${collectionFolder(f.srcCollection)}/${recordFolderName(f.srcCollection, f.srcRef)}`;
  return label ? `${label}/${key}` : key;
}

/** Same collection and reference, and the same environment (any two dev hosts are one). */
export const isSameRecord = (f: CheckedOutFile, host: string, collection: string, ref: string): boolean =>
  f.srcCollection === collection && f.srcRef === ref && environmentLabel(f.srcHost) === environmentLabel(host);

export function groupFiles(files: readonly CheckedOutFile[]): FileGroup[] {
  const groups = new Map<string, FileGroup>();
  for (const f of files) {
    const key = recordGroupKey(f);
    let g = groups.get(key);
    if (!g) {
      g = { key, collection: collectionFolder(f.srcCollection), ref: recordFolderName(f.srcCollection, f.srcRef), files: [] };
      groups.set(key, g);
    }
    g.files.push(f);
  }
  return [...groups.values()];
}

export function editingGroupsOf(groups: readonly FileGroup[]): EditingGroup[] {
  const out: EditingGroup[] = [];
  for (const g of groups) {
    const primary = g.files.filter((f) => f.isPrimary);
    if (primary.length === 0) continue;
    const supplementary = g.files.filter((f) => !f.isPrimary);
    const shared = isSharedCollection(g.files[0].srcCollection);
    const report = shared ? null : (primary.find((f) => f.mode === "report") ?? null);
    const first = primary[0];
    const group: EditingGroup = {
      key: g.key,
      collection: g.collection,
      ref: g.ref,
      originHost: first.srcHost,
      report,
      otherEditing: report ? primary.filter((f) => f !== report) : primary,
      supplementary,
      totalEditing: primary.length,
    };
    if (first.address !== undefined) group.address = first.address;
    const webUrl = first.srcHost ? recordWebUrl(first.srcHost, first.srcCollection, first.srcRef) : undefined;
    if (webUrl !== undefined) group.webUrl = webUrl;
    out.push(group);
  }
  return out;
}

export const environmentPhrase = (host: string): string => {
  const label = environmentLabel(host);
  return label ? `the ${label} system` : "the live system";
};

export const systemPhrase = (host: string): string => {
  const label = environmentLabel(host);
  return label ? `the ${label} system` : "TEZ";
};

export function errorTextForHost(e: unknown, host: string): string {
  if (e instanceof AppError && e.code === "AUTH_MISSING") {
    const label = environmentLabel(host);
    return label
      ? `Authentication failed for the ${label} system (${host}) \u2014 check the API key for that environment in Settings.`
      : "Authentication failed for the live system \u2014 check the API key for that environment in Settings.";
  }
  return toUserMessage(e);
}
