import { createApp } from "vue";
import { createPinia } from "pinia";
import "vuetify/styles";
import "@mdi/font/css/materialdesignicons.css";
import "./theme/global.css";
import App from "./App.vue";
import { router } from "./router";
import { vuetify } from "./theme";

const app = createApp(App).use(createPinia()).use(router).use(vuetify);
// The first navigation settles within microtasks of installing the router.
// Mounted after it, the first render already marks the current page's drawer
// entry, whose highlight would otherwise fade in over the frames drawn while
// the page starts. A navigation that fails still mounts the page.
void router
  .isReady()
  .catch(() => {})
  .then(() => app.mount("#app"));
