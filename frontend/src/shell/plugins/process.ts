// The process plugin.
import { invoke } from "../core";

/** Starts the program anew (without its start link) and ends this instance. */
export function relaunch(): Promise<void> {
  return invoke("plugin:process|restart");
}
