/** The name a message gives a file: its own, or "Unknown file" for a record that never got one. */
export const nameInText = (f: { filename: string }): string => f.filename || "Unknown file";

/**
 * The notice of a discarded copy that was kept because it is not the one the
 * user chose to give up; `system` names where it was unlocked, if it was.
 */
export function keptAfterDiscardText(f: { filename: string }, system: string | null, known = true): string {
  const name = nameInText(f);
  const head = known
    ? `"${name}" changed after you chose to discard it and was kept.`
    : `"${name}" was kept: it could not be told whether it changed after you chose to discard it.`;
  return system ? `${head} It was unlocked in ${system}: send it back to upload the changes.` : head;
}
