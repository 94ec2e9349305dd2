import type { LogLevel } from "../shell/core";

export type LogLevelName = "error" | "warn" | "info" | "debug" | "trace";

export const logLevelNames: readonly LogLevelName[] = ["error", "warn", "info", "debug", "trace"];

/** Lower is more severe. */
export const levelRank: Record<LogLevelName, number> = { error: 0, warn: 1, info: 2, debug: 3, trace: 4 };

export const levelNumbers: Record<LogLevelName, LogLevel> = { error: 5, warn: 4, info: 3, debug: 2, trace: 1 };

export const levelIcons: Record<LogLevelName, string> = {
  error: "mdi-close-circle",
  warn: "mdi-alert",
  info: "mdi-information",
  debug: "mdi-bug",
  trace: "mdi-dots-horizontal",
};

export const levelColors: Record<LogLevelName, string> = {
  error: "error",
  warn: "warning",
  info: "info",
  debug: "on-surface-variant",
  trace: "on-surface-variant",
};

export const isLevelName = (v: unknown): v is LogLevelName =>
  typeof v === "string" && (logLevelNames as readonly string[]).includes(v);

/** The name of a LogLevel number; anything outside 1 to 5 counts as info. */
export function levelName(level: unknown): LogLevelName {
  switch (level) {
    case 1:
      return "trace";
    case 2:
      return "debug";
    case 3:
      return "info";
    case 4:
      return "warn";
    case 5:
      return "error";
    default:
      return "info";
  }
}
