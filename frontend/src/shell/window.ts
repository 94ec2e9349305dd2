// The window plugin: the page's own window by label ("main").
import { invoke } from "./core";

/** A handle on one window; every call names it by its label. */
export class ShellWindow {
  constructor(readonly label: string) {}

  private call<T>(command: string, args: Record<string, unknown> = {}): Promise<T> {
    return invoke<T>(`plugin:window|${command}`, { label: this.label, ...args });
  }

  show = (): Promise<void> => this.call("show");
  setFocus = (): Promise<void> => this.call("set_focus");
  unminimize = (): Promise<void> => this.call("unminimize");
}

/** The window the page runs in: the program has one, `main`. */
export const getCurrentWindow = (): ShellWindow => new ShellWindow("main");
