// Builds the interface's icon sprite (src/generated/sprite.svg) from lucide-static: one <symbol> per icon,
// addressed by the icon's id. Stroke width, caps and joins come from the .tv-icon style.
import { mkdirSync, readFileSync, writeFileSync, existsSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const root = join(dirname(fileURLToPath(import.meta.url)), "..");
export const ICONS = [
  "server", "lock-keyhole", "terminal", "file-code", "search", "folder", "x", "key-round",
  "chevron-right", "panel-left", "download", "upload", "refresh-cw", "settings-2", "plus", "circle-alert",
  "shield-check", "lock", "chevron-down", "check", "cloud", "bot", "sparkles", "network",
  "library", "folder-plus", "zap", "arrow-left-right", "ellipsis", "columns-2", "copy", "house",
];

const symbols = ICONS.map((id) => {
  const svg = readFileSync(join(root, "node_modules/lucide-static/icons", `${id}.svg`), "utf8");
  const inner = svg.replace(/^[\s\S]*?<svg[^>]*>/, "").replace(/<\/svg>\s*$/, "").trim();
  return `<symbol id="${id}" viewBox="0 0 24 24">${inner.replace(/\s*\n\s*/g, "")}</symbol>`;
});
const sprite =
  `<svg xmlns="http://www.w3.org/2000/svg"><!-- Lucide icons (ISC licence) -->${symbols.join("")}</svg>\n`;

const out = join(root, "src/generated/sprite.svg");
mkdirSync(dirname(out), { recursive: true });
if (!existsSync(out) || readFileSync(out, "utf8") !== sprite) writeFileSync(out, sprite);
