import { getCurrentWindow } from "../shell/window";

/**
 * Restores, shows and focuses the page's window before a native dialog, so a
 * dialog never opens behind a minimized window or one hidden to the tray.
 * Never fails: a refused step skips the rest.
 */
export async function bringToFront(): Promise<void> {
  try {
    const w = getCurrentWindow();
    await w.unminimize();
    await w.show();
    await w.setFocus();
  } catch {
    // Nothing to report: the dialog still opens, only perhaps not in front.
  }
}
