// @vitest-environment jsdom
import "../testing/dom";
import { afterEach, describe, expect, it, vi } from "vitest";
import { createPinia, setActivePinia } from "pinia";
import { nextTick } from "vue";
import { installFakeShell, useFakeFilesStore } from "../testing/fakes";
import { flush, mountPage } from "../testing/mount";
import { resetPendingUpdate, useUpdaterStore } from "../stores/updater";
import UpdateBanner from "./UpdateBanner.vue";

vi.mock("../stores/files", async () => ({ useFilesStore: (await import("../testing/fakes")).useFakeFilesStore }));
vi.mock("../notifications/store", async () => ({
  useNotificationsStore: (await import("../testing/fakes")).useFakeNotificationsStore,
}));

const offer = { rid: 1, currentVersion: "2.0.4", version: "2.1.0", date: null, body: null, rawJson: {} };

async function setup(path: string, fileCount: number) {
  const shell = installFakeShell({ "plugin:updater|check": () => offer });
  const pinia = createPinia();
  setActivePinia(pinia);
  resetPendingUpdate();
  useFakeFilesStore().fileCount = fileCount;
  await useUpdaterStore().checkForUpdate({ silent: true });
  const m = await mountPage(UpdateBanner, { path, pinia });
  await nextTick();
  return { ...m, shell };
}

afterEach(() => {
  document.body.innerHTML = "";
});

describe("UpdateBanner", () => {
  it("shows nothing without an offer", async () => {
    installFakeShell();
    const { wrapper } = await mountPage(UpdateBanner);
    expect(wrapper.find('[data-testid="update-banner"]').exists()).toBe(false);
  });

  it("with no files checked out offers Update & restart, which installs once", async () => {
    const { wrapper, shell } = await setup("/", 0);
    expect(wrapper.text()).toContain("Version 2.1.0 is available.");
    expect(wrapper.find(".v-alert").classes()).toContain("bg-primary");
    let release!: () => void;
    shell.handlers["plugin:updater|download_and_install"] = () => new Promise<void>((r) => (release = r));
    await wrapper.get('[data-testid="update-install"]').trigger("click");
    await flush();
    await wrapper.get('[data-testid="update-install"]').trigger("click");
    await flush();
    expect(shell.calls("plugin:updater|download_and_install")).toHaveLength(1);
    release();
  });

  it("with one checked-out file warns in the warning colour and offers Review files off the Files page", async () => {
    const { wrapper, router } = await setup("/settings", 1);
    const text = wrapper.get('[data-testid="update-text"]').text().replace(/\s+/g, " ");
    expect(text).toBe("Version 2.1.0 is available. Send back or discard your 1 checked-out file before updating.");
    expect(wrapper.find(".v-alert").classes()).toContain("bg-warning");
    expect(wrapper.find('[data-testid="update-install"]').exists()).toBe(false);
    await wrapper.get('[data-testid="update-review"]').trigger("click");
    await flush();
    expect(router.currentRoute.value.path).toBe("/");
    expect(wrapper.find('[data-testid="update-review"]').exists()).toBe(false);
  });

  it("on the Files page with files checked out shows no button; plural files", async () => {
    const { wrapper } = await setup("/", 3);
    expect(wrapper.get('[data-testid="update-text"]').text()).toContain("3 checked-out files");
    expect(wrapper.findAll("button")).toHaveLength(0);
  });
});
