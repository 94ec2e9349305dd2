// The window plugin: the page's own window by label ("main").
import { invoke } from "./core";

export interface PhysicalSize {
  width: number;
  height: number;
}
export interface PhysicalPosition {
  x: number;
  y: number;
}
export interface Monitor {
  name: string | null;
  size: PhysicalSize;
  position: PhysicalPosition;
  workArea: { size: PhysicalSize; position: PhysicalPosition };
  scaleFactor: number;
}
export type Theme = "light" | "dark";

/** A handle on one window; every call names it by its label. */
export class ShellWindow {
  constructor(readonly label: string) {}

  private call<T>(command: string, args: Record<string, unknown> = {}): Promise<T> {
    return invoke<T>(`plugin:window|${command}`, { label: this.label, ...args });
  }

  show = (): Promise<void> => this.call("show");
  setFocus = (): Promise<void> => this.call("set_focus");
  unminimize = (): Promise<void> => this.call("unminimize");
  toggleMaximize = (): Promise<void> => this.call("internal_toggle_maximize");

  isVisible = (): Promise<boolean> => this.call("is_visible");
  isFocused = (): Promise<boolean> => this.call("is_focused");
  isMinimized = (): Promise<boolean> => this.call("is_minimized");
  isMaximized = (): Promise<boolean> => this.call("is_maximized");
  isFullscreen = (): Promise<boolean> => this.call("is_fullscreen");
  isResizable = (): Promise<boolean> => this.call("is_resizable");
  isMaximizable = (): Promise<boolean> => this.call("is_maximizable");
  isMinimizable = (): Promise<boolean> => this.call("is_minimizable");
  isClosable = (): Promise<boolean> => this.call("is_closable");
  isDecorated = (): Promise<boolean> => this.call("is_decorated");
  isEnabled = (): Promise<boolean> => this.call("is_enabled");
  isAlwaysOnTop = (): Promise<boolean> => this.call("is_always_on_top");
  title = (): Promise<string> => this.call("title");
  theme = (): Promise<Theme | null> => this.call("theme");
  scaleFactor = (): Promise<number> => this.call("scale_factor");
  innerSize = (): Promise<PhysicalSize> => this.call("inner_size");
  outerSize = (): Promise<PhysicalSize> => this.call("outer_size");
  innerPosition = (): Promise<PhysicalPosition> => this.call("inner_position");
  outerPosition = (): Promise<PhysicalPosition> => this.call("outer_position");
}

/** The window the page runs in: the program has one, `main`. */
export const getCurrentWindow = (): ShellWindow => new ShellWindow("main");

export const getAllWindows = async (): Promise<ShellWindow[]> =>
  (await invoke<string[]>("plugin:window|get_all_windows")).map((l) => new ShellWindow(l));
export const currentMonitor = (): Promise<Monitor | null> => invoke("plugin:window|current_monitor", { label: "main" });
export const primaryMonitor = (): Promise<Monitor | null> => invoke("plugin:window|primary_monitor", { label: "main" });
export const availableMonitors = (): Promise<Monitor[]> => invoke("plugin:window|available_monitors", { label: "main" });
export const cursorPosition = (): Promise<PhysicalPosition> => invoke("plugin:window|cursor_position", { label: "main" });
export const monitorFromPoint = (x: number, y: number): Promise<Monitor | null> =>
  invoke("plugin:window|monitor_from_point", { label: "main", x, y });
