import react from "@vitejs/plugin-react";
import { defineConfig } from "vitest/config";

// The build output is embedded into the program (tools/asset-pack), so it must be self-contained: no inline
// script or style in the page, every file under /assets/ with a content tag in its name.
export default defineConfig({
  plugins: [react()],
  base: "/",
  build: {
    outDir: "../dist",
    emptyOutDir: true,
    assetsDir: "assets",
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    target: "es2022",
    sourcemap: false,
  },
  test: {
    include: ["tests/unit/**/*.test.ts"],
    environment: "node",
  },
});
