import { createApp } from "vue";
import { createPinia } from "pinia";
import "vuetify/styles";
import "@mdi/font/css/materialdesignicons.css";
import "./theme/global.css";
import App from "./App.vue";
import { router } from "./router";
import { vuetify } from "./theme";

createApp(App).use(createPinia()).use(router).use(vuetify).mount("#app");
