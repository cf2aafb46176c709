import react from "@vitejs/plugin-react";
import type { Plugin } from "vite";
import { defineConfig } from "vitest/config";

// The start-up module (src/boot.ts) is an entry of its own, named in the page ahead of the main module, so
// it runs as soon as it arrives instead of after the main module's whole graph has been fetched and
// compiled. The main module imports it too; the page evaluates it once.
function bootModuleFirst(): Plugin {
  return {
    name: "tolvane-boot-module-first",
    apply: "build",
    transformIndexHtml: {
      order: "post",
      handler(html, context) {
        const boot = Object.values(context.bundle ?? {}).find(
          (chunk) => chunk.type === "chunk" && chunk.isEntry && chunk.name === "boot",
        );
        const main = /<script type="module"[^>]*src="\/assets\/index-/.exec(html);
        if (!boot || !main) throw new Error("the page needs both the boot module and the main module");
        const tag = `<script type="module" crossorigin src="/${boot.fileName}"></script>\n    `;
        return html.slice(0, main.index) + tag + html.slice(main.index);
      },
    },
  };
}

// The build output is embedded into the program (tools/asset-pack), so it must be self-contained: no inline
// script or style in the page, every file under /assets/ with a content tag in its name.
export default defineConfig({
  plugins: [react(), bootModuleFirst()],
  base: "/",
  build: {
    outDir: "../dist",
    emptyOutDir: true,
    assetsDir: "assets",
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    target: "es2022",
    sourcemap: false,
    rolldownOptions: {
      input: { index: "index.html", boot: "src/boot.ts" },
    },
  },
  test: {
    include: ["tests/unit/**/*.test.ts"],
    environment: "node",
  },
});
