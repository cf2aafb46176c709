// Builds the editor harness page for the screen tests, apart from the application's own build.
import react from "@vitejs/plugin-react";
import { dirname, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { defineConfig } from "vite";

const here = dirname(fileURLToPath(import.meta.url));

export default defineConfig({
  plugins: [react()],
  root: resolve(here, "harness"),
  base: "/",
  logLevel: "error",
  build: {
    outDir: resolve(here, "../../../../../../build/ui-editor-harness"),
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    target: "es2022",
  },
});
