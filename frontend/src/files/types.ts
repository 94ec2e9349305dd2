// Records of the files store: one per checked-out document or related attachment.

export type FileStatus =
  | "downloading"
  | "opening"
  | "ready"
  | "uploading"
  | "discarding"
  | "pending-cleanup"
  | "error"
  /** The local copy is not where the record says. */
  | "missing";

/** The statuses of an operation at work on the record. */
export const TRANSIENT_STATUSES: ReadonlySet<FileStatus> = new Set<FileStatus>(["downloading", "opening", "uploading", "discarding"]);

/** Whether a status, as stored (any text), is one of an operation at work. */
export const isTransient = (status: string): boolean => (TRANSIENT_STATUSES as ReadonlySet<string>).has(status);

export type FailedOperation = "download" | "upload" | "discard";

export interface CheckedOutFile {
  id: string;
  attachmentId: string;
  localPath: string;
  filename: string;
  mimetype: string;
  srcCollection: string;
  srcRef: string;
  srcHost: string;
  address?: string;
  mode: string;
  isPrimary: boolean;
  checkedOutAt: string;
  status: FileStatus;
  error?: string;
  failedOp?: FailedOperation;
  /** The local file's modification time (ms) right after its download: any other one means edits. */
  downloadedMtime?: number;
  /** The same in nanoseconds (decimal text), and the file's size then. */
  downloadedMtimeNs?: string;
  downloadedSize?: number;
  /** Its change time (ns, decimal text) and "{device}:{inode}" then; absent in records of older versions. */
  downloadedCtimeNs?: string;
  downloadedFileId?: string;
  /** The modification time (ms) of the copy that was sent back; set while it waits for clean-up. */
  sentMtime?: number;
  /** What the upload read: its modification time in nanoseconds (decimal text) and its size. */
  sentMtimeNs?: string;
  sentSize?: number;
  sentCtimeNs?: string;
  sentFileId?: string;
  /** Set when the user discarded this copy and it waits for its clean-up. */
  discarded?: boolean;
  /**
   * The copy the user agreed to give up, as it was when asked: a waiting
   * discarded copy goes only while it is still this one.
   */
  discardedSize?: number;
  discardedMtime?: number;
  discardedMtimeNs?: string;
  discardedCtimeNs?: string;
  discardedFileId?: string;
  /** Set when the service's lock was given up while the copy stayed: only a Send back keeps its edits. */
  unlocked?: boolean;
}

/** Changes for `updateFile`: a field set to undefined is removed from the record. */
export type FileChanges = { [K in keyof CheckedOutFile]?: CheckedOutFile[K] | undefined };

export interface FileGroup {
  key: string;
  collection: string;
  ref: string;
  files: CheckedOutFile[];
}

export interface EditingGroup {
  key: string;
  collection: string;
  ref: string;
  /** The first checked-out file's address; undefined when it has none. */
  address?: string;
  /** The record's page on the service; undefined when there is none. */
  webUrl?: string;
  /** The first checked-out file's host. */
  originHost: string;
  report: CheckedOutFile | null;
  otherEditing: CheckedOutFile[];
  supplementary: CheckedOutFile[];
  totalEditing: number;
}
