// The process plugin.
import { invoke } from "../core";

export function exit(code = 0): Promise<void> {
  return invoke("plugin:process|exit", { code });
}

/** Starts the program anew (without its start link) and ends this instance. */
export function relaunch(): Promise<void> {
  return invoke("plugin:process|restart");
}
