// The actions that give copies up, behind their questions. The copies are
// read when the question is asked, so that the store deletes only a copy that
// is still the one the user agreed to give up.
import { confirmDiscard } from "../notifications";
import type { useFilesStore } from "../stores/files";
import type { FileView } from "./fileStatus";

type Files = ReturnType<typeof useFilesStore>;

export async function discardAsked(files: Files, f: FileView): Promise<void> {
  const seen = await files.copiesNow([f.id]);
  if (await confirmDiscard(f.filename)) await files.discard(f.id, seen);
}

/** A failed discard is a discard: it is asked again. */
export async function retryAsked(files: Files, f: FileView): Promise<void> {
  if (f.failedOp !== "discard") return files.retry(f.id);
  const seen = await files.copiesNow([f.id]);
  if (await confirmDiscard(f.filename)) await files.retry(f.id, seen);
}
