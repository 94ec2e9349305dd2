// Filtering of a record's related attachments in the detail sheet.
import type { FileView } from "./fileStatus";

export type FileTypeKey = "image" | "pdf" | "document" | "sheet";

export interface FileType {
  key: FileTypeKey;
  label: string;
  icon: string;
  extensions: string[];
}

export const fileTypes: FileType[] = [
  {
    key: "image",
    label: "Image",
    icon: "mdi-file-image",
    extensions: ["jpg", "jpeg", "png", "gif", "bmp", "webp", "svg", "tiff", "tif", "heic"],
  },
  { key: "pdf", label: "PDF", icon: "mdi-file-pdf-box", extensions: ["pdf"] },
  { key: "document", label: "Document", icon: "mdi-file-word", extensions: ["doc", "docx", "odt", "rtf", "txt"] },
  { key: "sheet", label: "Sheet", icon: "mdi-file-excel", extensions: ["xls", "xlsx", "ods", "csv", "tsv"] },
];

/** The text after the last dot, lower-cased; the whole name when there is no dot. */
export function typeText(filename: string): string {
  const dot = filename.lastIndexOf(".");
  return (dot < 0 ? filename : filename.slice(dot + 1)).toLowerCase();
}

export function matchesType(filename: string, key: FileTypeKey): boolean {
  const t = fileTypes.find((ft) => ft.key === key);
  return !!t && t.extensions.includes(typeText(filename));
}

/** Upper-case extension, only when the last dot stands after the first character. */
export function extensionLabel(filename: string): string | undefined {
  const dot = filename.lastIndexOf(".");
  return dot > 0 ? filename.slice(dot + 1).toUpperCase() : undefined;
}

export const isFilterActive = (text: string, types: ReadonlySet<FileTypeKey> | FileTypeKey[]): boolean =>
  text.trim() !== "" || [...types].length > 0;

// One normal form for both sides: archives made on some systems store names
// decomposed ("e" and a combining accent), while typed text is composed.
const folded = (s: string): string => s.normalize("NFC").toLowerCase();

export function filterAttachments<T extends Pick<FileView, "filename">>(
  files: T[],
  text: string,
  types: ReadonlySet<FileTypeKey> | FileTypeKey[],
): T[] {
  const needle = folded(text).trim();
  const chosen = [...types];
  return files.filter(
    (f) =>
      (needle === "" || folded(f.filename).includes(needle)) &&
      (chosen.length === 0 || chosen.some((k) => matchesType(f.filename, k))),
  );
}
