// The host's own commands, each with the arguments it takes and what it
// answers: the one typed way to call them. Plugins are called through their
// modules in ./plugins.
import { invoke } from "./core";

/** What `download_file` answers: the document as it was written. */
export interface DownloadResult {
  localPath: string;
  filename: string;
  mimetype: string;
  size: number;
}

/**
 * What `upload_file` answers: the size, modification and change times (ns,
 * decimal text) and "{device}:{inode}" of what it read and sent.
 */
export interface UploadResult {
  sentSize: number;
  sentMtimeNs: string;
  sentCtimeNs?: string;
  sentFileId?: string;
}

export interface SecureStorageStatus {
  keychainAvailable: boolean;
  vaultExists: boolean;
}

type Transfer = { url: string; authToken: string };

export interface HostCommands {
  get_data_dir: [Record<string, never>, string | null];
  configure_data_dir: [{ path: string }, string];
  choose_data_dir: [Record<string, never>, string | null];
  open_data_path: [{ path: string }, null];
  reveal_data_path: [{ path: string }, null];
  is_office_locked: [{ path: string }, boolean];
  download_file: [Transfer & { destDir: string }, DownloadResult];
  upload_file: [Transfer & { localPath: string; filename: string; mimetype: string }, UploadResult | null];
  download_and_extract_zip: [Transfer & { destDir: string }, string[] | null];
  secure_storage_status: [Record<string, never>, SecureStorageStatus];
  delete_stronghold_files: [Record<string, never>, null];
  keychain_get: [{ key: string }, string | null];
  keychain_set: [{ key: string; value: string }, null];
  keychain_delete: [{ key: string }, null];
}

export type HostCommand = keyof HostCommands;

/** Calls a host command; a failure rejects with the host's coded error text. */
export function callHost<C extends HostCommand>(command: C, args?: HostCommands[C][0]): Promise<HostCommands[C][1]> {
  return invoke<HostCommands[C][1]>(command, args);
}
