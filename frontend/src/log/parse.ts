// Turning the host's formatted log lines back into panel entries.

// Terminal colour escapes (ESC or CSI, parameters, one final character).
const ansiEscape = /[\u001b\u009b][[()#;?]*(?:[0-9]{1,4}(?:;[0-9]{0,4})*)?[0-9A-ORZcf-nqry=><]/g;

export function stripAnsi(line: string): string {
  return line.replace(ansiEscape, "");
}

/**
 * Targets under which the shell writes its own records: the shell library,
 * and the GLib log domains of its windowing (GTK, GDK) and web-view (WebKit) layers.
 */
export const runtimeTargetPrefixes: readonly string[] = ["tez_shell", "Gtk", "Gdk", "WebKit"];

export function sourceOfTarget(target: string): string {
  if (target.startsWith("webview:")) return "app";
  if (runtimeTargetPrefixes.some((p) => target.startsWith(p))) return "runtime";
  if (target === "helper") return "system";
  return target;
}

// Date, time and level in brackets, then the target; the message is the rest
// of the first line.
const linePattern = /^(?:\[.*?\]){3}\[(.*?)\]\s*(.*)/;

export interface ParsedLine {
  source: string;
  message: string;
}

export function parseLogLine(line: string): ParsedLine {
  const m = linePattern.exec(line);
  if (!m) return { source: "", message: line };
  return { source: sourceOfTarget(m[1]), message: m[2] };
}
