import { defineStore } from "pinia";
import { computed, ref, watch } from "vue";
import { listen } from "../shell/core";
import type { LogEventPayload } from "../shell/core";
import { sharedStore } from "../shell/plugins/store";
import { isLevelName, levelName, levelRank, type LogLevelName } from "../log/levels";
import { parseLogLine, stripAnsi } from "../log/parse";
import { readOnly } from "./readOnly";

export interface LogEntry {
  level: LogLevelName;
  message: string;
  source: string;
  /** When the page took the record (ISO 8601, UTC). */
  timestamp: string;
}

export const maxLogEntries = 500;
export const defaultPanelSize = 25;
export const LOG_EVENT = "log://log";

export const useLogStore = defineStore("log", () => {
  const entries = ref<LogEntry[]>([]);
  const minLevel = ref<LogLevelName>("info");
  const isExpanded = ref(false);
  const unreadErrorCount = ref(0);
  const panelSize = ref<number>(defaultPanelSize);

  // The filter is applied on read, so changing the level loses no entry.
  const filteredEntries = computed(() => {
    const max = levelRank[minLevel.value];
    return entries.value.filter((e) => levelRank[e.level] <= max);
  });

  const settingsStore = sharedStore("settings.json");

  function addEntry(level: LogLevelName, message: string, source: string): void {
    entries.value.push({ level, message, source, timestamp: new Date().toISOString() });
    if (entries.value.length > maxLogEntries) entries.value.splice(0, entries.value.length - maxLogEntries);
    if (!isExpanded.value && (level === "error" || level === "warn")) unreadErrorCount.value++;
  }

  function handleRecord(line: string, level: unknown): void {
    const { source, message } = parseLogLine(line);
    addEntry(levelName(level), message, source);
  }

  // The two reads and the subscription do not depend on each other: side by side.
  async function init(): Promise<void> {
    const s = await settingsStore();
    const subscribed = listen<LogEventPayload>(LOG_EVENT, (e) => {
      const p = (e.payload ?? {}) as Partial<LogEventPayload>;
      handleRecord(stripAnsi(typeof p.message === "string" ? p.message : String(p.message ?? "")), p.level);
    });
    subscribed.catch(() => {});
    const [stored, size] = await Promise.all([s.get<unknown>("logLevel"), s.get<number>("logPanelSize")]);
    if (isLevelName(stored)) minLevel.value = stored;
    if (size !== undefined && size !== null) panelSize.value = size;
    await subscribed;
  }

  function clear(): void {
    entries.value = [];
    unreadErrorCount.value = 0;
  }

  function markRead(): void {
    unreadErrorCount.value = 0;
  }

  watch(isExpanded, (open) => {
    if (open) markRead();
  }, { flush: "sync" });

  function setExpanded(open: boolean): void {
    isExpanded.value = open;
  }

  async function setMinLevel(level: LogLevelName): Promise<void> {
    minLevel.value = level;
    const s = await settingsStore();
    await s.set("logLevel", level);
    await s.save();
  }

  async function setPanelSize(size: number): Promise<void> {
    panelSize.value = size;
    const s = await settingsStore();
    await s.set("logPanelSize", size);
    await s.save();
  }

  return {
    entries: readOnly(entries),
    minLevel: readOnly(minLevel),
    isExpanded: readOnly(isExpanded),
    unreadErrorCount: readOnly(unreadErrorCount),
    panelSize: readOnly(panelSize),
    filteredEntries,
    init,
    clear,
    markRead,
    setExpanded,
    setMinLevel,
    setPanelSize,
  };
});
