import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createPinia, setActivePinia } from "pinia";
import { createApp } from "vue";

vi.mock("../api/config", () => ({
  serviceDomain: "example.test",
  liveApiHost: "api.example.test",
  stagingApiHost: "api-staging.example.test",
}));

import { environmentLabel, environmentOf, maskApiKey, useAppStore } from "./app";
import { askSecureStorageStatus, resetKeyStorageForTests } from "../keys";
import { installShell, removeShell, settle, type FakeShell } from "../testing/fakeShell";

const LIVE = "api.example.test";
const STAGING = "api-staging.example.test";

let shell: FakeShell;
let keychain: Map<string, string>;
let failGet: Set<string>;

beforeEach(() => {
  resetKeyStorageForTests();
  setActivePinia(createPinia());
  keychain = new Map();
  failGet = new Set();
  shell = installShell({
    "plugin:path|resolve_directory": ({ directory }) => (directory === "Document" ? "/home/u/Documents" : `/x/${directory}`),
    get_data_dir: () => null,
    configure_data_dir: ({ path }) => path,
    secure_storage_status: () => ({ keychainAvailable: true, vaultExists: false }),
    keychain_get: ({ key }) => {
      if (failGet.has(key)) throw `KEYCHAIN_FAILED::get '${key}': locked`;
      return keychain.get(key) ?? null;
    },
    keychain_set: ({ key, value }) => {
      keychain.set(key, value);
      return null;
    },
    keychain_delete: ({ key }) => {
      keychain.delete(key);
      return null;
    },
  });
});
afterEach(removeShell);

async function started(settings?: Record<string, unknown>) {
  if (settings) shell.seed("settings.json", settings);
  const app = useAppStore();
  await app.init();
  await settle();
  return app;
}

describe("helpers", () => {
  it.each([
    ["", "live", undefined],
    [undefined, "live", undefined],
    [LIVE, "live", undefined],
    [STAGING, "staging", "Staging"],
    ["localhost:3000", "dev", "Dev"],
    [`https://${LIVE}`, "dev", "Dev"],
    [`${STAGING}:443`, "dev", "Dev"],
  ])("environment of %j is %s", (host, env, label) => {
    expect(environmentOf(host)).toBe(env);
    expect(environmentLabel(host)).toBe(label);
  });

  it.each([
    ["", "****"],
    ["12345678", "****"],
    ["123456789", "1234...6789"],
    ["abcdefghijklmnop", "abcd...mnop"],
  ])("masks %j as %j", (key, masked) => expect(maskApiKey(key)).toBe(masked));
});

describe("start-up", () => {
  it("sets up a fresh installation", async () => {
    const app = await started();
    expect([app.serverMode, app.devApiHost, app.cleanupThresholdDays, app.themePreference]).toEqual([
      "live",
      "",
      5,
      "system",
    ]);
    expect(shell.calls.find(([c]) => c === "configure_data_dir")![1]).toEqual({ path: "/home/u/Documents/TEZ Helper" });
    expect(app.localFileDir).toBe("/home/u/Documents/TEZ Helper");
    expect(shell.saved.get("settings.json")).toEqual({ localFileDir: "/home/u/Documents/TEZ Helper" });
    expect(app.tokensLoading).toBe(false);
    expect(app.tokenLoadFailed).toBe(false);
  });

  it("takes the host's data folder without configuring one, and writes back nothing it loaded", async () => {
    shell.on("get_data_dir", () => "/srv/tez");
    const app = await started({ localFileDir: "/old", serverMode: "staging", cleanupThresholdDays: 9, themePreference: "dark" });
    expect(shell.names()).not.toContain("configure_data_dir");
    expect(app.localFileDir).toBe("/srv/tez");
    expect(app.serverMode).toBe("staging");
    expect(app.apiHost).toBe(STAGING);
    expect(shell.saved.get("settings.json")).toEqual({
      localFileDir: "/srv/tez",
      serverMode: "staging",
      cleanupThresholdDays: 9,
      themePreference: "dark",
    });
    // No "Server mode changed" line for the loaded value.
    expect(shell.messages().some((m) => m.startsWith("Server mode changed"))).toBe(false);
  });

  it("configures the stored folder when the host has none", async () => {
    await started({ localFileDir: "/mnt/work/TEZ" });
    expect(shell.calls.find(([c]) => c === "configure_data_dir")![1]).toEqual({ path: "/mnt/work/TEZ" });
  });

  it("keeps the stored folder and warns when the host refuses it", async () => {
    shell.on("configure_data_dir", () => {
      throw "'/' is a filesystem root; choose a folder inside your user directory.";
    });
    const app = await started({ localFileDir: "/" });
    expect(app.localFileDir).toBe("/");
    expect(shell.messages(4)).toContain(
      "Failed to resolve data directory: '/' is a filesystem root; choose a folder inside your user directory.",
    );
  });

  it("does not try configure_data_dir when get_data_dir fails", async () => {
    shell.on("get_data_dir", () => {
      throw "Command get_data_dir not found";
    });
    await started();
    expect(shell.names()).not.toContain("configure_data_dir");
    expect(shell.messages(4)).toEqual(["Failed to resolve data directory: Command get_data_dir not found"]);
  });

  it("rejects when settings.json cannot be read", async () => {
    shell.on("plugin:store|load", () => {
      throw "settings.json: expected value at line 1 column 1";
    });
    await expect(useAppStore().init()).rejects.toBe("settings.json: expected value at line 1 column 1");
  });

  it.each([
    [{ customApiHost: "" }, ""],
    [{ customApiHost: "localhost:3000" }, "localhost:3000"],
    [{ customApiHost: "localhost:3000", devApiHost: "10.0.0.2" }, "10.0.0.2"],
    [{ customApiHost: null }, ""],
  ])("migrates the legacy dev host of %j", async (settings, dev) => {
    const app = await started(settings);
    expect(app.devApiHost).toBe(dev);
    const file = shell.saved.get("settings.json")!;
    expect(file).not.toHaveProperty("customApiHost");
    if (dev) expect(file.devApiHost).toBe(dev);
    else expect(file).not.toHaveProperty("devApiHost");
    expect(shell.messages(3)).toContain("Migrated customApiHost setting to devApiHost");
  });
});

describe("API keys", () => {
  it("loads one key per environment and shows the current one masked", async () => {
    keychain.set("tez-api-key:live", "live-key-0001");
    keychain.set("tez-api-key:dev", "dev-key");
    const app = await started();
    expect(app.authTokenFull).toBe("live-key-0001");
    expect(app.authTokenMasked).toBe("live...0001");
    expect(await app.tokenForHost("localhost:3000")).toBe("dev-key");
    expect(await app.tokenForHost(STAGING)).toBe("");
    app.setServerMode("staging");
    expect(app.hasAuthToken).toBe(false);
    expect(app.authTokenMasked).toBe("");
  });

  it("takes the keys read at the start with the key stores' status, reading each once", async () => {
    keychain.set("tez-api-key:live", "live-key-0001");
    askSecureStorageStatus();
    await settle();
    const app = await started();
    expect(app.authTokenFull).toBe("live-key-0001");
    expect(shell.names().filter((n) => n === "secure_storage_status")).toHaveLength(1);
    expect(shell.callsOf("keychain_get").map((a) => a.key).sort()).toEqual(
      ["tez-api-key", "tez-api-key:dev", "tez-api-key:live", "tez-api-key:staging"],
    );
  });

  it("removes a legacy key without copying it when the current key is set", async () => {
    keychain.set("tez-api-key", "legacy");
    keychain.set("tez-api-key:live", "current");
    await started();
    expect(keychain.has("tez-api-key")).toBe(false);
    expect(keychain.get("tez-api-key:live")).toBe("current");
  });

  it("copies a legacy key to the environment of the stored server mode", async () => {
    keychain.set("tez-api-key", "legacy-key-9");
    const app = await started({ serverMode: "staging" });
    expect(keychain.get("tez-api-key:staging")).toBe("legacy-key-9");
    expect(keychain.has("tez-api-key")).toBe(false);
    expect(app.authTokenFull).toBe("legacy-key-9");
    expect(shell.messages(3)).toContain("Migrated existing API key to the staging environment");
  });

  it("leaves the legacy key alone when any read failed", async () => {
    keychain.set("tez-api-key", "legacy");
    keychain.set("tez-api-key:live", "live-key");
    failGet.add("tez-api-key:dev");
    const app = await started();
    expect(keychain.get("tez-api-key")).toBe("legacy");
    expect(app.authTokenFull).toBe("live-key");
    expect(app.tokenLoadFailed).toBe(false);
    expect(shell.messages(4)).toContain(
      "1 stored API key record(s) could not be read: KEYCHAIN_FAILED::get 'tez-api-key:dev': locked",
    );
  });

  it("marks a failed load and chooses the backend again for the next key operation", async () => {
    let fail = true;
    shell.on("secure_storage_status", () => {
      if (fail) throw "Command secure_storage_status not found";
      return { keychainAvailable: true, vaultExists: false };
    });
    const app = await started();
    expect(app.tokenLoadFailed).toBe(true);
    expect(app.tokensLoading).toBe(false);
    expect(shell.messages(5)).toEqual(["Could not load stored API keys: Command secure_storage_status not found"]);
    fail = false;
    await app.setAuthToken("live", "  new-key  ");
    expect(keychain.get("tez-api-key:live")).toBe("new-key");
    expect(app.authTokenFull).toBe("new-key");
  });

  it("refuses a key of spaces at once", async () => {
    const app = await started();
    const before = shell.calls.length;
    await expect(app.setAuthToken("dev", "   ")).rejects.toThrow("Cannot save an empty API key");
    expect(shell.calls.length).toBe(before);
  });

  it("waits for the stored keys before a key operation made during start-up", async () => {
    let release!: () => void;
    shell.on("secure_storage_status", () => new Promise((r) => (release = () => r({ keychainAvailable: true, vaultExists: false }))));
    keychain.set("tez-api-key:live", "stored");
    const app = useAppStore();
    await app.init();
    expect(app.tokensLoading).toBe(true);
    const token = app.tokenForHost(LIVE);
    const saved = app.setAuthToken("live", "typed");
    release();
    expect(await token).toBe("stored");
    await saved;
    expect(app.authTokenFull).toBe("typed");
  });

  it("clears one key, or all of them in order", async () => {
    for (const k of ["tez-api-key:live", "tez-api-key:staging", "tez-api-key:dev"]) keychain.set(k, `${k}-value`);
    const app = await started();
    await app.clearAuthToken("live");
    expect(keychain.has("tez-api-key:live")).toBe(false);
    expect(app.authTokenFull).toBe("");
    await app.clearAllAuthTokens();
    expect(shell.calls.filter(([c]) => c === "keychain_delete").map(([, a]) => a.key)).toEqual([
      "tez-api-key:live",
      "tez-api-key:live",
      "tez-api-key:staging",
      "tez-api-key:dev",
      "tez-api-key",
    ]);
    expect(shell.messages(3)).toContain("All API keys cleared");
  });

  it("keeps the key table when a removal fails", async () => {
    keychain.set("tez-api-key:staging", "s-key");
    const app = await started({ serverMode: "staging" });
    shell.on("keychain_delete", ({ key }) => {
      if (key === "tez-api-key:staging") throw "KEYCHAIN_FAILED::delete 'tez-api-key:staging': denied";
      keychain.delete(key);
      return null;
    });
    await expect(app.clearAllAuthTokens()).rejects.toMatchObject({
      code: "KEYCHAIN_FAILED",
      userMessage: "delete 'tez-api-key:staging': denied",
    });
    expect(app.authTokenFull).toBe("s-key");
  });
});

describe("environments and settings", () => {
  it("follows serverMode at once and logs changes after start-up", async () => {
    const app = await started();
    app.setServerMode("dev");
    expect(app.apiHost).toBe("");
    app.setDevApiHost("localhost:3000");
    expect(app.apiHost).toBe("localhost:3000");
    app.setServerMode("staging");
    expect(app.apiHost).toBe(STAGING);
    await settle();
    expect(shell.messages(3)).toEqual(
      expect.arrayContaining(["Server mode changed to dev ()", `Server mode changed to staging (${STAGING})`]),
    );
  });

  it("writes several changes of one turn once, with the last value", async () => {
    const app = await started();
    const sets = () => shell.calls.filter(([c, a]) => c === "plugin:store|set" && a.key === "devApiHost").map(([, a]) => a.value);
    app.setDevApiHost("localhost:3");
    app.setDevApiHost("localhost:30");
    app.setDevApiHost("localhost:300");
    await settle();
    app.setDevApiHost("");
    await settle();
    expect(sets()).toEqual(["localhost:300", ""]);
    expect(shell.saved.get("settings.json")!.devApiHost).toBe("");
  });

  it("switches to a deep link's host", async () => {
    const app = await started({ serverMode: "dev", devApiHost: "localhost:3000" });
    const before = shell.logs.length;
    await app.updateHostFromDeepLink("localhost:3000");
    await app.updateHostFromDeepLink("");
    expect(shell.logs.length).toBe(before);

    await app.updateHostFromDeepLink(STAGING);
    expect(app.serverMode).toBe("staging");
    expect(app.devApiHost).toBe("localhost:3000");

    // Another Dev server than the saved one is asked about first (answered Yes here).
    shell.on("plugin:dialog|message", () => "Yes");
    await app.updateHostFromDeepLink("192.168.0.7:8080");
    expect([app.serverMode, app.devApiHost]).toEqual(["dev", "192.168.0.7:8080"]);
    await app.updateHostFromDeepLink(LIVE);
    expect(app.serverMode).toBe("live");
    await settle();
    expect(shell.saved.get("settings.json")).toMatchObject({ serverMode: "live", devApiHost: "192.168.0.7:8080" });
    expect(shell.messages(3)).toContain(`API host updated from deep link: ${STAGING}`);
  });

  it.each([
    ["none is saved", { serverMode: "live" }, "localhost:3000", "http://localhost:3000"],
    ["another is saved", { serverMode: "dev", devApiHost: "localhost:3000" }, "localhost:4000", "http://localhost:4000"],
    ["another is saved while on live", { serverMode: "live", devApiHost: "localhost:3000" }, "10.0.0.1", "http://10.0.0.1"],
    ["a service host", { serverMode: "live" }, "other.example.test", "https://other.example.test"],
    ["a host with its scheme", { serverMode: "live" }, "https://10.0.0.1:8443", "https://10.0.0.1:8443"],
  ])("asks before a link's Dev server becomes the Dev server when %s; No changes nothing", async (_, settings, host, asked) => {
    const app = await started(settings);
    const before = { serverMode: app.serverMode, devApiHost: app.devApiHost };
    const saves = shell.saves;
    shell.on("plugin:dialog|message", () => "No");
    expect(await app.updateHostFromDeepLink(host)).toBe(false);
    await settle();
    expect(shell.callsOf("plugin:dialog|message")).toEqual([
      { message: `Switch the Dev server to ${asked}?`, title: "Switch Dev server", kind: "warning", buttons: "YesNo" },
    ]);
    expect({ serverMode: app.serverMode, devApiHost: app.devApiHost }).toEqual(before);
    expect(shell.saves).toBe(saves);

    shell.on("plugin:dialog|message", () => "Yes");
    expect(await app.updateHostFromDeepLink(host)).toBe(true);
    await settle();
    expect([app.serverMode, app.devApiHost]).toEqual(["dev", host]);
    expect(shell.saved.get("settings.json")).toMatchObject({ serverMode: "dev", devApiHost: host });
  });

  it("asks nothing for the saved Dev server, the fixed hosts, or a host already in force", async () => {
    const app = await started({ serverMode: "live", devApiHost: "localhost:3000" });
    for (const host of ["localhost:3000", STAGING, LIVE, LIVE]) expect(await app.updateHostFromDeepLink(host)).toBe(true);
    expect(shell.callsOf("plugin:dialog|message")).toEqual([]);
    expect(app.serverMode).toBe("live");
  });

  it("asks once for links of one new Dev server that arrive together", async () => {
    const app = await started();
    let answer!: (v: string) => void;
    shell.on("plugin:dialog|message", () => new Promise((r) => (answer = r)));
    const both = [app.updateHostFromDeepLink("localhost:3000"), app.updateHostFromDeepLink("localhost:3000")];
    await vi.waitFor(() => expect(shell.callsOf("plugin:dialog|message")).toHaveLength(1));
    answer("No");
    expect(await Promise.all(both)).toEqual([false, false]);
    expect(app.devApiHost).toBe("");
  });

  it.each([
    [true, { vaultMigratedToKeychain: true }],
    [false, {}],
    [undefined, {}],
  ])("resets every key of the file, the log's too; a migration flag of %s is kept only when true", async (flag, kept) => {
    shell.on("get_data_dir", () => "/srv/tez");
    const app = await started({
      serverMode: "dev",
      devApiHost: "localhost:3000",
      cleanupThresholdDays: 12,
      themePreference: "dark",
      localFileDir: "/srv/tez",
      logLevel: "debug",
      logPanelSize: 40,
      ...(flag === undefined ? {} : { vaultMigratedToKeychain: flag }),
    });
    await app.resetSettings();
    await settle();
    // Values that differed from their defaults are written again.
    // A vault already copied to the keychain stays marked, so that a vault whose
    // files could not be removed never brings the removed keys back.
    expect(shell.saved.get("settings.json")).toEqual({
      ...kept,
      serverMode: "live",
      devApiHost: "",
      cleanupThresholdDays: 5,
      themePreference: "system",
    });
    expect(app.cleanupThresholdDays).toBe(5);
    expect(app.localFileDir).toBe("/srv/tez");
    expect(shell.messages(3)).toContain("Settings reset to defaults");
  });

  it.each(["evil.test", "https://evil.test", "api.example.test:8443", "localhost/x"])(
    "a deep link's host that the API client refuses (%s) changes and stores nothing",
    async (host) => {
      const app = await started({ serverMode: "live" });
      const saves = shell.saves;
      await app.updateHostFromDeepLink(host);
      await settle();
      expect([app.serverMode, app.devApiHost]).toEqual(["live", ""]);
      expect(shell.saves).toBe(saves);
      expect(shell.messages(4)).toEqual([`API host from deep link refused: Host not allowed: ${host.replace(/^https:\/\//, "")}`]);
    },
  );

  it.each([
    ["localhost:", "Host not allowed: localhost:"],
    ["localhost:99999", "Host not allowed: localhost:99999"],
    ["10.0.0.256", "Host not allowed: 10.0.0.256"],
    ["..korvash.example.test", "Host not allowed: ..korvash.example.test"],
    ["evil.test", "Host not allowed: evil.test"],
    ["http://acme.example.test", "Plain HTTP is allowed only to a local or private-network host: acme.example.test"],
  ])("a Dev host typed as %j is refused as a link's is, and never saved", async (host, refusal) => {
    const app = await started({ serverMode: "dev", devApiHost: "localhost:3000" });
    const saves = shell.saves;
    expect(app.setDevApiHost(host)).toBe(refusal);
    await settle();
    expect(app.devApiHost).toBe("localhost:3000");
    expect(app.apiHost).toBe("localhost:3000");
    expect(shell.saves).toBe(saves);
    // A host the client takes, and the emptied field, are saved.
    for (const taken of ["localhost:3001", ""]) {
      expect(app.setDevApiHost(taken)).toBeUndefined();
      await settle();
      expect(shell.saved.get("settings.json")!.devApiHost).toBe(taken);
    }
  });

  it("logs the dev host when editing ends", async () => {
    const app = await started();
    app.setDevApiHost("10.1.2.3:4000");
    await app.commitDevApiHost();
    expect(shell.messages(3)).toContain("Dev API host set to 10.1.2.3:4000");
  });
});

describe("data folder changes and check-outs", () => {
  const later = () => {
    let resolve!: (v: string | null) => void;
    const p = new Promise<string | null>((r) => (resolve = r));
    return { p, resolve };
  };

  it("a change waits for the running check-outs; one that comes while the picker is open waits for the new folder", async () => {
    const app = await started();
    const order: string[] = [];
    let endFirst!: () => void;
    const first = app.holdDataDir(async () => {
      order.push(`first in ${app.localFileDir}`);
      await new Promise<void>((r) => (endFirst = r));
      order.push("first done");
    });
    const picked = later();
    const change = app.changeDataDir(async () => {
      order.push("picker open");
      return picked.p;
    });
    await settle();
    expect(order).toEqual(["first in /home/u/Documents/TEZ Helper"]);
    endFirst();
    await first;
    await settle();
    expect(order).toEqual(["first in /home/u/Documents/TEZ Helper", "first done", "picker open"]);
    const second = app.holdDataDir(async () => void order.push(`second in ${app.localFileDir}`));
    await settle();
    expect(order).toHaveLength(3);
    picked.resolve("/new/place");
    expect(await change).toBe("/new/place");
    await second;
    expect(order.at(-1)).toBe("second in /new/place");
    await settle();
    expect(shell.saved.get("settings.json")).toMatchObject({ localFileDir: "/new/place" });
  });

  it("a cancelled or failed choice keeps the folder and lets the waiting check-outs go", async () => {
    const app = await started();
    const before = app.localFileDir;
    expect(await app.changeDataDir(async () => null)).toBeNull();
    const picked = later();
    const failing = app.changeDataDir(async () => {
      await picked.p;
      throw new Error("refused");
    });
    const waiting = app.holdDataDir(async () => app.localFileDir);
    picked.resolve(null);
    await expect(failing).rejects.toThrow("refused");
    expect(await waiting).toBe(before);
    expect(app.localFileDir).toBe(before);
  });
});

describe("theme", () => {
  it("sets the global theme's name on every change of the preference", async () => {
    const changed: string[] = [];
    const pinia = createPinia();
    createApp({})
      .provide(Symbol.for("vuetify:theme"), { change: async (n: string) => void changed.push(n) })
      .use(pinia);
    setActivePinia(pinia);
    const app = await started({ themePreference: "dark" });
    app.setThemePreference("light");
    await settle();
    app.setThemePreference("system");
    await settle();
    expect(changed).toEqual(["dark", "light", "system"]);
  });
});
