// @vitest-environment jsdom
import "../testing/dom";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createPinia, setActivePinia } from "pinia";
import { nextTick } from "vue";
import { installFakeShell, useFakeNotificationsStore } from "../testing/fakes";
import { flush, mountPage } from "../testing/mount";
import { resetPendingUpdate, useUpdaterStore } from "../stores/updater";
import AboutView from "./AboutView.vue";

vi.mock("../stores/files", async () => ({ useFilesStore: (await import("../testing/fakes")).useFakeFilesStore }));
vi.mock("../stores/app", async () => ({ useAppStore: (await import("../testing/fakes")).useFakeAppStore }));
vi.mock("../notifications/store", async () => ({
  useNotificationsStore: (await import("../testing/fakes")).useFakeNotificationsStore,
}));

const tid = (id: string) => `[data-testid="${id}"]`;
const q = (id: string) => document.querySelector<HTMLElement>(tid(id));
const text = (el: Element | null) => el?.textContent?.replace(/\s+/g, " ").trim();

let shell: ReturnType<typeof installFakeShell>;
beforeEach(() => {
  document.body.innerHTML = "";
  resetPendingUpdate();
  shell = installFakeShell({ "plugin:app|name": () => "TEZ Helper", "plugin:app|version": () => "2.0.4" });
});
afterEach(() => {
  document.body.innerHTML = "";
});

async function show() {
  const pinia = createPinia();
  setActivePinia(pinia);
  const m = await mountPage(AboutView, { pinia, path: "/about" });
  await flush();
  return { ...m, updater: useUpdaterStore(), notices: useFakeNotificationsStore() };
}

describe("AboutView", () => {
  it("shows the name, version and the current server", async () => {
    await show();
    expect(text(q("about-name"))).toBe("TEZ Helper");
    expect(text(q("about-version"))).toBe("v2.0.4");
    expect(text(q("about-row-server"))).toBe("api.example.test");
  });

  it.each([
    [() => null, "info", "You're on the latest version"],
    [() => Promise.reject("HTTP 404"), "warning", "Could not check for updates — see logs for details"],
  ])("a manual check's outcome gives its notice (%#)", async (answer, kind, message) => {
    shell.handlers["plugin:updater|check"] = answer;
    const { notices } = await show();
    q("about-check")!.click();
    await flush();
    expect(notices.spies[kind as "info" | "warning"]).toHaveBeenCalledWith(message);
  });

  it("a manual check that finds an update shows no notice", async () => {
    shell.handlers["plugin:updater|check"] = () => ({ rid: 1, currentVersion: "2.0.4", version: "2.1.0", date: null, body: null, rawJson: {} });
    const { notices, updater } = await show();
    q("about-check")!.click();
    await flush();
    expect(updater.updateAvailable).toBe(true);
    expect(notices.spies.info).not.toHaveBeenCalled();
    expect(notices.spies.warning).not.toHaveBeenCalled();
  });

  it("pressed while a silent check runs, it returns at once with the last finished outcome", async () => {
    shell.handlers["plugin:updater|check"] = () => null;
    const { updater, notices } = await show();
    await updater.checkForUpdate({ silent: true }); // last finished: up to date
    let finish!: (v: unknown) => void;
    shell.handlers["plugin:updater|check"] = () => new Promise((r) => (finish = r));
    const silent = updater.checkForUpdate({ silent: true });
    await nextTick();
    q("about-check")!.click();
    await flush();
    expect(notices.spies.info).toHaveBeenCalledWith("You're on the latest version");
    expect(shell.calls("plugin:updater|check")).toHaveLength(2);
    finish(null);
    await silent;
  });
});
