// "_missing.txt": the attachments the service could not put into the archive.

export interface MissingAttachment {
  path: string;
  attachmentId: string;
  reason: string;
}

export function parseMissingManifest(text: string): MissingAttachment[] {
  const body = text.startsWith("\uFEFF") ? text.slice(1) : text;
  const out: MissingAttachment[] = [];
  for (const raw of body.split("\n")) {
    const line = raw.trim();
    if (line === "" || line.startsWith("#")) continue;
    const [path, attachmentId = "", reason = "file-not-found"] = line.split("\t");
    out.push({ path, attachmentId, reason });
  }
  return out;
}

export const missingReasonText = (reason: string): string =>
  reason === "empty-content" ? "File on server is empty" : "File unavailable on server";
