import { createApp } from "vue";
import { createPinia } from "pinia";
import { createVuetify } from "vuetify";
import "vuetify/styles";
import "@mdi/font/css/materialdesignicons.css";
import { VApp, VMain, VContainer } from "vuetify/components";
import App from "./App.vue";

const vuetify = createVuetify({
  components: { VApp, VMain, VContainer },
  icons: { defaultSet: "mdi" },
  theme: { defaultTheme: "system" },
});

createApp(App).use(createPinia()).use(vuetify).mount("#app");
