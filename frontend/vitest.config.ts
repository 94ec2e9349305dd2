import { defineConfig, mergeConfig } from "vitest/config";
import viteConfig from "./vite.config.ts";

export default defineConfig((env) =>
  mergeConfig(typeof viteConfig === "function" ? viteConfig(env) : viteConfig, {
    test: {
      server: { deps: { inline: ["vuetify", "@vuetify/v0"] } },
      // Mounting a page with Vuetify takes seconds on a loaded two-core
      // machine; the default five would fail tests that are only slow.
      testTimeout: 30_000,
    },
  }),
);
