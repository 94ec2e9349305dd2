import { createRouter, createWebHistory, type RouteRecordRaw, type Router } from "vue-router";
import FilesView from "../views/FilesView.vue";
import SettingsView from "../views/SettingsView.vue";
import AboutView from "../views/AboutView.vue";

export const routes: RouteRecordRaw[] = [
  { path: "/", name: "files", component: FilesView },
  { path: "/settings", name: "settings", component: SettingsView },
  { path: "/about", name: "about", component: AboutView },
];

export function createAppRouter(): Router {
  return createRouter({ history: createWebHistory(), routes });
}

export const router = createAppRouter();
