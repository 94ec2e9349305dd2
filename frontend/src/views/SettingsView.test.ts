// @vitest-environment jsdom
import "../testing/dom";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createPinia, setActivePinia } from "pinia";
import { nextTick } from "vue";
import {
  installFakeShell,
  logLines,
  useFakeAppStore,
  useFakeFilesStore,
  useFakeLogStore,
  useFakeNotificationsStore,
} from "../testing/fakes";
import { flush, mountPage } from "../testing/mount";
import SettingsView from "./SettingsView.vue";

vi.mock("../stores/files", async () => ({ useFilesStore: (await import("../testing/fakes")).useFakeFilesStore }));
vi.mock("../stores/app", async () => ({ useAppStore: (await import("../testing/fakes")).useFakeAppStore }));
vi.mock("../stores/log", async () => ({ useLogStore: (await import("../testing/fakes")).useFakeLogStore }));
vi.mock("../notifications/store", async () => ({
  useNotificationsStore: (await import("../testing/fakes")).useFakeNotificationsStore,
}));
const confirm = vi.hoisted(() => ({
  confirmClearLocalFiles: vi.fn(async () => true),
  confirmResetApp: vi.fn(async () => true),
}));
vi.mock("../notifications", () => confirm);
const api = vi.hoisted(() => ({ pingServer: vi.fn(async (_h: string, _k: string) => "ok" as string) }));
vi.mock("../api", async (importOriginal) => ({ ...(await importOriginal<typeof import("../api")>()), ...api }));
vi.mock("../api/config", () => ({
  serviceDomain: "example.test",
  liveApiHost: "api.example.test",
  stagingApiHost: "api-staging.example.test",
}));

const tid = (id: string) => `[data-testid="${id}"]`;
const q = (id: string) => document.querySelector<HTMLElement>(tid(id));
const text = (el: Element | null) => el?.textContent?.replace(/\s+/g, " ").trim();
const tooltipOf = (el: Element) => document.getElementById(el.getAttribute("aria-describedby") ?? "")?.textContent?.trim();

let shell: ReturnType<typeof installFakeShell>;

async function show(opts: { key?: string; fileCount?: number; path?: string; setup?: () => void } = {}) {
  const pinia = createPinia();
  setActivePinia(pinia);
  const app = useFakeAppStore();
  app.keys.live = opts.key ?? "";
  useFakeFilesStore().fileCount = opts.fileCount ?? 0;
  opts.setup?.();
  const m = await mountPage(SettingsView, { pinia, path: opts.path });
  await nextTick();
  return { ...m, app, files: useFakeFilesStore(), notices: useFakeNotificationsStore(), log: useFakeLogStore() };
}

async function input(id: string, value: string) {
  const el = q(id)!.querySelector("input")!;
  el.value = value;
  el.dispatchEvent(new Event("input"));
  await nextTick();
  return el;
}

beforeEach(() => {
  document.body.innerHTML = "";
  shell = installFakeShell();
  confirm.confirmClearLocalFiles.mockReset().mockResolvedValue(true);
  confirm.confirmResetApp.mockReset().mockResolvedValue(true);
  api.pingServer.mockReset().mockResolvedValue("ok");
});
afterEach(() => {
  document.body.innerHTML = "";
});

describe("Settings: data folder", () => {
  it("with files checked out the field says why, a click warns, and the picker does not open", async () => {
    const { notices } = await show({ fileCount: 2 });
    const reason = "Send back or discard your checked-out files before changing the data folder.";
    expect(text(q("data-dir"))).toContain(reason);
    q("data-dir")!.querySelector("input")!.click();
    await flush();
    expect(notices.spies.warning).toHaveBeenCalledWith(reason);
    expect(shell.calls("choose_data_dir")).toHaveLength(0);
  });

  it("the icon's click chooses once; a folder is taken, a cancelled picker changes nothing", async () => {
    shell.handlers["choose_data_dir"] = () => "/new/place";
    const { app } = await show();
    q("data-dir-icon")!.click();
    await flush();
    expect(shell.calls("choose_data_dir")).toHaveLength(1);
    expect(app.localFileDir).toBe("/new/place");
    shell.handlers["choose_data_dir"] = () => null;
    q("data-dir-icon")!.click();
    await flush();
    expect(app.localFileDir).toBe("/new/place");
  });

  it("goes through the store's folder change, and does not open the picker when a check-out it waited for added a file", async () => {
    const { app, files, notices } = await show();
    const choose = app.spies.changeDataDir.getMockImplementation()!;
    app.spies.changeDataDir.mockImplementationOnce(async (c) => {
      files.fileCount = 1;
      return choose(c);
    });
    q("data-dir-icon")!.click();
    await flush();
    expect(app.spies.changeDataDir).toHaveBeenCalledTimes(1);
    expect(shell.calls("choose_data_dir")).toHaveLength(0);
    expect(notices.spies.warning).toHaveBeenCalledWith(
      "Send back or discard your checked-out files before changing the data folder.",
    );
  });

  // The keyboard's way to the field and its icon, as a click's.
  const key = (el: Element, k: string, repeat = false) =>
    el.dispatchEvent(new KeyboardEvent("keydown", { key: k, bubbles: true, cancelable: true, repeat }));
  const targets = {
    field: () => q("data-dir")!.querySelector("input")!,
    icon: () => q("data-dir-icon")!,
  };
  it.each([
    ["field", "Enter"],
    ["field", " "],
    ["icon", "Enter"],
    ["icon", " "],
  ] as const)("the %s takes %j: it chooses once, a held key asks no more, and with files out it warns", async (target, k) => {
    shell.handlers["choose_data_dir"] = () => "/by/keyboard";
    const first = await show();
    key(targets[target](), k);
    key(targets[target](), k, true);
    await flush();
    expect(shell.calls("choose_data_dir")).toHaveLength(1);
    expect(first.app.localFileDir).toBe("/by/keyboard");
    first.wrapper.unmount();

    const blocked = await show({ fileCount: 1 });
    key(targets[target](), k);
    await flush();
    expect(blocked.notices.spies.warning).toHaveBeenCalledWith(
      "Send back or discard your checked-out files before changing the data folder.",
    );
    expect(shell.calls("choose_data_dir")).toHaveLength(1);
  });

  it("a refused folder is only logged", async () => {
    shell.handlers["choose_data_dir"] = () => Promise.reject("Refusing a protected folder: /etc");
    const { app, notices } = await show();
    const before = app.localFileDir;
    q("data-dir-icon")!.click();
    await flush();
    expect(app.localFileDir).toBe(before);
    expect(logLines(shell.invoke)).toContain("5:Failed to choose data folder: Refusing a protected folder: /etc");
    expect(notices.spies.warning).not.toHaveBeenCalled();
    expect(notices.spies.error).not.toHaveBeenCalled();
  });
});

describe("Settings: connection", () => {
  it("with no key: Not set, a raised primary Find button, Add API Key, and a disabled Test Connection", async () => {
    await show();
    expect(text(q("key-not-set"))).toBe("Not set");
    expect(q("find-api-key")!.className).toContain("v-btn--variant-elevated");
    expect(q("find-api-key")!.className).toContain("bg-primary");
    expect(q("key-add")).not.toBeNull();
    expect(q("test-connection")!.hasAttribute("disabled")).toBe(true);
  });

  it("while the keys are read: a one-line placeholder 280 px wide, and neither Not set nor a key's buttons", async () => {
    await show({ setup: () => (useFakeAppStore().tokensLoading = true) });
    const loading = q("key-loading")!;
    expect(loading.className).toContain("v-skeleton-loader");
    expect(loading.style.width).toBe("280px");
    for (const id of ["key-not-set", "key-add", "key-display"]) expect(q(id)).toBeNull();
  });

  it("when reading the keys failed it shows that instead of Not set", async () => {
    const { wrapper } = await show({ setup: () => (useFakeAppStore().tokenLoadFailed = true) });
    expect(q("key-not-set")).toBeNull();
    expect(text(q("key-load-failed"))).toBe("Couldn't read saved keys");
    expect(tooltipOf(q("key-load-failed")!)).toBe("Restart the app, or re-enter your key below");
    expect(wrapper.exists()).toBe(true);
  });

  it.each([
    [null, undefined],
    ["keychain-unavailable", "Keys are kept in the legacy vault for this run: no system keyring (Secret Service) is available."],
    ["migration-failed", "Keys are kept in the legacy vault for this run: they could not be moved to the system keyring."],
  ] as const)("a run whose keys are in the legacy vault says so and why (%s)", async (reason, line) => {
    await show({ key: "abcd1234efgh", setup: () => (useFakeAppStore().keysInLegacyVault = reason) });
    expect(text(q("key-vault-note"))).toBe(line);
    expect(text(q("key-masked"))).toBe("abcd...efgh");
  });

  it("a set key shows masked with Change and Delete, and the Find button plain", async () => {
    await show({ key: "abcd1234efgh" });
    expect(text(q("key-masked"))).toBe("abcd...efgh");
    expect(q("find-api-key")!.className).toContain("v-btn--variant-text");
    expect(q("key-change")).not.toBeNull();
    expect(q("key-delete")).not.toBeNull();
  });

  it("switching to dev shows the address field, closes the editor, drops the typed key and the test result", async () => {
    const { app } = await show({ key: "abcd1234efgh" });
    q("test-connection")!.click();
    await flush();
    expect(text(q("test-result"))).toBe("Connection successful!");
    q("key-change")!.click();
    await nextTick();
    await input("key-input", "  typed  ");
    expect(q("dev-host")).toBeNull();
    q("env-dev")!.click();
    await nextTick();
    expect(app.serverMode).toBe("dev");
    expect(q("dev-host")).not.toBeNull();
    expect(q("key-editor")).toBeNull();
    expect(q("test-result")).toBeNull();
    app.keys.dev = "k";
    await nextTick();
    q("key-change")!.click();
    await nextTick();
    expect(q("key-input")!.querySelector("input")!.value).toBe("");
  });

  it("save trims the key; a failure logs, shows the notice and keeps the editor open", async () => {
    const { app, notices } = await show();
    q("key-add")!.click();
    await nextTick();
    await input("key-input", "  new-key  ");
    q("key-save")!.click();
    await flush();
    expect(app.spies.setAuthToken).toHaveBeenCalledWith("live", "new-key");
    expect(q("key-editor")).toBeNull();

    app.spies.setAuthToken.mockRejectedValueOnce(new Error("KEYCHAIN_FAILED::locked"));
    q("key-add")!.click();
    await nextTick();
    await input("key-input", "again");
    q("key-save")!.click();
    await flush();
    expect(logLines(shell.invoke)).toContain("5:Failed to save API key: KEYCHAIN_FAILED::locked");
    expect(notices.spies.error).toHaveBeenCalledWith("Failed to save the API key");
    expect(q("key-input")!.querySelector("input")!.value).toBe("again");
  });

  it("Escape closes the key editor from its field or its buttons, dropping the typed key, but not while saving", async () => {
    const { app } = await show();
    const escape = (el: Element) =>
      el.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true, cancelable: true }));
    for (const from of ["key-input", "key-save", "key-cancel"]) {
      q("key-add")!.click();
      await nextTick();
      await input("key-input", "typed");
      escape(from === "key-input" ? q(from)!.querySelector("input")! : q(from)!);
      await nextTick();
      expect(q("key-editor"), from).toBeNull();
    }
    q("key-add")!.click();
    await nextTick();
    expect(q("key-input")!.querySelector("input")!.value).toBe("");

    let release!: () => void;
    app.spies.setAuthToken.mockImplementationOnce(() => new Promise<void>((r) => (release = r)));
    await input("key-input", "slow-key");
    q("key-save")!.click();
    await nextTick();
    escape(q("key-input")!.querySelector("input")!);
    await nextTick();
    expect(q("key-editor")).not.toBeNull();
    release();
    await flush();
    expect(q("key-editor")).toBeNull();
    expect(app.spies.setAuthToken).toHaveBeenCalledWith("live", "slow-key");
  });

  it.each([
    ["auth", "Authentication failed — check your API key."],
    ["unreachable", "Server unreachable — check the TEZ server address."],
  ])("a %s test result reads its text", async (result, message) => {
    api.pingServer.mockResolvedValueOnce(result);
    await show({ key: "abcd1234efgh" });
    q("test-connection")!.click();
    await flush();
    expect(api.pingServer).toHaveBeenCalledWith("api.example.test", "abcd1234efgh");
    expect(text(q("test-result"))).toBe(message);
  });

  it("a ping that throws after all counts as unreachable and is logged", async () => {
    api.pingServer.mockRejectedValueOnce(new Error("bridge gone"));
    await show({ key: "abcd1234efgh" });
    q("test-connection")!.click();
    await flush();
    expect(text(q("test-result"))).toBe("Server unreachable — check the TEZ server address.");
    expect(logLines(shell.invoke)).toContain("5:Test connection failed: bridge gone");
  });

  it("the Find button opens the key page over HTTPS on the current host", async () => {
    await show();
    q("find-api-key")!.click();
    await flush();
    expect(shell.calls("plugin:opener|open_url")).toEqual([
      { url: "https://api.example.test/settings/my-settings?action=copyApiKey" },
    ]);
  });

  it("the Find button opens nothing on a host the API client refuses, and says why", async () => {
    const { app, notices } = await show();
    app.serverMode = "dev";
    app.devApiHost = "evil.test";
    await nextTick();
    q("find-api-key")!.click();
    await flush();
    expect(shell.calls("plugin:opener|open_url")).toEqual([]);
    expect(notices.spies.warning).toHaveBeenCalledWith("Host not allowed: evil.test");
  });

  it.each([
    ["localhost:99999", "Host not allowed: localhost:99999"],
    ["10.999.0.1", "Host not allowed: 10.999.0.1"],
    ["..korvash.example.test", "Host not allowed: ..korvash.example.test"],
    ["http://acme.example.test", "Plain HTTP is allowed only to a local or private-network host: acme.example.test"],
  ])("a Dev host typed as %j shows a link's refusal, is not saved, and Test connection says so", async (typed, refusal) => {
    const { app } = await show({ setup: () => useFakeAppStore().keys.dev = "k" });
    q("env-dev")!.click();
    await nextTick();
    await input("dev-host", "localhost:3000");
    expect(app.devApiHost).toBe("localhost:3000");
    expect(q("dev-host")!.classList.contains("v-input--error")).toBe(false);

    const field = await input("dev-host", typed);
    await flush();
    expect(field.value).toBe(typed);
    expect(text(q("dev-host"))).toContain(refusal);
    expect(q("dev-host")!.classList.contains("v-input--error")).toBe(true);
    expect(app.devApiHost).toBe("localhost:3000");
    q("test-connection")!.click();
    await flush();
    expect(text(q("test-result"))).toBe(refusal);
    expect(api.pingServer).not.toHaveBeenCalled();

    await input("dev-host", "localhost:3001");
    await flush();
    expect(app.devApiHost).toBe("localhost:3001");
    expect(q("dev-host")!.classList.contains("v-input--error")).toBe(false);
    q("test-connection")!.click();
    await flush();
    expect(api.pingServer).toHaveBeenCalledWith("localhost:3001", "k");
  });

  it("a Dev host saved before it was checked shows its refusal, and Test connection sends nothing", async () => {
    const { app } = await show({
      setup: () => {
        const a = useFakeAppStore();
        a.keys.dev = "k";
        a.serverMode = "dev";
        a.devApiHost = "localhost:99999";
      },
    });
    expect(text(q("dev-host"))).toContain("Host not allowed: localhost:99999");
    q("test-connection")!.click();
    await flush();
    expect(text(q("test-result"))).toBe("Host not allowed: localhost:99999");
    expect(api.pingServer).not.toHaveBeenCalled();
    // A link's host replaces it, and the refusal goes.
    app.devApiHost = "localhost:3000";
    await flush();
    expect(q("dev-host")!.querySelector("input")!.value).toBe("localhost:3000");
    expect(q("dev-host")!.classList.contains("v-input--error")).toBe(false);
  });

  it("arriving with highlight=api-key pulses the key block and drops the query", async () => {
    const { router } = await show({ path: "/settings?highlight=api-key" });
    await flush();
    expect(q("api-key-block")!.classList.contains("highlight")).toBe(true);
    expect(router.currentRoute.value.fullPath).toBe("/settings");
    expect(q("api-key-block")!.classList.contains("highlight")).toBe(true);
  });
});

describe("Settings: clean-up threshold and sync", () => {
  it("takes whole numbers from 1 to 30 only; an emptied field leaves no value", async () => {
    const { app } = await show();
    await input("cleanup-days", "12");
    expect(app.cleanupThresholdDays).toBe(12);
    await input("cleanup-days", "45");
    expect(app.cleanupThresholdDays).toBe(12);
    await input("cleanup-days", "");
    expect(app.cleanupThresholdDays).toBeNull();
  });

  it("an out-of-range value becomes the nearest limit on blur", async () => {
    const { app } = await show();
    const el = await input("cleanup-days", "45");
    el.dispatchEvent(new Event("blur"));
    await flush();
    expect(app.cleanupThresholdDays).toBe(30);
  });

  it("the down button is disabled at 1 and the up button at 30", async () => {
    const { app } = await show();
    const disabled = () =>
      ["increment", "decrement"].map((b) => q("cleanup-days")!.querySelector(tid(b))!.hasAttribute("disabled"));
    app.cleanupThresholdDays = 1;
    await nextTick();
    expect(disabled()).toEqual([false, true]);
    app.cleanupThresholdDays = 30;
    await nextTick();
    expect(disabled()).toEqual([true, false]);
  });

  it.each([
    [0, "Everything in sync"],
    [2, "Removed 2 stale file(s)"],
  ])("sync removing %d records says %s", async (n, message) => {
    const { files, notices } = await show();
    files.spies.reconcileStoreWithDisk.mockResolvedValueOnce(n);
    q("sync")!.click();
    await flush();
    expect(notices.spies.success).toHaveBeenCalledWith(message);
  });
});

describe("Settings: danger zone", () => {
  it("declining either confirmation changes nothing", async () => {
    confirm.confirmClearLocalFiles.mockResolvedValue(false);
    confirm.confirmResetApp.mockResolvedValue(false);
    const { files, app } = await show();
    q("clear-files")!.click();
    q("reset-all")!.click();
    await flush();
    expect(files.spies.clearAllLocalFiles).not.toHaveBeenCalled();
    expect(app.spies.resetSettings).not.toHaveBeenCalled();
    expect(shell.calls("plugin:process|restart")).toHaveLength(0);
  });

  it("while clearing runs the reset button is disabled, and back after", async () => {
    const { files, notices } = await show();
    let release!: (left: string[]) => void;
    files.spies.clearAllLocalFiles.mockImplementationOnce(() => new Promise<string[]>((r) => (release = r)));
    q("clear-files")!.click();
    await flush();
    expect(q("reset-all")!.hasAttribute("disabled")).toBe(true);
    release([]);
    await flush();
    expect(q("reset-all")!.hasAttribute("disabled")).toBe(false);
    expect(notices.spies.success).toHaveBeenCalledWith("Checked-out files and downloads cleared");
  });

  it("shows no success for a clearing that left folders (the store warns of them)", async () => {
    const { files, notices } = await show();
    files.spies.clearAllLocalFiles.mockImplementationOnce(async () => ["Valuations"]);
    q("clear-files")!.click();
    await flush();
    expect(files.spies.clearAllLocalFiles).toHaveBeenCalled();
    expect(notices.spies.success).not.toHaveBeenCalled();
  });

  it("reset runs its steps in order and ends in the restart, staying in progress", async () => {
    const { files, app } = await show();
    const order: string[] = [];
    files.spies.clearAllLocalFiles.mockImplementationOnce(async () => (order.push("files"), []));
    app.spies.clearAllAuthTokens.mockImplementationOnce(async () => void order.push("keys"));
    app.spies.resetSettings.mockImplementationOnce(async () => void order.push("settings"));
    shell.handlers["plugin:process|restart"] = () => void order.push("restart");
    q("reset-all")!.click();
    await flush();
    expect(order).toEqual(["files", "keys", "settings", "restart"]);
    expect(q("clear-files")!.hasAttribute("disabled")).toBe(true);
  });

  it("reset stops before the keys and settings when clearing kept files, says which and why, and asks with the unsent count", async () => {
    const { files, app, notices } = await show();
    files.spies.countUnsentChanges.mockResolvedValueOnce(1);
    files.spies.clearAllLocalFiles.mockImplementationOnce(async () => ["open.docx"]);
    q("reset-all")!.click();
    await flush();
    expect(confirm.confirmResetApp).toHaveBeenCalledWith(1);
    // The view tells of the kept files itself: the store's own clearing notice would say "clear again".
    expect(files.spies.clearAllLocalFiles).toHaveBeenCalledWith({ reportKept: false, seen: expect.any(Map) });
    expect(app.spies.clearAllAuthTokens).not.toHaveBeenCalled();
    expect(app.spies.resetSettings).not.toHaveBeenCalled();
    expect(shell.calls("plugin:process|restart")).toHaveLength(0);
    const text =
      'Reset stopped: 1 file(s) were kept ("open.docx"): they are open in an editor, busy with another action or could not be deleted. Your settings and API keys were not cleared. Close them, then reset again.';
    expect(notices.spies.warning).toHaveBeenCalledWith(text);
    expect(logLines(shell.invoke)).toContain(`4:${text}`);
    expect(q("clear-files")!.hasAttribute("disabled")).toBe(false);
    expect(q("reset-all")!.querySelector(".v-btn__loader")).toBeNull();
  });

  it("a failing reset step skips the rest, logs and shows the notice", async () => {
    const { app, notices } = await show();
    app.spies.clearAllAuthTokens.mockRejectedValueOnce(new Error("KEYCHAIN_FAILED::nope"));
    q("reset-all")!.click();
    await flush();
    expect(app.spies.resetSettings).not.toHaveBeenCalled();
    expect(shell.calls("plugin:process|restart")).toHaveLength(0);
    expect(logLines(shell.invoke)).toContain("5:Failed to reset app: KEYCHAIN_FAILED::nope");
    expect(notices.spies.error).toHaveBeenCalledWith("Failed to reset the app");
    expect(q("clear-files")!.hasAttribute("disabled")).toBe(false);
  });
});

describe("Settings: failing actions", () => {
  it.each([
    ["key-delete", "clearAuthToken", "Failed to remove API key", "Failed to remove the API key"],
    ["sync", "reconcileStoreWithDisk", "Filesystem sync failed", undefined],
    ["clear-files", "clearAllLocalFiles", "Failed to clear local files", "Failed to clear local files"],
  ] as const)("%s: logs the failure, shows its notice if it has one, and ends its progress", async (button, spy, line, notice) => {
    const { app, files, notices } = await show({ key: "abcd1234efgh" });
    const spies: Record<string, { mockRejectedValueOnce(e: unknown): unknown }> = { ...app.spies, ...files.spies };
    spies[spy].mockRejectedValueOnce(new Error("broke"));
    q(button)!.click();
    await flush();
    await flush();
    expect(logLines(shell.invoke)).toContain(`5:${line}: broke`);
    if (notice) expect(notices.spies.error).toHaveBeenCalledWith(notice);
    else expect(notices.spies.error).not.toHaveBeenCalled();
    expect(notices.spies.success).not.toHaveBeenCalled();
    expect(q(button)!.querySelector(".v-btn__loader")).toBeNull();
  });
});

describe("Settings: preferences", () => {
  it("theme and log level toggles set their values", async () => {
    const { app, log } = await show();
    [...q("theme-toggle")!.querySelectorAll("button")].find((b) => text(b) === "Dark")!.click();
    [...q("level-toggle")!.querySelectorAll("button")].find((b) => text(b) === "Debug")!.click();
    await nextTick();
    expect(app.themePreference).toBe("dark");
    expect(log.spies.setMinLevel).toHaveBeenCalledWith("debug");
  });

  it("Open logs opens the application's log folder", async () => {
    shell.handlers["plugin:path|resolve_directory"] = () => "/home/u/.local/share/com.korvash.tez-helper/logs";
    await show();
    q("open-logs")!.click();
    await flush();
    expect(shell.calls("plugin:path|resolve_directory")).toEqual([{ directory: "AppLog" }]);
    expect(shell.calls("plugin:opener|open_path")).toEqual([{ path: "/home/u/.local/share/com.korvash.tez-helper/logs" }]);
  });
});
