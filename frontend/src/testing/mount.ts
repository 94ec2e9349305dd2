import { mount, type ComponentMountingOptions } from "@vue/test-utils";
import { createPinia, setActivePinia, type Pinia } from "pinia";
import { createMemoryHistory, createRouter, type Router } from "vue-router";
import { defineComponent, h, type Component } from "vue";
import { VApp } from "vuetify/components";
import { testVuetify } from "./dom";

const Blank = defineComponent({ render: () => h("div") });

export function testRouter(): Router {
  return createRouter({
    history: createMemoryHistory(),
    routes: [
      { path: "/", name: "files", component: Blank },
      { path: "/settings", name: "settings", component: Blank },
      { path: "/about", name: "about", component: Blank },
    ],
  });
}

export interface Mounted {
  pinia: Pinia;
  router: Router;
}

/** A fresh Pinia (active before the component's stores are touched), a memory router and Vuetify. */
export async function mountPage<C extends Component>(
  component: C,
  options: ComponentMountingOptions<C> & { path?: string; pinia?: Pinia } = {},
) {
  const pinia = options.pinia ?? createPinia();
  setActivePinia(pinia);
  const router = testRouter();
  await router.push(options.path ?? "/");
  await router.isReady();
  const { props, ...rest } = options as { props?: Record<string, unknown> };
  // Inside a VApp, which drawers need for their layout.
  const Host = defineComponent({ render: () => h(VApp, () => h(component, props ?? {})) });
  const host = mount(Host, {
    ...rest,
    attachTo: document.body,
    global: { plugins: [pinia, router, testVuetify()], ...(options.global ?? {}) },
  } as ComponentMountingOptions<typeof Host>);
  return { wrapper: host, page: host.findComponent(component), pinia, router };
}

export const flush = () => new Promise((r) => setTimeout(r, 0));
