import { defineConfig } from "vite";
import vue from "@vitejs/plugin-vue";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { iconRules } from "./tools/iconRules.ts";
import { utilityRules } from "./tools/utilityRules.ts";

// Build-time settings of the page, handed over by the CMake build.
function setting(name: string, command: string): string {
  const v = process.env[name];
  if (v === undefined && command === "build") throw new Error(`${name} is not set: build the page through CMake`);
  return v ?? "";
}

export default defineConfig(({ command }) => {
  const outDir = setting("TEZ_PAGE_OUT_DIR", command);
  return {
    define: {
      __TEZ_VAULT_PASSPHRASE__: JSON.stringify(setting("TEZ_VAULT_PASSPHRASE", command)),
      __TEZ_SERVICE_DOMAIN__: JSON.stringify(setting("TEZ_SERVICE_DOMAIN", command)),
    },
    plugins: [
      // Every component, the library's too, is written with setup: without the
      // options API the runtime is smaller and sets up each component faster.
      vue({ features: { optionsAPI: false } }),
      // The cut icon font is written beside the page's own folder, in the build tree.
      iconRules(fileURLToPath(new URL("./src", import.meta.url)), join(dirname(outDir), "icon-font")),
      utilityRules(fileURLToPath(new URL("./src", import.meta.url))),
    ],
    clearScreen: false,
    server: { port: 1420, strictPort: true },
    build: {
      // The CMake build tree's own folder.
      outDir,
      emptyOutDir: true,
      // Fonts stay files of their own; nothing is inlined as data: URLs.
      assetsInlineLimit: 0,
      cssCodeSplit: false,
      modulePreload: { polyfill: false },
      target: "es2022",
      rollupOptions: {
        output: {
          inlineDynamicImports: true,
          // One module and one style sheet, both named index-{hash}.
          assetFileNames: (info) =>
            (info.names ?? []).some((n) => n.endsWith(".css"))
              ? "assets/index-[hash][extname]"
              : "assets/[name]-[hash][extname]",
        },
      },
    },
  };
});
