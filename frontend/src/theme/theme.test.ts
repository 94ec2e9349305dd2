// @vitest-environment jsdom
/// <reference types="vite/client" />
import { describe, expect, it, vi } from "vitest";
import { createApp, h } from "vue";
import { applyThemePreference, createAppVuetify } from ".";

// A prefers-color-scheme query the test can flip, as the desktop's setting
// would; installed before Vuetify loads, which looks for matchMedia once.
const scheme = vi.hoisted(() => {
  const state = { dark: false, listeners: new Set<(e: { matches: boolean }) => void>() };
  const mql = {
    get matches() {
      return state.dark;
    },
    media: "(prefers-color-scheme: dark)",
    addEventListener: (_: string, l: (e: { matches: boolean }) => void) => state.listeners.add(l),
    removeEventListener: (_: string, l: (e: { matches: boolean }) => void) => state.listeners.delete(l),
  };
  window.matchMedia = (() => mql) as unknown as typeof window.matchMedia;
  return state;
});

function fakeColorScheme(dark: boolean) {
  scheme.dark = dark;
  return (next: boolean) => {
    scheme.dark = next;
    for (const l of scheme.listeners) l({ matches: next });
  };
}

function mounted() {
  const vuetify = createAppVuetify();
  const el = document.createElement("div");
  createApp({ render: () => h("div") }).use(vuetify).mount(el);
  return vuetify;
}

describe("theme", () => {
  it("system follows the desktop's colour scheme at once", () => {
    const flip = fakeColorScheme(false);
    const vuetify = mounted();
    expect(vuetify.theme.global.name.value).toBe("light");
    flip(true);
    expect(vuetify.theme.global.name.value).toBe("dark");
    flip(false);
    expect(vuetify.theme.global.name.value).toBe("light");
  });

  it.each(["light", "dark"])("a chosen %s theme ignores the desktop", async (name) => {
    const flip = fakeColorScheme(name === "dark");
    const vuetify = mounted();
    await applyThemePreference(name, vuetify);
    flip(name === "light");
    expect(vuetify.theme.global.name.value).toBe(name);
    await applyThemePreference("system", vuetify);
    expect(vuetify.theme.global.name.value).toBe(name === "light" ? "dark" : "light");
  });

  it("carries the green primary of both themes", () => {
    fakeColorScheme(false);
    const vuetify = mounted();
    expect(vuetify.theme.themes.value.light.colors.primary).toBe("#2E6A44");
    expect(vuetify.theme.themes.value.dark.colors.primary).toBe("#96D5A6");
    expect(vuetify.theme.themes.value.dark.colors["surface-container-high"]).toBe("#262B27");
  });
});

// Only the components the pages use are registered: a tag left out renders as
// an unknown element, which shows nothing, and Vue only warns.
describe("registered components", () => {
  const templates = Object.values(
    import.meta.glob<string>("../**/*.vue", { query: "?raw", import: "default", eager: true }),
  );
  const tags = new Set(templates.flatMap((t) => [...t.matchAll(/<(v-[a-z-]+)/g)].map((m) => m[1])));
  const pascal = (tag: string) => tag.replace(/(^|-)([a-z])/g, (_, __, c: string) => c.toUpperCase());

  it("holds every component that a template names", () => {
    const app = createApp({ render: () => h("div") }).use(createAppVuetify());
    expect(tags.size).toBeGreaterThan(10);
    expect([...tags].filter((tag) => !app.component(pascal(tag)))).toEqual([]);
  });
});
