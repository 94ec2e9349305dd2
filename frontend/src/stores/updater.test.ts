// @vitest-environment jsdom
import { beforeEach, describe, expect, it, vi } from "vitest";
import { createPinia, setActivePinia } from "pinia";
import { installFakeShell, logLines, useFakeFilesStore, useFakeNotificationsStore } from "../testing/fakes";
import { resetPendingUpdate, useUpdaterStore } from "./updater";

vi.mock("./files", async () => ({ useFilesStore: (await import("../testing/fakes")).useFakeFilesStore }));
vi.mock("../notifications/store", async () => ({
  useNotificationsStore: (await import("../testing/fakes")).useFakeNotificationsStore,
}));

const offer = { rid: 3, currentVersion: "2.0.4", version: "2.1.0", date: null, body: null, rawJson: {} };

function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

let shell: ReturnType<typeof installFakeShell>;
beforeEach(() => {
  setActivePinia(createPinia());
  resetPendingUpdate();
  shell = installFakeShell();
});

describe("checkForUpdate", () => {
  it("a silent check that finds nothing logs nothing; a reported one says up to date", async () => {
    const u = useUpdaterStore();
    await u.checkForUpdate({ silent: true });
    expect(logLines(shell.invoke)).toEqual([]);
    expect(u.lastCheckResult).toBe("up-to-date");
    await u.checkForUpdate();
    expect(logLines(shell.invoke)).toEqual(["3:Helper is up to date"]);
  });

  it("an offer is kept through a failing check and removed by one that finds nothing", async () => {
    const u = useUpdaterStore();
    shell.handlers["plugin:updater|check"] = () => offer;
    await u.checkForUpdate({ silent: true });
    expect(u.updateAvailable).toBe(true);
    expect(u.availableVersion).toBe("2.1.0");
    expect(logLines(shell.invoke)).toContain("3:Update available: 2.0.4 → 2.1.0");

    shell.handlers["plugin:updater|check"] = () => Promise.reject("manifest: HTTP 500");
    await u.checkForUpdate({ silent: true });
    expect(u.lastCheckResult).toBe("error");
    expect(u.updateAvailable).toBe(true);
    expect(u.availableVersion).toBe("2.1.0");
    expect(u.checking).toBe(false);
    expect(logLines(shell.invoke)).toContain("4:Update check failed: manifest: HTTP 500");

    shell.handlers["plugin:updater|check"] = () => null;
    await u.checkForUpdate({ silent: true });
    expect(u.updateAvailable).toBe(false);
    expect(u.availableVersion).toBeNull();
    expect(u.lastCheckResult).toBe("up-to-date");
  });

  it("a second check while one runs returns at once without calling the plugin", async () => {
    const u = useUpdaterStore();
    const d = deferred<null>();
    shell.handlers["plugin:updater|check"] = () => d.promise;
    const first = u.checkForUpdate({ silent: true });
    expect(u.checking).toBe(true);
    await u.checkForUpdate();
    expect(shell.calls("plugin:updater|check")).toHaveLength(1);
    expect(u.lastCheckResult).toBe("idle");
    d.resolve(null);
    await first;
    expect(u.checking).toBe(false);
  });
});

describe("installUpdate", () => {
  async function offered() {
    const u = useUpdaterStore();
    shell.handlers["plugin:updater|check"] = () => offer;
    await u.checkForUpdate({ silent: true });
    return u;
  }

  it("does nothing without an offer", async () => {
    const u = useUpdaterStore();
    await u.installUpdate();
    expect(shell.calls("plugin:updater|download_and_install")).toHaveLength(0);
  });

  it("with files checked out warns and calls no plugin command", async () => {
    const u = await offered();
    useFakeFilesStore().fileCount = 1;
    await u.installUpdate();
    expect(useFakeNotificationsStore().spies.warning).toHaveBeenCalledWith(
      "Send back or discard your checked-out files before updating.",
    );
    expect(shell.calls("plugin:updater|download_and_install")).toHaveLength(0);
    expect(shell.calls("plugin:process|restart")).toHaveLength(0);
    expect(u.downloading).toBe(false);
  });

  it("installs the offered update once, then restarts, and stays downloading", async () => {
    const u = await offered();
    const d = deferred<null>();
    shell.handlers["plugin:updater|download_and_install"] = () => d.promise;
    const running = u.installUpdate();
    await vi.waitFor(() => expect(shell.calls("plugin:updater|download_and_install")).toHaveLength(1));
    await u.installUpdate();
    expect(shell.calls("plugin:updater|download_and_install")).toHaveLength(1);
    d.resolve(null);
    await running;
    const [args] = shell.calls("plugin:updater|download_and_install") as Record<string, unknown>[];
    expect(args.rid).toBe(3);
    expect(JSON.parse(JSON.stringify(args.onEvent))).toBe("tez-channel:7");
    expect(shell.calls("plugin:process|restart")).toHaveLength(1);
    expect(u.downloading).toBe(true);
    expect(logLines(shell.invoke)).toEqual(
      expect.arrayContaining(["3:Downloading and installing update…", "3:Update installed, relaunching"]),
    );
  });

  it("a failed installation shows the fixed error, keeps the offer and can be tried again", async () => {
    const u = await offered();
    shell.handlers["plugin:updater|download_and_install"] = () => Promise.reject("signature does not verify");
    await u.installUpdate();
    expect(useFakeNotificationsStore().spies.error).toHaveBeenCalledWith("Update failed to install. Please try again later.");
    expect(logLines(shell.invoke)).toContain("4:Update install failed: signature does not verify");
    expect(u.downloading).toBe(false);
    expect(u.updateAvailable).toBe(true);
    expect(shell.calls("plugin:process|restart")).toHaveLength(0);

    shell.handlers["plugin:updater|download_and_install"] = () => null;
    await u.installUpdate();
    expect(shell.calls("plugin:updater|download_and_install")).toHaveLength(2);
    expect(shell.calls("plugin:process|restart")).toHaveLength(1);
  });
});
