// Settings ("settings.json"), server environments and the API key of each.
import { defineStore } from "pinia";
import { computed, hasInjectionContext, inject, ref, watch, type Ref } from "vue";
import { readOnly } from "./readOnly";
import type { ThemeInstance } from "vuetify";
import { callHost } from "../shell/host";
import { documentDir, sep } from "../shell/path";
import { sharedStore, type Lookup, type Store } from "../shell/plugins/store";
import { errorText, quietly } from "../errors";
import { error as logError, info as logInfo, warn as logWarn } from "../shell/log";
import {
  credentialKey,
  keychainBackend,
  legacyCredentialKey,
  legacyVaultReason,
  selectKeyBackend,
  takeKeychainReadsAhead,
} from "../keys";
import type { KeyBackend, LegacyVaultReason } from "../keys";
import { liveApiHost, stagingApiHost } from "../api/config";
import { buildBaseUrl, hostRefusal } from "../api";
import { environments, environmentLabel, environmentOf, type Environment } from "../api/environments";
import { migratedFlagKey } from "../keys";
import { confirmDevServer } from "../notifications/confirm";

export { liveApiHost, stagingApiHost };

export { environments, environmentOf, environmentLabel, type Environment };

// Every key record, the legacy one last: reads are indexed in this order.
const storedKeyNames = [...environments.map(credentialKey), legacyCredentialKey];

export const defaultCleanupThresholdDays = 5;
export const dataDirFolderName = "TEZ Helper";

export function maskApiKey(key: string): string {
  const chars = Array.from(key);
  if (chars.length <= 8) return "****";
  return `${chars.slice(0, 4).join("")}...${chars.slice(-4).join("")}`;
}

const isEnvironment = (v: string): v is Environment => (environments as readonly string[]).includes(v);

// The environment whose key a serverMode stands for: an unknown mode uses the
// dev host (see apiHost), so it uses the dev key too.
const modeEnvironment = (mode: string): Environment => (isEnvironment(mode) ? mode : "dev");


const vuetifyThemeKey = Symbol.for("vuetify:theme");

type Tokens = Record<Environment, string>;
const emptyTokens = (): Tokens => ({ live: "", staging: "", dev: "" });

export const useAppStore = defineStore("app", () => {
  const settingsStore = sharedStore("settings.json");

  // Writes to the file go one at a time, in the order of the changes.
  let writes: Promise<void> = Promise.resolve();
  function enqueue(write: (s: Store) => Promise<void>): Promise<void> {
    const done = writes.then(async () => write(await settingsStore()));
    writes = done.catch(() => {});
    return done;
  }
  function writeSetting(key: string, value: unknown): void {
    enqueue(async (s) => {
      await s.set(key, value);
      await s.save();
    }).catch(() => {
      // Not retried: the value stays in memory and goes out with its next change.
    });
  }

  // Values just read from the file (or written there explicitly) are not written back.
  const inFile = new Map<string, unknown>();

  function persistedSetting<T>(key: string, initial: T): Ref<T> {
    const r = ref(initial) as Ref<T>;
    // The default flush batches several changes in one turn into one write.
    watch(r, (v) => {
      if (inFile.has(key)) {
        const was = inFile.get(key);
        inFile.delete(key);
        if (Object.is(was, v)) return;
      }
      writeSetting(key, v);
    });
    return r;
  }

  const serverMode = persistedSetting<string>("serverMode", "live");
  const devApiHost = persistedSetting<string>("devApiHost", "");
  const localFileDir = persistedSetting<string>("localFileDir", "");
  // null while the Settings page's field is emptied; a stored null loads as the default.
  const cleanupThresholdDays = persistedSetting<number | null>("cleanupThresholdDays", defaultCleanupThresholdDays);
  const themePreference = persistedSetting<string>("themePreference", "system");

  const tokens = ref<Tokens>(emptyTokens());
  const tokensLoading = ref(true);
  const tokenLoadFailed = ref(false);
  const keysInLegacyVault = ref<LegacyVaultReason | null>(null);
  let pendingLoad: Promise<void> = Promise.resolve();
  let initialised = false;

  const apiHost = computed(() => {
    switch (serverMode.value) {
      case "live":
        return liveApiHost;
      case "staging":
        return stagingApiHost;
      default:
        return devApiHost.value;
    }
  });
  const authTokenFull = computed(() => tokens.value[modeEnvironment(serverMode.value)]);
  const authTokenMasked = computed(() => (authTokenFull.value ? maskApiKey(authTokenFull.value) : ""));
  const hasAuthToken = computed(() => authTokenFull.value !== "");

  // Vuetify provides its theme to the application under a registered symbol;
  // Pinia runs this setup inside the application's injection context.
  const theme = hasInjectionContext() ? inject<ThemeInstance | null>(vuetifyThemeKey, null) : null;
  watch(themePreference, (name) => {
    if (theme) theme.change(name);
  });

  watch(
    serverMode,
    (mode) => {
      if (initialised) void quietly(logInfo(`Server mode changed to ${mode} (${apiHost.value})`));
    },
    { flush: "sync" },
  );

  function fromFile<T>(target: Ref<T>, key: string, value: T | null | undefined): void {
    if (value === undefined || value === null) return;
    if (!Object.is(target.value, value)) inFile.set(key, value);
    target.value = value;
  }

  // The legacy dev host is read together with the settings; it is moved after them.
  async function loadSettings(): Promise<Lookup<string>> {
    const s = await settingsStore();
    const [mode, dev, dir, days, themeName, legacy] = await Promise.all([
      s.get<string>("serverMode"),
      s.get<string>("devApiHost"),
      s.get<string>("localFileDir"),
      s.get<number>("cleanupThresholdDays"),
      s.get<string>("themePreference"),
      s.lookup<string>("customApiHost"),
    ]);
    fromFile(serverMode, "serverMode", mode);
    fromFile(devApiHost, "devApiHost", dev);
    fromFile(localFileDir, "localFileDir", dir);
    fromFile(cleanupThresholdDays, "cleanupThresholdDays", days);
    fromFile(themePreference, "themePreference", themeName);
    return legacy;
  }

  async function migrateCustomApiHost(legacy: Lookup<string>): Promise<void> {
    const s = await settingsStore();
    if (!legacy.exists) return;
    const value = legacy.value;
    if (typeof value === "string" && value !== "" && devApiHost.value === "") {
      await s.set("devApiHost", value);
      fromFile(devApiHost, "devApiHost", value);
    }
    await s.delete("customApiHost");
    await s.save();
    await logInfo("Migrated customApiHost setting to devApiHost");
  }

  // The run's backend, and whether (and why) it is the legacy vault.
  async function keyBackend(): Promise<KeyBackend> {
    const backend = await selectKeyBackend();
    keysInLegacyVault.value = legacyVaultReason();
    return backend;
  }

  async function loadApiKeys(): Promise<void> {
    // The legacy key goes to the environment the settings held at start, even
    // when a deep link switches it while the keys are read.
    const startEnv = modeEnvironment(serverMode.value);
    tokenLoadFailed.value = false;
    try {
      const backend = await keyBackend();
      // The keychain's reads may have been asked at the start, with its status.
      const ahead = takeKeychainReadsAhead();
      const read = (n: string) => (backend === keychainBackend ? ahead?.get(n) : undefined) ?? backend.getRecord(n);
      const reads = await Promise.allSettled(storedKeyNames.map(read));
      const failed = reads.filter((r): r is PromiseRejectedResult => r.status === "rejected");
      if (failed.length > 0) {
        await logWarn(`${failed.length} stored API key record(s) could not be read: ${errorText(failed[0].reason)}`);
      }
      const value = (i: number): string => {
        const r = reads[i];
        return r.status === "fulfilled" ? r.value : "";
      };
      tokens.value = { live: value(0), staging: value(1), dev: value(2) };
      const legacy = value(3);
      if (failed.length === 0 && legacy !== "") {
        try {
          const env = startEnv;
          if (tokens.value[env] === "") {
            await backend.setRecord(credentialKey(env), legacy);
            tokens.value[env] = legacy;
            await logInfo(`Migrated existing API key to the ${env} environment`);
          }
          await backend.removeRecord(legacyCredentialKey);
        } catch (e) {
          await quietly(logWarn(`Legacy API key cleanup did not complete (will retry next launch): ${errorText(e)}`));
        }
      }
    } catch (e) {
      tokenLoadFailed.value = true;
      await quietly(logError(`Could not load stored API keys: ${errorText(e)}`));
    }
  }

  async function resolveDataDir(configured: Promise<string | null>): Promise<void> {
    try {
      let dir = await configured;
      if (!dir) {
        const path = localFileDir.value || `${await documentDir()}${sep()}${dataDirFolderName}`;
        dir = await callHost("configure_data_dir", { path });
      }
      localFileDir.value = dir;
    } catch (e) {
      await quietly(logWarn(`Failed to resolve data directory: ${errorText(e)}`));
    }
  }

  async function init(): Promise<void> {
    // The host's data folder is asked for while the settings are read; it is
    // used (and any failure logged) only after them, in the usual order.
    const configured = callHost("get_data_dir");
    configured.catch(() => {});
    const legacy = await loadSettings();
    await migrateCustomApiHost(legacy);
    pendingLoad = loadApiKeys().finally(() => {
      tokensLoading.value = false;
    });
    await resolveDataDir(configured);
    initialised = true;
  }

  /** Settles once the keys read by the latest load are in (or their failure is). */
  function keysLoaded(): Promise<void> {
    return pendingLoad;
  }

  async function tokenForHost(host: string): Promise<string> {
    await pendingLoad;
    return tokens.value[environmentOf(host)] ?? "";
  }

  // The Settings page passes serverMode itself; an unknown mode means the dev key.
  async function setAuthToken(mode: Environment | string, key: string): Promise<void> {
    const trimmed = key.trim();
    if (trimmed === "") throw new Error("Cannot save an empty API key");
    const env = modeEnvironment(mode);
    await pendingLoad;
    const backend = await keyBackend();
    await backend.setRecord(credentialKey(env), trimmed);
    tokens.value[env] = trimmed;
    await quietly(logInfo(`API key updated for the ${env} environment`));
  }

  async function clearAuthToken(mode: Environment | string): Promise<void> {
    const env = modeEnvironment(mode);
    await pendingLoad;
    const backend = await keyBackend();
    await backend.removeRecord(credentialKey(env));
    tokens.value[env] = "";
    await quietly(logInfo(`API key cleared for the ${env} environment`));
  }

  async function clearAllAuthTokens(): Promise<void> {
    await pendingLoad;
    const backend = await keyBackend();
    for (const name of storedKeyNames) {
      await backend.removeRecord(name);
    }
    tokens.value = emptyTokens();
    await quietly(logInfo("All API keys cleared"));
  }

  async function resetSettings(): Promise<void> {
    await enqueue(async (s) => {
      // A legacy vault already copied to the keychain stays marked so: should
      // its files still be there, the next start must not copy its old keys
      // over the keys this reset removes.
      const migrated = (await s.get<boolean>(migratedFlagKey)) === true;
      await s.clear();
      if (migrated) await s.set(migratedFlagKey, true);
      await s.save();
    });
    inFile.clear();
    serverMode.value = "live";
    devApiHost.value = "";
    cleanupThresholdDays.value = defaultCleanupThresholdDays;
    themePreference.value = "system";
    await quietly(logInfo("Settings reset to defaults"));
  }

  // The settings the Settings page edits; each change is saved by its watcher.
  function setServerMode(mode: string): void {
    serverMode.value = mode;
  }
  /**
   * Saves a Dev host typed in Settings once the API client takes it (an
   * emptied field too); otherwise nothing is saved and the refusal a link of
   * that host would get comes back.
   */
  function setDevApiHost(host: string): string | undefined {
    const refused = host === "" ? undefined : hostRefusal(host);
    if (refused === undefined) devApiHost.value = host;
    return refused;
  }
  /** null leaves the setting without a value (an emptied field) until a number is entered. */
  function setCleanupThresholdDays(days: number | null): void {
    cleanupThresholdDays.value = days;
  }
  function setThemePreference(name: string): void {
    themePreference.value = name;
  }

  async function commitDevApiHost(): Promise<void> {
    await logInfo(`Dev API host set to ${devApiHost.value}`);
  }

  // One question per host, however many of its links arrive while it is open.
  const devServerQuestions = new Map<string, Promise<boolean>>();
  function askDevServer(host: string): Promise<boolean> {
    let asked = devServerQuestions.get(host);
    if (!asked) {
      // Asked with the scheme the key would travel over.
      asked = confirmDevServer(buildBaseUrl(host)).finally(() => devServerQuestions.delete(host));
      devServerQuestions.set(host, asked);
    }
    return asked;
  }

  /**
   * Switches to a deep link's host. A Dev server other than the saved one is
   * the user's to agree to first, since it is given the Dev key: false when
   * they say no, and then nothing is changed.
   */
  async function updateHostFromDeepLink(host: string): Promise<boolean> {
    if (!host || host === apiHost.value) return true;
    try {
      buildBaseUrl(host);
    } catch (e) {
      // A host the API client refuses never becomes a setting; the request fails there.
      await quietly(logWarn(`API host from deep link refused: ${errorText(e)}`));
      return true;
    }
    if (host === liveApiHost) serverMode.value = "live";
    else if (host === stagingApiHost) serverMode.value = "staging";
    else {
      if (host !== devApiHost.value && !(await askDevServer(host))) {
        await quietly(logInfo(`Dev server not switched to ${host}`));
        return false;
      }
      devApiHost.value = host;
      serverMode.value = "dev";
    }
    await logInfo(`API host updated from deep link: ${host}`);
    return true;
  }

  // Check-outs place their files under the data folder: a change of the folder
  // waits for the running ones and holds new ones back until it is in force.
  let checkOuts = 0;
  let checkOutsIdle: (() => void) | null = null;
  let folderChange: Promise<void> | null = null;

  /** Runs a check-out; it waits while the data folder is being changed. */
  async function holdDataDir<T>(work: () => Promise<T>): Promise<T> {
    while (folderChange) await folderChange;
    checkOuts++;
    try {
      return await work();
    } finally {
      checkOuts--;
      if (checkOuts === 0) checkOutsIdle?.();
    }
  }

  /**
   * Changes the data folder to what `choose` gives (nothing for null), once no
   * check-out runs; check-outs that come meanwhile wait for the new folder.
   */
  async function changeDataDir(choose: () => Promise<string | null>): Promise<string | null> {
    while (folderChange) await folderChange;
    let release!: () => void;
    folderChange = new Promise<void>((r) => (release = r));
    try {
      while (checkOuts > 0) await new Promise<void>((r) => (checkOutsIdle = r));
      checkOutsIdle = null;
      const chosen = await choose();
      if (chosen !== null && chosen !== undefined) localFileDir.value = chosen;
      return chosen;
    } finally {
      folderChange = null;
      release();
    }
  }

  return {
    serverMode: readOnly(serverMode),
    apiHost,
    devApiHost: readOnly(devApiHost),
    localFileDir: readOnly(localFileDir),
    cleanupThresholdDays: readOnly(cleanupThresholdDays),
    themePreference: readOnly(themePreference),
    authTokenMasked,
    authTokenFull,
    hasAuthToken,
    tokensLoading: readOnly(tokensLoading),
    tokenLoadFailed: readOnly(tokenLoadFailed),
    keysInLegacyVault: readOnly(keysInLegacyVault),
    tokenForHost,
    keysLoaded,
    init,
    setAuthToken,
    clearAuthToken,
    clearAllAuthTokens,
    resetSettings,
    setServerMode,
    setDevApiHost,
    setCleanupThresholdDays,
    setThemePreference,
    commitDevApiHost,
    updateHostFromDeepLink,
    holdDataDir,
    changeDataDir,
  };
});
