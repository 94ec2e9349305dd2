// What Vuetify needs of a browser that jsdom lacks.
import { config } from "@vue/test-utils";
import { createAppVuetify } from "../theme";

class ResizeObserverStub {
  observe() {}
  unobserve() {}
  disconnect() {}
}

const g = globalThis as Record<string, unknown>;
g.ResizeObserver ??= ResizeObserverStub;
g.IntersectionObserver ??= class {
  observe() {}
  unobserve() {}
  disconnect() {}
  takeRecords() {
    return [];
  }
};
if (!window.matchMedia) {
  window.matchMedia = ((query: string) => ({
    matches: false,
    media: query,
    onchange: null,
    addEventListener: () => {},
    removeEventListener: () => {},
    addListener: () => {},
    removeListener: () => {},
    dispatchEvent: () => false,
  })) as typeof window.matchMedia;
}
if (!("visualViewport" in window)) (window as unknown as Record<string, unknown>).visualViewport = window;
Element.prototype.scrollTo ??= function () {};

export function testVuetify() {
  return createAppVuetify();
}

config.global.stubs = { transition: false, "transition-group": false };
