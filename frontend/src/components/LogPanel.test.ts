import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createSSRApp, defineComponent, h } from "vue";
import { renderToString } from "vue/server-renderer";
import { createPinia, setActivePinia, type Pinia } from "pinia";

// Vuetify's components pull in style sheets that Node cannot load; the icon is
// stood in for by an element carrying the same classes.
vi.mock("vuetify/components", () => ({
  VIcon: defineComponent({
    props: { icon: String, color: String, size: [String, Number] },
    setup: (p) => () => h("i", { class: ["v-icon", "mdi", p.icon, `text-${p.color}`] }),
  }),
}));
import LogPanel from "./LogPanel.vue";
import { useLogStore } from "../stores/log";
import { installShell, removeShell } from "../testing/fakeShell";

let pinia: Pinia;
beforeEach(() => {
  pinia = createPinia();
  setActivePinia(pinia);
  installShell();
});
afterEach(() => {
  removeShell();
  setActivePinia(undefined as unknown as Pinia);
});

async function render(): Promise<string> {
  const app = createSSRApp({ render: () => h(LogPanel) });
  app.use(pinia);
  return renderToString(app);
}

describe("LogPanel", () => {
  it("holds no list while collapsed", async () => {
    useLogStore().entries.push({ level: "info", message: "hidden", source: "system", timestamp: new Date().toISOString() });
    const html = await render();
    expect(html).not.toContain("log-list");
    expect(html).not.toContain("hidden");
  });

  it("says so when nothing passes the filter", async () => {
    const log = useLogStore();
    log.setExpanded(true);
    log.entries.push({ level: "debug", message: "detail", source: "", timestamp: new Date().toISOString() });
    expect(await render()).toContain("No log entries yet.");
  });

  it("shows the time, level icon, source in brackets and message of each shown entry", async () => {
    const log = useLogStore();
    log.setExpanded(true);
    await log.setMinLevel("warn");
    const ts = "2026-12-16T17:47:41.000Z";
    log.entries.push(
      { level: "error", message: "Upload failed", source: "app", timestamp: ts },
      { level: "info", message: "filtered out", source: "system", timestamp: ts },
      { level: "warn", message: "no source", source: "", timestamp: ts },
    );
    const html = await render();
    expect(html).toContain("Upload failed");
    expect(html).toContain("[app]");
    expect(html).toContain("mdi-close-circle");
    expect(html).toContain("mdi-alert");
    expect(html).not.toContain("filtered out");
    expect(html.match(/class="log-row"/g)).toHaveLength(2);
    expect(html.match(/log-source/g)).toHaveLength(1);
    expect(html).toMatch(/\d\d:\d\d:\d\d/);
  });
});
