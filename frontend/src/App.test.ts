// @vitest-environment jsdom
import "./testing/dom";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { mount } from "@vue/test-utils";
import { createPinia, setActivePinia } from "pinia";
import { createMemoryHistory, createRouter } from "vue-router";
import { defineComponent, h, nextTick } from "vue";
import { installFakeShell, useFakeAppStore, useFakeFilesStore, useFakeLogStore, useFakeNotificationsStore } from "./testing/fakes";
import { flush } from "./testing/mount";
import { testVuetify } from "./testing/dom";
import { resetPendingUpdate } from "./stores/updater";
import App from "./App.vue";

vi.mock("./stores/files", async () => ({ useFilesStore: (await import("./testing/fakes")).useFakeFilesStore }));
vi.mock("./stores/app", async () => ({ useAppStore: (await import("./testing/fakes")).useFakeAppStore }));
vi.mock("./stores/log", async () => ({ useLogStore: (await import("./testing/fakes")).useFakeLogStore }));
vi.mock("./notifications/store", async () => ({
  useNotificationsStore: (await import("./testing/fakes")).useFakeNotificationsStore,
}));
vi.mock("./errors", async (original) => ({
  ...(await original<typeof import("./errors")>()),
  toUserMessage: (v: unknown) => (v instanceof Error ? v.message : String(v)),
}));
const deeplink = vi.hoisted(() => {
  const start = vi.fn(async (_h: unknown) => {});
  return { start, hasColdStartDeepLink: vi.fn(async () => false), subscribeDeepLinks: vi.fn(async () => ({ start })) };
});
vi.mock("./deeplink", () => deeplink);
vi.mock("./components/LogPanel.vue", async () => {
  const { defineComponent, h } = await import("vue");
  return {
    default: defineComponent({
      name: "LogPanel",
      setup(_, { expose }) {
        expose({ scrollToBottom: () => {}, isAtBottom: true, isAtTop: true });
        return () => h("div", { "data-testid": "log-panel-list" });
      },
    }),
  };
});

const Boom = defineComponent({
  setup() {
    return () => h("button", { "data-testid": "boom", onClick: () => { throw new Error("kaput"); } }, "boom");
  },
});

let shell: ReturnType<typeof installFakeShell>;

async function start(opts: { panelSize?: number; fileCount?: number } = {}) {
  const pinia = createPinia();
  setActivePinia(pinia);
  const log = useFakeLogStore();
  log.panelSize = opts.panelSize ?? 25;
  const files = useFakeFilesStore();
  files.fileCount = opts.fileCount ?? 0;
  const router = createRouter({
    history: createMemoryHistory(),
    routes: [
      { path: "/", component: Boom },
      { path: "/settings", component: Boom },
      { path: "/about", component: Boom },
    ],
  });
  await router.push("/");
  const wrapper = mount(App, { attachTo: document.body, global: { plugins: [pinia, router, testVuetify()] } });
  await flush();
  return { wrapper, router, log, files, app: useFakeAppStore(), notices: useFakeNotificationsStore() };
}

const tid = (id: string) => `[data-testid="${id}"]`;
const q = (id: string) => document.querySelector<HTMLElement>(tid(id));

beforeEach(() => {
  document.body.innerHTML = "";
  resetPendingUpdate();
  shell = installFakeShell();
  deeplink.hasColdStartDeepLink.mockClear();
  deeplink.subscribeDeepLinks.mockClear();
  deeplink.start.mockClear();
});
afterEach(() => {
  document.body.innerHTML = "";
});

describe("App", () => {
  it("runs the start-up and replaces the skeleton with the page; the product name stays", async () => {
    const { wrapper, log, files, app } = await start();
    expect(log.spies.init).toHaveBeenCalled();
    expect(app.spies.init).toHaveBeenCalled();
    expect(files.spies.startLockWatchers).toHaveBeenCalled();
    expect(deeplink.start).toHaveBeenCalled();
    expect(files.spies.cleanupOldFiles).toHaveBeenCalledWith(5);
    expect(q("page-skeleton")).toBeNull();
    expect(q("boom")).not.toBeNull();
    expect(q("product-name")!.textContent).toContain("TEZ Helper");
    expect(shell.calls("plugin:updater|check")).toHaveLength(1);
    wrapper.unmount();
  });

  it("keeps the skeleton when a step before the page fails", async () => {
    const pinia = createPinia();
    setActivePinia(pinia);
    useFakeFilesStore().spies.init.mockRejectedValueOnce(new Error("files.json unreadable"));
    const router = createRouter({ history: createMemoryHistory(), routes: [{ path: "/", component: Boom }] });
    await router.push("/");
    const wrapper = mount(App, { attachTo: document.body, global: { plugins: [pinia, router, testVuetify()] } });
    await flush();
    expect(q("page-skeleton")).not.toBeNull();
    expect(deeplink.start).not.toHaveBeenCalled();
    expect(shell.calls("plugin:log|log")).toContainEqual(
      expect.objectContaining({ level: 5, message: "Unhandled rejection: files.json unreadable" }),
    );
    expect(useFakeNotificationsStore().spies.error).toHaveBeenCalledWith("Unexpected error: files.json unreadable");
    wrapper.unmount();
  });

  it("a stored panel size of 10 opens at 25 %; a drag to 20 % is not stored, one to 40 % is", async () => {
    const { wrapper, log } = await start({ panelSize: 10 });
    const panels = wrapper.findAllComponents({ name: "SplitterPanel" });
    expect(panels[0].props("defaultSize")).toBe(75);
    expect(panels[1].props("defaultSize")).toBe(25);
    expect(panels[1].props("maxSize")).toBe(60);
    expect(panels[0].props("minSize")).toBe(30);
    panels[1].vm.$emit("resize", 20);
    expect(log.spies.setPanelSize).not.toHaveBeenCalled();
    panels[1].vm.$emit("resize", 40);
    expect(log.spies.setPanelSize).toHaveBeenCalledWith(40);
    wrapper.unmount();
  });

  it("the log panel starts collapsed; a click on the bar opens it, the toggle closes it", async () => {
    const { wrapper, log } = await start();
    expect(q("log-panel-list")).not.toBeNull();
    expect(log.isExpanded).toBe(false);
    q("log-bar")!.click();
    await nextTick();
    expect(log.isExpanded).toBe(true);
    q("log-bar")!.click();
    await nextTick();
    expect(log.isExpanded).toBe(true);
    q("log-toggle")!.click();
    await nextTick();
    expect(log.isExpanded).toBe(false);
    wrapper.unmount();
  });

  it("a log panel dragged to near zero collapses, as its toggle does; a drag that stops above stays open", async () => {
    const { wrapper, log } = await start();
    q("log-bar")!.click();
    await nextTick();
    expect(log.isExpanded).toBe(true);
    // jsdom lays nothing out: the splitter is 1000 px high, so a pixel of drag is a tenth of a percent.
    const height = vi.spyOn(HTMLElement.prototype, "offsetHeight", "get").mockReturnValue(1000);
    Object.assign(Element.prototype, { setPointerCapture: vi.fn() });
    const handle = document.querySelector<HTMLElement>('[aria-label="Resize log panel"]')!;
    const panelSize = () => (wrapper.findAllComponents({ name: "SplitterPanel" })[1].element as HTMLElement).style.flexBasis;
    const frame = () => new Promise((r) => requestAnimationFrame(() => r(undefined)));
    async function drag(from: number, to: number) {
      handle.dispatchEvent(new PointerEvent("pointerdown", { clientY: from, pointerId: 1, bubbles: true }));
      for (const y of [from + (to - from) / 2, to]) {
        document.dispatchEvent(new PointerEvent("pointermove", { clientY: y, bubbles: true }));
        await frame();
      }
      document.dispatchEvent(new PointerEvent("pointerup", { clientY: to, bubbles: true }));
      await nextTick();
    }
    try {
      await drag(750, 820); // to 18 %
      expect(log.isExpanded).toBe(true);
      expect(panelSize()).toBe("18%");
      await drag(820, 1000); // to the bottom edge
      expect(log.isExpanded).toBe(false);
    } finally {
      height.mockRestore();
      delete (Element.prototype as { setPointerCapture?: unknown }).setPointerCapture;
      wrapper.unmount();
    }
  });

  it("each page opens at its top, whatever the page before was scrolled to", async () => {
    const { wrapper, router } = await start();
    const panel = q("page-panel")!;
    // The page transition lets the old page go before the new one is mounted.
    async function go(path: string) {
      const before = q("boom");
      await router.push(path);
      await vi.waitFor(() => expect(q("boom")).not.toBe(before));
      await vi.waitFor(() => expect(q("boom")).not.toBeNull());
    }
    await go("/settings");
    panel.scrollTop = 900;
    await go("/");
    expect(panel.scrollTop).toBe(0);
    wrapper.unmount();
  });

  it("the last checked-out file going starts a silent check; 2 to 1 or up starts none", async () => {
    const { wrapper, files } = await start({ fileCount: 2 });
    const checks = () => shell.calls("plugin:updater|check").length;
    const before = checks();
    files.fileCount = 1;
    await flush();
    files.fileCount = 3;
    await flush();
    expect(checks()).toBe(before);
    files.fileCount = 0;
    await flush();
    expect(checks()).toBe(before + 1);
    wrapper.unmount();
  });

  it("a component error shows one dialog and no rejection line", async () => {
    const { wrapper, notices } = await start();
    q("boom")!.click();
    await flush();
    expect(notices.spies.error).toHaveBeenCalledTimes(1);
    expect(notices.spies.error).toHaveBeenCalledWith("Unexpected error: kaput");
    expect(shell.calls("plugin:log|log").some((a) => String((a as { message: string }).message).startsWith("Unhandled"))).toBe(false);
    wrapper.unmount();
  });

  it("an unhandled rejection is logged, then shown", async () => {
    const { wrapper, notices } = await start();
    const e = Object.assign(new Event("unhandledrejection", { cancelable: true }), { reason: "NETWORK_ERROR::down" });
    window.dispatchEvent(e);
    await flush();
    expect(shell.calls("plugin:log|log")).toContainEqual(
      expect.objectContaining({ level: 5, message: "Unhandled rejection: NETWORK_ERROR::down" }),
    );
    expect(notices.spies.error).toHaveBeenCalledWith("Unexpected error: NETWORK_ERROR::down");
    wrapper.unmount();
  });

  it("Docs opens the help page and never shows as active", async () => {
    const { wrapper } = await start();
    q("nav-docs")!.click();
    await flush();
    expect(shell.calls("plugin:opener|open_url")).toEqual([
      { url: "https://help.korvash.com/guide/editing-documents/helper-v2" },
    ]);
    expect(q("nav-docs")!.classList.contains("v-list-item--active")).toBe(false);
    expect(q("nav-files")!.classList.contains("v-list-item--active")).toBe(true);
    wrapper.unmount();
  });

  it("the Files entry carries the number of checked-out files", async () => {
    const { wrapper, files } = await start({ fileCount: 0 });
    expect(q("nav-file-count")).toBeNull();
    files.fileCount = 2;
    await nextTick();
    expect(q("nav-file-count")!.textContent).toContain("2");
    wrapper.unmount();
  });

  it("shows a failed save of the checked-out list on every page until a save succeeds", async () => {
    const { wrapper, files, router } = await start();
    expect(q("files-save-failure")).toBeNull();
    files.saveFailure = "rename files.json.tmp: Permission denied (os error 13)";
    await router.push("/settings");
    await flush();
    expect(q("files-save-failure")!.textContent).toContain(
      "Could not save the list of checked-out files: rename files.json.tmp: Permission denied (os error 13). TEZ Helper tries again every 10 seconds and at every change; keep it running until this message goes.",
    );
    files.saveFailure = null;
    await nextTick();
    expect(q("files-save-failure")).toBeNull();
    wrapper.unmount();
  });
});
