// The page's start-up sequence and the root's error reporting, kept apart from
// App.vue so that the order of the steps can be tested without rendering.
import { quietly } from "./errors";

export const UPDATE_CHECK_INTERVAL_MS = 6 * 60 * 60 * 1000;
/** How long the page waits for the keys before it shows what it has (a keyring may take 20 s). */
export const KEYS_WAIT_MS = 1500;

export interface StartupDeps {
  logStore: { init(): Promise<void> };
  appStore: {
    init(): Promise<void>;
    /** Settles when the keys that init began to read are in; it never rejects. */
    keysLoaded(): Promise<void>;
    readonly cleanupThresholdDays: number | null;
    /** Runs a check-out while the data folder stays as it is. */
    holdDataDir<T>(work: () => Promise<T>): Promise<T>;
  };
  filesStore: {
    init(): Promise<void>;
    readonly fileCount: number;
    reconcileStoreWithDisk(): Promise<unknown>;
    startLockWatchers(): Promise<void> | void;
    handleEditRequest(request: never): Promise<void>;
    cleanupOldFiles(days: number): Promise<void>;
  };
  checkForUpdate(options: { silent: boolean }): Promise<void>;
  hasColdStartDeepLink(): Promise<boolean>;
  /** Asks ahead for the key stores' status, which the app store's init then takes. */
  askKeyStoreStatus(): void;
  /** Subscribes to handed-over links at once; `start` handles them from then on. */
  subscribeDeepLinks(): Promise<{ start(handler: (request: never) => Promise<void>): Promise<void> }>;
  info(message: string): Promise<void>;
  setReady(): void;
  /** Starts the repeating update timer. */
  startUpdateTimer(tick: () => void, intervalMs: number): void;
}

/** Each step waits for the one before; a failing step ends the sequence by rejecting. */
export async function runStartupSequence(d: StartupDeps): Promise<void> {
  // None depends on the steps before its own, and the page neither logs nor
  // saves for them: asked at once, waited for in their place. The subscription
  // comes first so that no link handed over while the page starts is lost. The
  // key stores' status is the slowest read before the Files page can show.
  const intake = d.subscribeDeepLinks();
  const coldStart = d.hasColdStartDeepLink();
  d.askKeyStoreStatus();
  intake.catch(() => {});
  coldStart.catch(() => {});
  await d.logStore.init();
  await d.appStore.init();
  await d.info("Settings loaded");
  await d.filesStore.init();
  await d.info(`File store loaded (${d.filesStore.fileCount} checked-out files)`);
  await d.filesStore.reconcileStoreWithDisk();
  await d.filesStore.startLockWatchers();
  // The Files page's first state depends on the keys: shown before they are in,
  // a new user's page would say "Nothing checked out" and then cross-fade to
  // the key's set-up. They are read while the steps above run; a keyring that
  // is slow to answer does not hold the page back for long.
  await new Promise<void>((resolve) => {
    const timer = setTimeout(resolve, KEYS_WAIT_MS);
    void d.appStore.keysLoaded().finally(() => {
      clearTimeout(timer);
      resolve();
    });
  });
  d.setReady();
  if (await coldStart) {
    await d.info("Skipping update check — handling cold-start deep link");
  } else {
    await d.checkForUpdate({ silent: true });
  }
  d.startUpdateTimer(() => void d.checkForUpdate({ silent: true }), UPDATE_CHECK_INTERVAL_MS);
  await (await intake).start((request) => d.appStore.holdDataDir(() => d.filesStore.handleEditRequest(request)));
  await d.info("Deep link listener started");
  const days = d.appStore.cleanupThresholdDays;
  if (days !== null && days > 0) {
    await d.filesStore.cleanupOldFiles(days);
    await d.info("Startup cleanup complete");
  }
}

/** True when the number of checked-out files has just fallen to 0. */
export const lastFileGone = (count: number, before: number | undefined): boolean =>
  count === 0 && before !== undefined && before > 0;

export interface ErrorReporting {
  toUserMessage(value: unknown): string;
  logError(message: string): Promise<void>;
  showError(message: string): Promise<void>;
}


// Reporting must not fail itself: a rejected log or dialog call would raise a
// new unhandled rejection and so report itself again without end.
export function reportComponentError(r: ErrorReporting, err: unknown): Promise<void> {
  return quietly(r.showError(`Unexpected error: ${r.toUserMessage(err)}`));
}

export async function reportUnhandledRejection(r: ErrorReporting, reason: unknown): Promise<void> {
  const text = r.toUserMessage(reason);
  await quietly(r.logError(`Unhandled rejection: ${text}`));
  await quietly(r.showError(`Unexpected error: ${text}`));
}
