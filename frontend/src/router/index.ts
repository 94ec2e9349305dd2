import { createRouter, createWebHistory, type RouteRecordRaw, type Router } from "vue-router";
import FilesView from "../views/FilesView.vue";
import SettingsView from "../views/SettingsView.vue";
import AboutView from "../views/AboutView.vue";

export const routes: RouteRecordRaw[] = [
  { path: "/", name: "files", component: FilesView },
  { path: "/settings", name: "settings", component: SettingsView },
  { path: "/about", name: "about", component: AboutView },
];

/**
 * The shell loads the page as "/index.html"; the pages live at "/", so that
 * address is taken as the root before the router reads it. The shell serves
 * index.html for every path, so a reload at "/" or "/settings" works too.
 */
export function normalizeStartPath(loc: Location = window.location, hist: History = window.history): void {
  if (loc.pathname === "/index.html") hist.replaceState(hist.state, "", `/${loc.search}${loc.hash}`);
}

export function createAppRouter(): Router {
  normalizeStartPath();
  return createRouter({ history: createWebHistory(), routes });
}

export const router = createAppRouter();
