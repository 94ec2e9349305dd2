// Test fakes of the stores a view uses beside the one under test, under their real
// ids, and a fake of the shell's bridge. Tests install them with vi.mock.
import { defineStore } from "pinia";
import { computed, markRaw, reactive, ref } from "vue";
import { vi } from "vitest";
import { hostRefusal } from "../api";
import type { FileView, GroupView } from "../components/fileStatus";
import type { LegacyVaultReason } from "../keys";
import type { useAppStore } from "../stores/app";
import type { useFilesStore } from "../stores/files";
import type { SeenCopies } from "../files/ending";
import type { useLogStore } from "../stores/log";
import type { useNotificationsStore } from "../notifications/store";

type Fn = (...args: never[]) => unknown;

// Pinia wraps the functions a setup store returns, which hides vi.fn's
// recorded calls; the actions forward to raw spies kept under `spies`.
function forwarding<S extends Record<string, Fn>>(spies: S) {
  const raw = markRaw(spies);
  const actions = Object.fromEntries(
    Object.entries(raw).map(([k, f]) => [k, (...a: never[]) => (raw[k] as Fn)(...a)]),
  ) as unknown as S;
  return { spies: raw, ...actions };
}

export const useFakeFilesStore = defineStore("files", () => {
  const fileCount = ref(0);
  const editingGroups = ref<GroupView[]>([]);
  const lockedFileIds = reactive(new Set<string>());
  const saveFailure = ref<string | null>(null);
  const actingIds = reactive(new Set<string>());
  const files = ref<FileView[]>([]);
  return {
    files,
    fileCount,
    editingGroups,
    lockedFileIds,
    saveFailure,
    actingIds,
    isLocked: (id: string) => lockedFileIds.has(id),
    isActing: (id: string) => actingIds.has(id),
    ...forwarding({
    init: vi.fn(async () => {}),
    reconcileStoreWithDisk: vi.fn(async (): Promise<number> => 0),
    startLockWatchers: vi.fn(async () => {}),
    handleEditRequest: vi.fn(async (_r: unknown) => {}),
    cleanupOldFiles: vi.fn(async (_days: number) => {}),
    clearAllLocalFiles: vi.fn(async (): Promise<string[]> => []),
    countUnsentChanges: vi.fn(async (): Promise<number> => 0),
    openFile: vi.fn(async (_id: string) => {}),
    sendBack: vi.fn(async (_id: string) => {}),
    retry: vi.fn(async (_id: string, _seen?: SeenCopies) => {}),
    discard: vi.fn(async (_id: string, _seen?: SeenCopies) => {}),
    discardGroup: vi.fn(async (_id: string, _seen?: SeenCopies) => {}),
    discardReportAndAttachments: vi.fn(async (_id: string, _seen?: SeenCopies) => {}),
    copiesNow: vi.fn(async (ids: readonly string[]): Promise<SeenCopies> => new Map(ids.map((id) => [id, null]))),
    openFileLocation: vi.fn(async (_id: string) => {}),
    openAttachmentsFolder: vi.fn(async (_g: unknown) => {}),
    }),
  };
});

type Notices = ReturnType<typeof useNotificationsStore>["queue"];

export const useFakeNotificationsStore = defineStore("notifications", () => {
  const queue = ref<Notices>([]);
  return {
    queue,
    ...forwarding({
      setQueue: vi.fn((q: Notices) => {
        queue.value = q;
      }),
      success: vi.fn((_t: string) => {}),
      info: vi.fn((_t: string) => {}),
      warning: vi.fn((_t: string) => {}),
      error: vi.fn(async (_t: string) => {}),
    }),
  };
});

export const useFakeLogStore = defineStore("log", () => {
  const isExpanded = ref(false);
  return {
    minLevel: ref<"error" | "warn" | "info" | "debug" | "trace">("info"),
    isExpanded,
    panelSize: ref(25),
    unreadErrorCount: ref(0),
    ...forwarding({
      init: vi.fn(async () => {}),
      clear: vi.fn(() => {}),
      setMinLevel: vi.fn(async (_l: "error" | "warn" | "info" | "debug" | "trace") => {}),
      setPanelSize: vi.fn(async (_n: number) => {}),
      setExpanded: vi.fn((open: boolean) => {
        isExpanded.value = open;
      }),
    }),
  };
});

export const useFakeAppStore = defineStore("app", () => {
  const serverMode = ref("live");
  const devApiHost = ref("");
  const keys = reactive<Record<string, string>>({ live: "", staging: "", dev: "" });
  const apiHost = computed(() =>
    serverMode.value === "live" ? "api.example.test" : serverMode.value === "staging" ? "api-staging.example.test" : devApiHost.value,
  );
  const authTokenFull = computed(() => keys[serverMode.value] ?? "");
  const localFileDir = ref("/home/u/Documents/TEZ Helper");
  const cleanupThresholdDays = ref<number | null>(5);
  const themePreference = ref("system");
  return {
    serverMode,
    devApiHost,
    keys,
    apiHost,
    localFileDir,
    cleanupThresholdDays,
    themePreference,
    authTokenFull,
    authTokenMasked: computed(() => {
      const k = authTokenFull.value;
      return k === "" ? "" : k.length <= 8 ? "****" : `${k.slice(0, 4)}...${k.slice(-4)}`;
    }),
    hasAuthToken: computed(() => authTokenFull.value !== ""),
    tokensLoading: ref(false),
    tokenLoadFailed: ref(false),
    keysInLegacyVault: ref<LegacyVaultReason | null>(null),
    ...forwarding({
      init: vi.fn(async () => {}),
      keysLoaded: vi.fn(async () => {}),
      setAuthToken: vi.fn(async (_env: string, _key: string) => {}),
      clearAuthToken: vi.fn(async (_env: string) => {}),
      clearAllAuthTokens: vi.fn(async () => {}),
      resetSettings: vi.fn(async () => {}),
      commitDevApiHost: vi.fn(async () => {}),
      setServerMode: vi.fn((mode: string) => {
        serverMode.value = mode;
      }),
      // The real store's rule: saved only once the API client takes it.
      setDevApiHost: vi.fn((host: string): string | undefined => {
        const refused = host === "" ? undefined : hostRefusal(host);
        if (refused === undefined) devApiHost.value = host;
        return refused;
      }),
      setCleanupThresholdDays: vi.fn((days: number | null) => {
        cleanupThresholdDays.value = days;
      }),
      setThemePreference: vi.fn((name: string) => {
        themePreference.value = name;
      }),
      changeDataDir: vi.fn(async (choose: () => Promise<string | null>) => {
        const chosen = await choose();
        if (chosen !== null) localFileDir.value = chosen;
        return chosen;
      }),
    }),
  };
});

// Each fake stands in for the members of its store that it shares a name with:
// the type check fails the tests when one of them drifts from the real store.
type Shared<Fake, Real> = Exclude<keyof Fake & keyof Real, `$${string}` | `_${string}`>;
type Conforms<Fake, Real> = Pick<Fake, Shared<Fake, Real>> extends Pick<Real, Shared<Fake, Real>> ? true : false;
type Store<F extends () => unknown> = ReturnType<F>;
export const fakesConform: [
  Conforms<Store<typeof useFakeFilesStore>, Store<typeof useFilesStore>>,
  Conforms<Store<typeof useFakeAppStore>, Store<typeof useAppStore>>,
  Conforms<Store<typeof useFakeLogStore>, Store<typeof useLogStore>>,
  Conforms<Store<typeof useFakeNotificationsStore>, Store<typeof useNotificationsStore>>,
] = [true, true, true, true];

/** The settings module's host label, for a fake with the test hosts above. */
export const fakeEnvironmentLabel = (host: string): string | undefined =>
  host === "api-staging.example.test" ? "Staging" : host && host !== "api.example.test" ? "Dev" : undefined;

export type CommandHandler = (args: Record<string, unknown> | undefined) => unknown;

/** Installs a fake bridge; commands without a handler resolve to null. */
export function installFakeShell(handlers: Record<string, CommandHandler> = {}) {
  const invoke = vi.fn(async (cmd: string, args?: Record<string, unknown>) => {
    const h = handlers[cmd];
    return h ? await h(args) : null;
  });
  window.__TEZ_SHELL__ = {
    invoke: invoke as never,
    channel: () => 7,
    closeChannel: () => {},
    listen: async () => async () => {},
  };
  const calls = (cmd: string) => invoke.mock.calls.filter((c) => c[0] === cmd).map((c) => c[1]);
  return { invoke, handlers, calls };
}

/** Log lines the page sent through the fake bridge, as "level:message". */
export function logLines(invoke: ReturnType<typeof installFakeShell>["invoke"]): string[] {
  return invoke.mock.calls
    .filter((c) => c[0] === "plugin:log|log")
    .map((c) => {
      const a = c[1] as { level: number; message: string };
      return `${a.level}:${a.message}`;
    });
}

export function file(over: Partial<FileView> & { id: string }): FileView {
  return {
    attachmentId: `att-${over.id}`,
    srcCollection: "jobs",
    srcRef: "1234",
    srcHost: "api.example.test",
    mode: "attachment",
    isPrimary: true,
    status: "ready",
    filename: `${over.id}.docx`,
    mimetype: "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
    localPath: `/data/${over.id}.docx`,
    checkedOutAt: new Date().toISOString(),
    ...over,
  };
}

export function group(over: Partial<GroupView> & { key: string }): GroupView {
  return {
    collection: "Valuations",
    ref: "1234",
    originHost: "api.example.test",
    report: null,
    otherEditing: [],
    supplementary: [],
    totalEditing: 1,
    ...over,
  };
}
