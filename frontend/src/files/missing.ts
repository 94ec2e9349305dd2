// A checked-out document whose local copy is not where its record says: a
// state of its own, left by Sync or by a Send back that found no file, which
// only Sync (the file put back) or a confirmed Discard ends.
import type { CheckedOutFile } from "./types";

export const missingText = (f: CheckedOutFile): string =>
  `The local copy was not found at ${f.localPath}. If it was moved, put it back and Sync; Discard unlocks it on the service.`;

/** The changes that put a record in the not-found state. */
export const missingChanges = (f: CheckedOutFile) => ({ status: "missing" as const, error: missingText(f), failedOp: undefined });

/**
 * A record as earlier runs stored it: they kept a missing copy as a failed
 * discard, which Retry would have discarded unasked.
 */
export function fromStoredMissing(f: CheckedOutFile): CheckedOutFile {
  if (!f.isPrimary || f.status !== "error" || f.failedOp !== "discard" || f.error !== missingText(f)) return f;
  const { failedOp: _dropped, ...rest } = f;
  return { ...rest, status: "missing" };
}
