// Where the API keys live: the OS keychain through the host's credential
// commands, or, for a run in which that does not work, the legacy vault.
import { callHost, type HostCommands } from "../shell/host";
import { appDataDir, sep } from "../shell/path";
import { sharedStore } from "../shell/plugins/store";
import { AppErrorCode, createAppError, errorText, quietly, toKeychainError } from "../errors";
import { error as logError, info as logInfo, warn as logWarn } from "../shell/log";
import type { Environment } from "../api/environments";
import { useNotificationsStore } from "../notifications/store";
import { Stronghold } from "./stronghold";

export interface KeyBackend {
  /** The stored value, or the empty text when there is none. */
  getRecord(name: string): Promise<string>;
  setRecord(name: string, value: string): Promise<void>;
  removeRecord(name: string): Promise<void>;
}

export type { SecureStorageStatus } from "../shell/host";

export const legacyCredentialKey = "tez-api-key";
export const credentialKey = (env: Environment): string => `${legacyCredentialKey}:${env}`;

/** In the order of the migration. */
export const credentialKeyNames: readonly string[] = [
  legacyCredentialKey,
  credentialKey("live"),
  credentialKey("staging"),
  credentialKey("dev"),
];

export const vaultPassphrase: string = __TEZ_VAULT_PASSPHRASE__;
export const vaultFileName = "vault.hold";
export const vaultClientName = "tez-helper";
export const migratedFlagKey = "vaultMigratedToKeychain";

const noClientText = "There was an error initiating the secure store.";

// Shares one pending result among callers; a failed one is dropped so the
// next caller starts afresh.
function shared<T>(get: () => Promise<T> | null, set: (p: Promise<T> | null) => void, start: () => Promise<T>): Promise<T> {
  const held = get();
  if (held) return held;
  const p = start();
  set(p);
  p.catch(() => {
    if (get() === p) set(null);
  });
  return p;
}

async function keychain<C extends "keychain_get" | "keychain_set" | "keychain_delete">(
  cmd: C,
  args: HostCommands[C][0],
): Promise<HostCommands[C][1]> {
  try {
    return await callHost(cmd, args);
  } catch (e) {
    throw toKeychainError(e);
  }
}

export const keychainBackend: KeyBackend = {
  async getRecord(name) {
    return (await keychain("keychain_get", { key: name })) ?? "";
  },
  async setRecord(name, value) {
    dropReadsAhead();
    await keychain("keychain_set", { key: name, value });
  },
  async removeRecord(name) {
    dropReadsAhead();
    await keychain("keychain_delete", { key: name });
  },
};

// The keychain's reads asked at the start with its status, for the first load
// of the keys; none once that load has taken them or a key has been written.
let readsAhead: Map<string, Promise<string>> | null = null;
let readsClosed = false;

function dropReadsAhead(): void {
  readsAhead = null;
  readsClosed = true;
}

/** The reads asked ahead (once; later calls get null), or null when none were asked. */
export function takeKeychainReadsAhead(): Map<string, Promise<string>> | null {
  const ahead = readsAhead;
  dropReadsAhead();
  return ahead;
}

// ---- the migration flag, in settings.json

const settingsStore = sharedStore("settings.json");

export async function isVaultMigrated(): Promise<boolean> {
  return (await (await settingsStore()).get<boolean>(migratedFlagKey)) === true;
}

export async function setVaultMigrated(value: boolean): Promise<void> {
  const s = await settingsStore();
  await s.set(migratedFlagKey, value);
  await s.save();
}

// ---- the legacy vault

export interface OpenedVault {
  getRecord(name: string): Promise<string>;
  /** The stored value, the empty text for a removed key, or null when the vault never held the name. */
  lookupRecord(name: string): Promise<string | null>;
  setRecord(name: string, value: string): Promise<void>;
  save(): Promise<void>;
  /** The plugin's handle, used to unload the vault. */
  vault: Stronghold;
}

let opening: Promise<Stronghold> | null = null;
let clientReady: Promise<void> | null = null;
// Bumped by forgetVault: an opened vault from before then has lost its client.
let generation = 0;

async function vaultPath(): Promise<string> {
  return `${await appDataDir()}${sep()}${vaultFileName}`;
}

async function loadOrCreateClient(vault: Stronghold): Promise<void> {
  try {
    await vault.loadClient(vaultClientName);
  } catch {
    await vault.createClient(vaultClientName);
  }
}

export async function openVault(): Promise<OpenedVault> {
  const vault = await shared(
    () => opening,
    (p) => (opening = p),
    async () => Stronghold.load(await vaultPath(), vaultPassphrase),
  );
  // A failed client leaves the file open; the next call tries the client again.
  await shared(
    () => clientReady,
    (p) => (clientReady = p),
    () => loadOrCreateClient(vault),
  );
  const gen = generation;
  const held = () => gen === generation && clientReady !== null;
  const encoder = new TextEncoder();
  const decoder = new TextDecoder();
  const lookupRecord = async (name: string): Promise<string | null> => {
    if (!held()) throw new Error(noClientText);
    const bytes = await vault.getRecord(vaultClientName, name);
    return bytes === null ? null : decoder.decode(bytes);
  };
  return {
    vault,
    getRecord: async (name) => (await lookupRecord(name)) ?? "",
    lookupRecord,
    async setRecord(name, value) {
      if (!held()) throw new Error(noClientText);
      await vault.insertRecord(vaultClientName, name, encoder.encode(value));
    },
    save: () => vault.save(),
  };
}

/** Drops the run's vault, so the next openVault opens the file again. */
export function forgetVault(): void {
  opening = null;
  clientReady = null;
  generation++;
}

export async function vaultBackend(): Promise<KeyBackend> {
  const v = await openVault();
  return {
    getRecord: (name) => v.getRecord(name),
    async setRecord(name, value) {
      if (value === "") throw createAppError(AppErrorCode.KEYCHAIN_FAILED, "Cannot store an empty API key");
      await v.setRecord(name, value);
      await v.save();
    },
    async removeRecord(name) {
      // The vault keeps a removed key as an empty record.
      await v.setRecord(name, "");
      await v.save();
    },
  };
}

/**
 * Copies the vault's keys into the keychain, each checked by reading it back.
 * A key removed while the vault served (an empty record) is removed from the
 * keychain too; a name the vault never held leaves the keychain's entry.
 */
export async function migrateVaultToKeychain(vault: OpenedVault): Promise<void> {
  let count = 0;
  let removed = 0;
  for (const name of credentialKeyNames) {
    const value = await vault.lookupRecord(name);
    if (value === null) continue;
    if ((await keychainBackend.getRecord(name)) === value) continue;
    if (value === "") await keychainBackend.removeRecord(name);
    else await keychainBackend.setRecord(name, value);
    const back = await keychainBackend.getRecord(name);
    if (back !== value) throw new Error(`keychain readback mismatch for '${name}'`);
    if (value === "") removed++;
    else count++;
  }
  await setVaultMigrated(true);
  await quietly(logInfo(`Copied ${count} API key(s) from the legacy vault to the OS keychain`));
  if (removed > 0) {
    await quietly(logInfo(`Removed ${removed} API key(s) from the OS keychain that were removed while the legacy vault served`));
  }
}

/** Unloads the vault (when given) and has the host delete its files; never fails. */
export async function retireVault(vault: OpenedVault | null): Promise<void> {
  try {
    if (vault) {
      await vault.vault.unload();
      forgetVault();
    }
    await callHost("delete_stronghold_files");
  } catch (e) {
    await quietly(logWarn(`Could not remove the legacy vault files (will retry next launch): ${errorText(e)}`));
  }
}

// ---- the choice, once per run

let choice: Promise<KeyBackend> | null = null;
let statusAsked: Promise<HostCommands["secure_storage_status"][1]> | null = null;

/**
 * Asks the host for the key stores' status ahead of the choice, which takes
 * this answer: the probe reads the keychain, and asked at start it runs while
 * the page loads its stores. Nothing is chosen, logged or written here.
 */
export function askSecureStorageStatus(): void {
  if (choice !== null || statusAsked !== null) return;
  statusAsked = callHost("secure_storage_status");
  // Where the choice can only be the keychain (no vault to migrate or remove),
  // its keys are read at once too.
  statusAsked.then((status) => {
    if (readsClosed || status?.keychainAvailable !== true || status.vaultExists !== false) return;
    readsAhead = new Map(
      credentialKeyNames.map((name) => {
        const read = keychainBackend.getRecord(name);
        read.catch(() => {});
        return [name, read];
      }),
    );
  }, () => {});
}

// The answer asked ahead, once; a choice made again asks afresh.
function secureStorageStatus() {
  const asked = statusAsked ?? callHost("secure_storage_status");
  statusAsked = null;
  return asked;
}

/** Why a run keeps its keys in the legacy vault rather than the OS keychain. */
export type LegacyVaultReason = "keychain-unavailable" | "migration-failed";
let vaultReason: LegacyVaultReason | null = null;

/** Why this run's keys are in the legacy vault; null while the OS keychain serves or no choice is made yet. */
export function legacyVaultReason(): LegacyVaultReason | null {
  return vaultReason;
}

async function vaultForRun(reason: LegacyVaultReason): Promise<KeyBackend> {
  const b = await vaultBackend();
  vaultReason = reason;
  return b;
}

async function chooseBackend(): Promise<KeyBackend> {
  const status = await secureStorageStatus();
  if (!status.keychainAvailable) {
    await quietly(logWarn("OS keychain unavailable; using the legacy key vault for this run"));
    if (status.vaultExists && (await isVaultMigrated())) {
      // A vault left behind after its keys went to the keychain holds older
      // keys than the keychain: it goes before this run starts a vault of its
      // own, so that the next migration copies only what this run stores.
      // When it cannot be removed, the choice fails and is made again later.
      await callHost("delete_stronghold_files");
    }
    // Keys saved into the vault during this run are migrated again later.
    await setVaultMigrated(false);
    return vaultForRun("keychain-unavailable");
  }
  if (!status.vaultExists) return keychainBackend;
  if (await isVaultMigrated()) {
    await retireVault(null);
    return keychainBackend;
  }
  let vault: OpenedVault;
  try {
    vault = await openVault();
  } catch (e) {
    await quietly(
      logError(
        `Legacy key vault is unreadable; continuing with the OS keychain. Delete vault.hold in the app data directory if the old keys are no longer needed: ${errorText(e)}`,
      ),
    );
    try {
      useNotificationsStore().warning(
        "Your previously saved API keys could not be read \u2014 re-enter them in Settings if needed.",
      );
    } catch {
      /* no store to show it in */
    }
    return keychainBackend;
  }
  try {
    await migrateVaultToKeychain(vault);
  } catch (e) {
    await quietly(
      logError(`Migrating the API keys to the OS keychain failed; the legacy vault stays in use for this run: ${errorText(e)}`),
    );
    return vaultForRun("migration-failed");
  }
  await retireVault(vault);
  return keychainBackend;
}

/** The backend of this run; a failed choice is made again by the next call. */
export function selectKeyBackend(): Promise<KeyBackend> {
  return shared(
    () => choice,
    (p) => (choice = p),
    chooseBackend,
  );
}

/** Forgets the run state; for tests, which start each case as a new run. */
export function resetKeyStorageForTests(): void {
  choice = null;
  statusAsked = null;
  readsAhead = null;
  readsClosed = false;
  vaultReason = null;
  forgetVault();
}
