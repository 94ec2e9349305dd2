export type LevelName = "error" | "warn" | "info" | "debug" | "trace";

export interface LevelEntry {
  title: string;
  value: LevelName;
  icon: string;
}

export const logLevels: LevelEntry[] = [
  { title: "Error", value: "error", icon: "mdi-close-circle" },
  { title: "Warn", value: "warn", icon: "mdi-alert" },
  { title: "Info", value: "info", icon: "mdi-information" },
  { title: "Debug", value: "debug", icon: "mdi-bug" },
  { title: "Trace", value: "trace", icon: "mdi-dots-horizontal" },
];

export const levelEntry = (value: string): LevelEntry | undefined => logLevels.find((l) => l.value === value);
