// The path plugin: the application's folders and path helpers.
import { invoke } from "./core";

/** The folders the host's path resolver knows. */
export type BaseDirectory =
  | "Home"
  | "Document"
  | "AppData"
  | "AppLocalData"
  | "AppConfig"
  | "AppCache"
  | "AppLog"
  | "Data"
  | "LocalData"
  | "Config"
  | "Cache";

export const resolveDirectory = (directory: BaseDirectory, path?: string): Promise<string> =>
  invoke<string>("plugin:path|resolve_directory", path === undefined ? { directory } : { directory, path });

export const documentDir = (): Promise<string> => resolveDirectory("Document");
export const homeDir = (): Promise<string> => resolveDirectory("Home");
export const appDataDir = (): Promise<string> => resolveDirectory("AppData");
export const appLocalDataDir = (): Promise<string> => resolveDirectory("AppLocalData");
export const appConfigDir = (): Promise<string> => resolveDirectory("AppConfig");
export const appCacheDir = (): Promise<string> => resolveDirectory("AppCache");
export const appLogDir = (): Promise<string> => resolveDirectory("AppLog");

/**
 * The platform's path separator. The host this page is built for is Linux;
 * a Windows build of the shell would answer "\\".
 */
export const sep = (): string => "/";

export const join = (...paths: string[]): Promise<string> => invoke<string>("plugin:path|join", { paths });
export const resolve = (...paths: string[]): Promise<string> => invoke<string>("plugin:path|resolve", { paths });
export const normalize = (path: string): Promise<string> => invoke<string>("plugin:path|normalize", { path });
export const dirname = (path: string): Promise<string> => invoke<string>("plugin:path|dirname", { path });
export const extname = (path: string): Promise<string> => invoke<string>("plugin:path|extname", { path });
export const basename = (path: string, ext?: string): Promise<string> =>
  invoke<string>("plugin:path|basename", ext === undefined ? { path } : { path, ext });
export const isAbsolute = (path: string): Promise<boolean> => invoke<boolean>("plugin:path|is_absolute", { path });
