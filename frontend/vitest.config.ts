import { existsSync } from "node:fs";
import { dirname, resolve } from "node:path";
import { defineConfig, mergeConfig, type Plugin } from "vitest/config";
import viteConfig from "./vite.config.ts";

// Modules of the page that other branches provide. Until they are present, an
// import of one resolves to an empty module, and each test fakes it with
// vi.mock; once present, the real module is resolved (and still faked).
const providedElsewhere = [
  "src/stores/log",
  "src/stores/app",
  "src/stores/files",
  "src/stores/notifications",
  "src/notifications",
  "src/errors",
  "src/deeplink",
  "src/api",
  "src/log/LogPanel.vue",
];

function pendingModules(): Plugin {
  const root = import.meta.dirname;
  const exists = (p: string) =>
    [p, `${p}.ts`, `${p}/index.ts`].some((c) => existsSync(c) && (c !== p || p.endsWith(".vue")));
  return {
    name: "pending-modules",
    enforce: "pre",
    resolveId(source, importer) {
      if (!importer || !source.startsWith(".")) return null;
      const full = resolve(dirname(importer), source);
      const rel = full.slice(root.length + 1);
      if (!providedElsewhere.includes(rel) || exists(full)) return null;
      return `\0pending:${rel}`;
    },
    load(id) {
      if (!id.startsWith("\0pending:")) return null;
      return id.endsWith(".vue") ? "export default { name: 'Pending', render: () => null };" : "export {};";
    },
  };
}

export default defineConfig((env) =>
  mergeConfig(typeof viteConfig === "function" ? viteConfig(env) : viteConfig, {
    plugins: [pendingModules()],
    test: {
      server: { deps: { inline: ["vuetify", "@vuetify/v0"] } },
    },
  }),
);
