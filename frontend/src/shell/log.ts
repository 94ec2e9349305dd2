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
 * The caller of a level operation, `depth` frames above the routine that takes
 * the trace. A V8 trace starts with a header line ("Error"); WebKit's does not.
 */
export function callerLocation(stack: string | undefined, depth = 2): string | undefined {
  if (!stack) return undefined;
  const lines = stack.split("\n").filter((l) => l.trim() !== "");
  const frames = /^\w*Error\b/.test(lines[0] ?? "") ? lines.slice(1) : lines;
  const line = frames[depth];
  return line === undefined ? undefined : frameLocation(line);
}

function send(level: LogLevel, message: string): Promise<void> {
  // Frames: send, the level operation, its caller.
  const location = callerLocation(new Error().stack);
  return log(level, message, location);
}

// Not written as tail calls: WebKit drops the frame of a strict-mode tail call,
// which would hide the level operation and shift the caller's frame.
export function error(message: string): Promise<void> {
  const sent = send(5, message);
  return sent;
}
export function warn(message: string): Promise<void> {
  const sent = send(4, message);
  return sent;
}
export function info(message: string): Promise<void> {
  const sent = send(3, message);
  return sent;
}
export function debug(message: string): Promise<void> {
  const sent = send(2, message);
  return sent;
}
