// The page log: records go to the host's one log through the log plugin's
// `log` command, under the target "webview:{location}".
import { invoke, type LogLevel } from "./core";

export interface LogRecordArgs {
  level: LogLevel;
  message: string;
  location?: string;
}

/** Sends one record; resolves when the host has taken it. */
export const log = (level: LogLevel, message: string, location?: string): Promise<void> =>
  invoke<void>("plugin:log|log", location === undefined ? { level, message } : { level, message, location });

/**
 * The location of a stack frame: "{function}@{file}:{line}:{column}", with
 * "<anonymous>" for a frame without a function name; undefined when the line
 * names no file position. Reads both engines' forms: "at fn (file:1:2)" and
 * WebKit's "fn@file:1:2".
 */
export function frameLocation(line: string): string | undefined {
  const t = line.trim();
  let m = /^at (?:async )?(.*?) \((.+):(\d+):(\d+)\)$/.exec(t);
  if (m) return `${m[1] || "<anonymous>"}@${m[2]}:${m[3]}:${m[4]}`;
  m = /^at (.+):(\d+):(\d+)$/.exec(t);
  if (m) return `<anonymous>@${m[1]}:${m[2]}:${m[3]}`;
  m = /^(?:([^@]*)@)?(.+):(\d+):(\d+)$/.exec(t);
  if (m && m[1] !== undefined) {
    const fn = m[1] === "" || m[1] === "global code" || m[1] === "module code" ? "<anonymous>" : m[1];
    return `${fn}@${m[2]}:${m[3]}:${m[4]}`;
  }
  return undefined;
}

/**
 * The caller of a level operation: the frame `depth` below the top of a trace
 * taken inside that operation. A V8 trace starts with a header line ("Error");
 * WebKit's does not.
 */
export function callerLocation(stack: string | undefined, depth = 1): string | undefined {
  if (!stack) return undefined;
  const lines = stack.split("\n").filter((l) => l.trim() !== "");
  const frames = /^\w*Error\b/.test(lines[0] ?? "") ? lines.slice(1) : lines;
  const line = frames[depth];
  return line === undefined ? undefined : frameLocation(line);
}

// Each level operation takes its own trace, so its caller is always the next
// frame: a helper between them would be inlined or tail-called away by the
// minifier and WebKit, and the location lost.
export function error(message: string): Promise<void> {
  return log(5, message, callerLocation(new Error().stack));
}
export function warn(message: string): Promise<void> {
  return log(4, message, callerLocation(new Error().stack));
}
export function info(message: string): Promise<void> {
  return log(3, message, callerLocation(new Error().stack));
}
export function debug(message: string): Promise<void> {
  return log(2, message, callerLocation(new Error().stack));
}
