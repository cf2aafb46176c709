// After `vite build`: the page's first script and the documents the shell serves by the start-up facts.
//
// - assets/early-<hash>.js: src/boot/early.ts as a plain (non-module) script, linked first in the head of
//   every document, so that it runs before the first paint.
// - startup/create.html, startup/welcome.html, startup/opening.html: index.html with the page's first
//   screen for no vault, a locked vault and an open one already in its root, rendered by React from the
//   page's own tree (src/boot/startupMarkup.tsx), and the facts it was rendered for on the root element.
//   The shell serves one of them for the page by the core's "startup_status"; the main module hydrates it.
// index.html itself keeps an empty root: it is what a plain browser gets, and the shell's fallback.
import { createHash } from "node:crypto";
import { existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import { build } from "vite";

const ui = resolve(dirname(fileURLToPath(import.meta.url)), "..");
const dist = resolve(ui, "../dist");
const work = join(ui, "node_modules/.tolvane-prerender");

// Each set of facts startup_status can reply with, and the document the shell serves for it.
export const STARTUP_DOCUMENTS = [
  { file: "startup/create.html", facts: { vaultExists: false, locked: true } },
  { file: "startup/welcome.html", facts: { vaultExists: true, locked: true } },
  { file: "startup/opening.html", facts: { vaultExists: true, locked: false } },
];

function fail(message) {
  console.error(`prerender: ${message}`);
  process.exit(1);
}

function escapeAttribute(text) {
  return text.replace(/&/g, "&amp;").replace(/"/g, "&quot;").replace(/</g, "&lt;");
}

rmSync(work, { recursive: true, force: true });

// The early script, one self-contained plain script.
await build({
  configFile: false,
  root: ui,
  logLevel: "warn",
  publicDir: false,
  build: {
    outDir: join(work, "early"),
    emptyOutDir: true,
    target: "es2022",
    minify: true,
    lib: { entry: join(ui, "src/boot/early.ts"), formats: ["iife"], name: "tolvaneEarly", fileName: () => "early.js" },
  },
});
const early = readFileSync(join(work, "early/early.js"));
const earlyName = `early-${createHash("sha256").update(early).digest("base64url").slice(0, 8)}.js`;
writeFileSync(join(dist, "assets", earlyName), early);

// The page's tree for the server, with the same configuration (so the same asset file names) as the page.
await build({
  configFile: join(ui, "vite.config.ts"),
  root: ui,
  logLevel: "warn",
  publicDir: false,
  build: {
    ssr: join(ui, "src/boot/startupMarkup.tsx"),
    outDir: join(work, "server"),
    emptyOutDir: true,
    rollupOptions: { output: { entryFileNames: "startupMarkup.mjs" } },
  },
});
const { startupMarkup } = await import(pathToFileURL(join(work, "server/startupMarkup.mjs")).href);

const page = readFileSync(join(dist, "index.html"), "utf8");
const EMPTY_ROOT = '<div id="root"></div>';
if (!page.includes(EMPTY_ROOT)) fail("index.html has no empty root element");
const headStart = page.indexOf("<head>");
const firstTag = page.indexOf("<script", headStart) >= 0 ? page.indexOf("<script", headStart) : page.indexOf("</head>");
const withEarly =
  page.slice(0, firstTag) + `<script src="/assets/${earlyName}"></script>\n    ` + page.slice(firstTag);
writeFileSync(join(dist, "index.html"), withEarly);

// In the documents with a first screen, the early script and the start-up style sheet are in the document
// itself: what the first paint needs then comes with the one response, and never waits for the shell's
// main loop to serve another file. The script is the early file byte for byte, so the policy's hash of
// that file allows it.
const sheet = withEarly.match(/<link rel="stylesheet" crossorigin href="(\/assets\/index-[^"]+\.css)">/);
if (!sheet) fail("index.html links no start-up style sheet");
const css = readFileSync(join(dist, sheet[1]), "utf8");
if (early.includes("</script") || css.includes("</style")) fail("the early script or the style sheet cannot be inlined");
// The document's module is asynchronous there: the end of parsing, and with it the first paint, does not
// wait for it to be served and run.
const entry = withEarly.match(/<script type="module" crossorigin src="\/assets\/index-[^"]+\.js"><\/script>/);
if (!entry) fail("index.html has no module script");
const startupPage = withEarly
  .replace(`<script src="/assets/${earlyName}"></script>`, () => `<script>${early}</script>`)
  .replace(sheet[0], () => `<style>${css}</style>`)
  .replace(entry[0], () => entry[0].replace("<script ", "<script async "));

for (const { file, facts } of STARTUP_DOCUMENTS) {
  const markup = startupMarkup(facts);
  for (const [, url] of markup.matchAll(/(?:src|href)="([^"#]+)/g)) {
    if (!existsSync(join(dist, url))) fail(`${file}: ${url} is not in the build`);
  }
  const root = `<div id="root" data-startup="${escapeAttribute(JSON.stringify(facts))}">${markup}</div>`;
  mkdirSync(dirname(join(dist, file)), { recursive: true });
  writeFileSync(join(dist, file), startupPage.replace(EMPTY_ROOT, () => root));
}
rmSync(work, { recursive: true, force: true });
