export type LogLevelName = "error" | "warn" | "info" | "debug" | "trace";

export const logLevelNames: readonly LogLevelName[] = ["error", "warn", "info", "debug", "trace"];

/** Lower is more severe. */
export const levelRank: Record<LogLevelName, number> = { error: 0, warn: 1, info: 2, debug: 3, trace: 4 };

export const levelIcons: Record<LogLevelName, string> = {
  error: "mdi-close-circle",
  warn: "mdi-alert",
  info: "mdi-information",
  debug: "mdi-bug",
  trace: "mdi-dots-horizontal",
};

export const levelTitles: Record<LogLevelName, string> = {
  error: "Error",
  warn: "Warn",
  info: "Info",
  debug: "Debug",
  trace: "Trace",
};

export interface LevelEntry {
  title: string;
  value: LogLevelName;
  icon: string;
}

/** The levels as the pages offer them, most severe first. */
export const logLevels: readonly LevelEntry[] = logLevelNames.map((value) => ({
  title: levelTitles[value],
  value,
  icon: levelIcons[value],
}));

export const levelEntry = (value: string): LevelEntry | undefined => logLevels.find((l) => l.value === value);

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
