// The path plugin: the application's folders the page needs.
import { invoke } from "./core";

const resolveDirectory = (directory: "Document" | "AppData" | "AppLog"): Promise<string> =>
  invoke<string>("plugin:path|resolve_directory", { directory });

export const documentDir = (): Promise<string> => resolveDirectory("Document");
export const appDataDir = (): Promise<string> => resolveDirectory("AppData");
export const appLogDir = (): Promise<string> => resolveDirectory("AppLog");

/**
 * The platform's path separator. The host this page is built for is Linux;
 * a Windows build of the shell would answer "\\".
 */
export const sep = (): string => "/";
