import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { createPinia, setActivePinia } from "pinia";
import { AppError } from "../errors";
import { useNotificationsStore } from "../notifications/store";
import {
  askSecureStorageStatus,
  keychainBackend,
  legacyVaultReason,
  openVault,
  resetKeyStorageForTests,
  retireVault,
  selectKeyBackend,
  takeKeychainReadsAhead,
  vaultBackend,
  vaultPassphrase,
} from ".";
import { installShell, removeShell, type FakeShell } from "../testing/fakeShell";

const VAULT = "/data/app/vault.hold";
type Clients = Map<string, Map<string, number[]>>;
const copy = (c: Clients): Clients => new Map([...c].map(([k, v]) => [k, new Map(v)]));
const bytes = (s: string) => Array.from(new TextEncoder().encode(s));

// The host's credential store and the secret-store plugin, as one machine's state
// that outlives a run of the page.
class Machine {
  keychainAvailable = true;
  keychain = new Map<string, string>();
  disk = new Map<string, { pass: string; clients: Clients }>();
  saltRemoved = false;
  /** keychain_get answers this instead of the stored value, when set. */
  readBack: ((key: string) => string | null) | null = null;

  putVault(records: Record<string, string>, pass = vaultPassphrase): void {
    const store = new Map(Object.entries(records).map(([k, v]) => [k, bytes(v)]));
    this.disk.set(VAULT, { pass, clients: new Map([["tez-helper", store]]) });
  }
  vaultRecords(): Record<string, string> | undefined {
    const c = this.disk.get(VAULT)?.clients.get("tez-helper");
    if (!c) return undefined;
    return Object.fromEntries([...c].map(([k, v]) => [k, new TextDecoder().decode(Uint8Array.from(v))]));
  }

  /** A new run of the page on this machine. */
  run(): FakeShell {
    resetKeyStorageForTests();
    setActivePinia(createPinia());
    const open = new Map<string, { pass: string; clients: Clients }>();
    const opened = (p: string) => {
      const v = open.get(p);
      if (!v) throw `vault ${p} is not open`;
      return v;
    };
    const keychain = (f: () => unknown) => {
      if (!this.keychainAvailable) throw "KEYCHAIN_FAILED::credential manager: no secret service";
      return f();
    };
    return installShell({
      "plugin:path|resolve_directory": ({ directory }) => (directory === "AppData" ? "/data/app" : `/x/${directory}`),
      secure_storage_status: () => ({ keychainAvailable: this.keychainAvailable, vaultExists: this.disk.has(VAULT) }),
      keychain_get: ({ key }) =>
        keychain(() => (this.readBack ? this.readBack(key) : (this.keychain.get(key) ?? null))),
      keychain_set: ({ key, value }) =>
        keychain(() => {
          this.keychain.set(key, value);
          return null;
        }),
      keychain_delete: ({ key }) =>
        keychain(() => {
          this.keychain.delete(key);
          return null;
        }),
      delete_stronghold_files: () => {
        this.disk.delete(VAULT);
        this.saltRemoved = true;
        return null;
      },
      "plugin:stronghold|initialize": ({ snapshotPath, password }) => {
        const held = open.get(snapshotPath);
        if (held) {
          if (held.pass !== password) throw `vault ${snapshotPath}: cannot decrypt: wrong pass phrase`;
          return null;
        }
        const f = this.disk.get(snapshotPath);
        if (f && f.pass !== password) throw `vault ${snapshotPath}: cannot decrypt: wrong pass phrase or damaged file`;
        open.set(snapshotPath, { pass: password, clients: f ? copy(f.clients) : new Map() });
        return null;
      },
      "plugin:stronghold|load_client": ({ snapshotPath, client }) => {
        if (!opened(snapshotPath).clients.has(client)) throw `no client ${client}`;
        return null;
      },
      "plugin:stronghold|create_client": ({ snapshotPath, client }) => {
        const v = opened(snapshotPath);
        if (v.clients.has(client)) throw `client ${client} exists`;
        v.clients.set(client, new Map());
        return null;
      },
      "plugin:stronghold|get_store_record": ({ snapshotPath, client, key }) =>
        opened(snapshotPath).clients.get(client)?.get(key) ?? null,
      "plugin:stronghold|save_store_record": ({ snapshotPath, client, key, value, lifetime }) => {
        expect(lifetime).toBeNull();
        opened(snapshotPath).clients.get(client)!.set(key, value);
        return null;
      },
      "plugin:stronghold|save": ({ snapshotPath }) => {
        const v = opened(snapshotPath);
        this.disk.set(snapshotPath, { pass: v.pass, clients: copy(v.clients) });
        return null;
      },
      "plugin:stronghold|destroy": ({ snapshotPath }) => {
        open.delete(snapshotPath);
        return null;
      },
    });
  }
}

const strongholdCalls = (s: FakeShell) => s.names().filter((n) => n.startsWith("plugin:stronghold|"));

let m: Machine;
beforeEach(() => {
  m = new Machine();
});
afterEach(removeShell);

describe("choosing the backend", () => {
  it("uses the keychain without touching the vault or the flag when there is no vault", async () => {
    const shell = m.run();
    const b = await selectKeyBackend();
    expect(b).toBe(keychainBackend);
    expect(strongholdCalls(shell)).toEqual([]);
    expect(shell.names()).not.toContain("plugin:store|set");
    expect(shell.names()).not.toContain("delete_stronghold_files");
  });

  it("migrates a vault beside a working keychain, skipping a key already there", async () => {
    m.putVault({ "tez-api-key": "legacy-key-1", "tez-api-key:live": "live-key-12345" });
    m.keychain.set("tez-api-key:live", "live-key-12345");
    const shell = m.run();
    expect(await selectKeyBackend()).toBe(keychainBackend);
    expect(m.keychain.get("tez-api-key")).toBe("legacy-key-1");
    expect(shell.file()).toEqual({ vaultMigratedToKeychain: true });
    expect(shell.saved.get("settings.json")).toEqual({ vaultMigratedToKeychain: true });
    expect(shell.messages(3).some((t) => /\b1\b/.test(t) && /keychain/i.test(t))).toBe(true);
    // Unloaded before the host deletes both files.
    const names = shell.names();
    expect(names.indexOf("plugin:stronghold|destroy")).toBeLessThan(names.indexOf("delete_stronghold_files"));
    expect(m.disk.has(VAULT)).toBe(false);
    expect(m.saltRemoved).toBe(true);
  });

  it("stays on the vault for the run when the keychain reads back another value", async () => {
    m.putVault({ "tez-api-key:dev": "dev-key-abcdef" });
    m.readBack = () => "something else";
    const shell = m.run();
    const b = await selectKeyBackend();
    expect(b).not.toBe(keychainBackend);
    expect(legacyVaultReason()).toBe("migration-failed");
    expect(shell.messages(5).some((t) => t.includes("keychain readback mismatch for 'tez-api-key:dev'"))).toBe(true);
    expect(shell.file().vaultMigratedToKeychain).toBeUndefined();
    await b.setRecord("tez-api-key:live", "new-live-key");
    expect(m.vaultRecords()).toMatchObject({ "tez-api-key:live": "new-live-key" });
    expect(m.disk.has(VAULT)).toBe(true);
    // The vault opened for the migration is reused, not opened again.
    expect(strongholdCalls(shell).filter((n) => n.endsWith("|initialize"))).toHaveLength(1);
  });

  it("creates a vault in a run without a keychain and migrates it in the next run", async () => {
    m.keychainAvailable = false;
    let shell = m.run();
    expect(legacyVaultReason()).toBeNull();
    let b = await selectKeyBackend();
    expect(legacyVaultReason()).toBe("keychain-unavailable");
    expect(shell.file()).toEqual({ vaultMigratedToKeychain: false });
    expect(shell.messages(4)).toHaveLength(1);
    expect(shell.names()).toContain("plugin:stronghold|create_client");
    await b.setRecord("tez-api-key:staging", "staging-key-99");
    expect(m.vaultRecords()).toEqual({ "tez-api-key:staging": "staging-key-99" });

    m.keychainAvailable = true;
    shell = m.run();
    shell.seed("settings.json", { vaultMigratedToKeychain: false });
    b = await selectKeyBackend();
    expect(b).toBe(keychainBackend);
    expect(legacyVaultReason()).toBeNull();
    expect(m.keychain.get("tez-api-key:staging")).toBe("staging-key-99");
    expect(m.disk.has(VAULT)).toBe(false);
  });

  it("removes from the keychain a key removed while the vault served; a name the vault never held stays", async () => {
    m.keychainAvailable = false;
    m.putVault({ "tez-api-key:live": "live-key-12345" });
    m.run();
    const b = await selectKeyBackend();
    await b.removeRecord("tez-api-key:live");
    expect(m.vaultRecords()).toEqual({ "tez-api-key:live": "" });
    expect(await b.getRecord("tez-api-key:live")).toBe("");

    m.keychainAvailable = true;
    m.keychain.set("tez-api-key:live", "old-live-key");
    m.keychain.set("tez-api-key:dev", "dev-key-kept");
    const shell = m.run();
    expect(await selectKeyBackend()).toBe(keychainBackend);
    expect(Object.fromEntries(m.keychain)).toEqual({ "tez-api-key:dev": "dev-key-kept" });
    expect(shell.callsOf("keychain_delete")).toEqual([{ key: "tez-api-key:live" }]);
    expect(shell.names()).not.toContain("keychain_set");
    expect(shell.messages(3)).toContain(
      "Removed 1 API key(s) from the OS keychain that were removed while the legacy vault served",
    );
    expect(m.disk.has(VAULT)).toBe(false);
  });

  it("stays on the vault when a removed key still reads back from the keychain", async () => {
    m.putVault({ "tez-api-key:live": "" });
    m.keychain.set("tez-api-key:live", "old-live-key");
    m.readBack = () => "old-live-key";
    const shell = m.run();
    expect(await selectKeyBackend()).not.toBe(keychainBackend);
    expect(shell.messages(5).some((t) => t.includes("keychain readback mismatch for 'tez-api-key:live'"))).toBe(true);
    expect(m.disk.has(VAULT)).toBe(true);
  });

  it("never copies a vault left behind after a failed removal over newer keychain keys", async () => {
    // A migration whose vault files could not be removed.
    m.putVault({ "tez-api-key:live": "old-live-key", "tez-api-key:dev": "old-dev-key" });
    let shell = m.run();
    let removable = false;
    const remove = shell.handlers["delete_stronghold_files"];
    const flaky = (a: unknown) => {
      if (!removable) throw "KEYCHAIN_FAILED::remove /data/app/vault.hold: Permission denied";
      return remove(a);
    };
    shell.on("delete_stronghold_files", flaky);
    await selectKeyBackend();
    const settings = shell.file();
    expect(settings).toEqual({ vaultMigratedToKeychain: true });
    expect(m.disk.has(VAULT)).toBe(true);
    // Newer keys in the keychain afterwards.
    m.keychain.set("tez-api-key:live", "new-live-key");
    m.keychain.set("tez-api-key:dev", "new-dev-key");

    // A run without a keychain, while the old vault still cannot go: no backend, the old vault untouched.
    m.keychainAvailable = false;
    shell = m.run();
    shell.seed("settings.json", settings);
    shell.on("delete_stronghold_files", flaky);
    await expect(selectKeyBackend()).rejects.toBe("KEYCHAIN_FAILED::remove /data/app/vault.hold: Permission denied");
    expect(strongholdCalls(shell)).toEqual([]);
    expect(shell.file()).toEqual({ vaultMigratedToKeychain: true });

    // Once it can go, the run starts a vault of its own.
    removable = true;
    const b = await selectKeyBackend();
    await b.setRecord("tez-api-key:staging", "staging-key-99");
    expect(m.vaultRecords()).toEqual({ "tez-api-key:staging": "staging-key-99" });

    m.keychainAvailable = true;
    shell = m.run();
    shell.seed("settings.json", { vaultMigratedToKeychain: false });
    await selectKeyBackend();
    expect(Object.fromEntries(m.keychain)).toEqual({
      "tez-api-key:live": "new-live-key",
      "tez-api-key:dev": "new-dev-key",
      "tez-api-key:staging": "staging-key-99",
    });
  });

  it("falls back to the keychain with one warning notice when the vault has another pass phrase", async () => {
    m.putVault({ "tez-api-key:live": "x" }, `${vaultPassphrase}-other`);
    const shell = m.run();
    expect(await selectKeyBackend()).toBe(keychainBackend);
    expect(await selectKeyBackend()).toBe(keychainBackend);
    expect(useNotificationsStore().queue.map((n) => n.text)).toEqual([
      "Your previously saved API keys could not be read \u2014 re-enter them in Settings if needed.",
    ]);
    expect(shell.messages(5)[0]).toMatch(/^Legacy key vault is unreadable; continuing with the OS keychain\. .*cannot decrypt/);
    expect(m.disk.has(VAULT)).toBe(true);
    expect(shell.file().vaultMigratedToKeychain).toBeUndefined();
  });

  it("only deletes the files of a vault already migrated", async () => {
    m.putVault({ "tez-api-key:live": "x" });
    const shell = m.run();
    shell.seed("settings.json", { vaultMigratedToKeychain: true });
    expect(await selectKeyBackend()).toBe(keychainBackend);
    expect(strongholdCalls(shell)).toEqual([]);
    expect(m.disk.has(VAULT)).toBe(false);
  });

  it("makes one choice for callers that overlap, and a failed choice again", async () => {
    const shell = m.run();
    let fail = true;
    shell.on("secure_storage_status", () => {
      if (fail) throw "Command secure_storage_status not found";
      return { keychainAvailable: true, vaultExists: false };
    });
    const [a, b] = await Promise.allSettled([selectKeyBackend(), selectKeyBackend()]);
    expect([a.status, b.status]).toEqual(["rejected", "rejected"]);
    expect(shell.names().filter((n) => n === "secure_storage_status")).toHaveLength(1);
    fail = false;
    expect(await selectKeyBackend()).toBe(keychainBackend);
    expect(await selectKeyBackend()).toBe(keychainBackend);
    expect(shell.names().filter((n) => n === "secure_storage_status")).toHaveLength(2);
  });

  it("takes the status asked ahead, once; a failed one is asked again by the next choice", async () => {
    const shell = m.run();
    const statusCalls = () => shell.names().filter((n) => n === "secure_storage_status").length;
    let fail = true;
    shell.on("secure_storage_status", () => {
      if (fail) throw "Command secure_storage_status not found";
      return { keychainAvailable: true, vaultExists: false };
    });
    askSecureStorageStatus();
    askSecureStorageStatus();
    expect(statusCalls()).toBe(1);
    await expect(selectKeyBackend()).rejects.toBeDefined();
    expect(statusCalls()).toBe(1);
    fail = false;
    askSecureStorageStatus();
    expect(await selectKeyBackend()).toBe(keychainBackend);
    expect(statusCalls()).toBe(2);
    askSecureStorageStatus();
    expect(await selectKeyBackend()).toBe(keychainBackend);
    expect(statusCalls()).toBe(2);
  });

  it("reads the keychain with the status asked ahead only where nothing is to be migrated, for one load", async () => {
    const cases = [
      { name: "keychain alone", vault: false, write: false, read: true },
      { name: "a vault beside it", vault: true, write: false, read: false },
      { name: "a key written first", vault: false, write: true, read: false },
    ];
    for (const c of cases) {
      if (c.vault) m.putVault({ "tez-api-key:live": "old" });
      m.keychain.set("tez-api-key:live", "k1");
      m.run();
      askSecureStorageStatus();
      if (c.write) await keychainBackend.setRecord("tez-api-key:dev", "k2");
      await selectKeyBackend();
      const ahead = takeKeychainReadsAhead();
      expect(ahead !== null, c.name).toBe(c.read);
      if (ahead) {
        expect(await ahead.get("tez-api-key:live")).toBe("k1");
        expect([...ahead.keys()].sort()).toEqual(
          ["tez-api-key", "tez-api-key:dev", "tez-api-key:live", "tez-api-key:staging"],
        );
      }
      expect(takeKeychainReadsAhead(), c.name).toBeNull();
      m.disk.delete(VAULT);
    }
  });

  it("logs and goes on when the vault files cannot be removed", async () => {
    m.putVault({});
    const shell = m.run();
    shell.on("delete_stronghold_files", () => {
      throw "KEYCHAIN_FAILED::remove /data/app/vault.hold: Permission denied";
    });
    expect(await selectKeyBackend()).toBe(keychainBackend);
    expect(shell.messages(4)).toEqual([
      "Could not remove the legacy vault files (will retry next launch): KEYCHAIN_FAILED::remove /data/app/vault.hold: Permission denied",
    ]);
  });
});

describe("backends", () => {
  it("turns keychain failures into KEYCHAIN_FAILED errors and null into the empty text", async () => {
    m.run();
    expect(await keychainBackend.getRecord("tez-api-key:dev")).toBe("");
    m.keychainAvailable = false;
    const e = await keychainBackend.setRecord("tez-api-key:dev", "v").catch((x) => x);
    expect(e).toBeInstanceOf(AppError);
    expect(e).toMatchObject({ code: "KEYCHAIN_FAILED", userMessage: "credential manager: no secret service" });
  });

  it("refuses to store an empty key in the vault", async () => {
    m.run();
    const b = await vaultBackend();
    await expect(b.setRecord("tez-api-key:live", "")).rejects.toMatchObject({
      code: "KEYCHAIN_FAILED",
      userMessage: "Cannot store an empty API key",
    });
  });

  it("opens the vault once, and a vault held after retiring has lost its client", async () => {
    const shell = m.run();
    const [v1] = await Promise.all([openVault(), openVault()]);
    expect(strongholdCalls(shell).filter((n) => n.endsWith("|initialize"))).toHaveLength(1);
    await retireVault(v1);
    await expect(v1.getRecord("tez-api-key")).rejects.toThrow("There was an error initiating the secure store.");
    await openVault();
    expect(strongholdCalls(shell).filter((n) => n.endsWith("|initialize"))).toHaveLength(2);
  });

  it("tries the client again after it could not be made, keeping the file open", async () => {
    const shell = m.run();
    let refuse = true;
    const create = shell.handlers["plugin:stronghold|create_client"];
    shell.on("plugin:stronghold|create_client", (a) => {
      if (refuse) throw "out of memory";
      return create(a);
    });
    await expect(openVault()).rejects.toBe("out of memory");
    refuse = false;
    const v = await openVault();
    await v.setRecord("tez-api-key", "k");
    expect(await v.getRecord("tez-api-key")).toBe("k");
    expect(strongholdCalls(shell).filter((n) => n.endsWith("|initialize"))).toHaveLength(1);
  });
});
