// Serves the built interface on 127.0.0.1 the way the shell does: unknown paths fall back to the page, and
// the page carries the production content security policy with one hash per script.
import { createHash } from "node:crypto";
import { readdirSync, readFileSync, statSync } from "node:fs";
import { createServer } from "node:http";
import { join, relative } from "node:path";

const TYPES = { ".js": "text/javascript", ".css": "text/css", ".html": "text/html", ".svg": "image/svg+xml",
  ".woff2": "font/woff2", ".woff": "font/woff" };

function walk(dir) {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    return statSync(path).isDirectory() ? walk(path) : [path];
  });
}

export function loadDist(dist) {
  const files = new Map();
  for (const path of walk(dist)) files.set("/" + relative(dist, path).split("\\").join("/"), readFileSync(path));
  const hashes = [...files]
    .filter(([key]) => key.endsWith(".js"))
    .map(([, bytes]) => `'sha256-${createHash("sha256").update(bytes).digest("base64")}'`)
    .sort();
  const policy = `default-src 'self'; script-src 'self' ${hashes.join(" ")}; style-src 'self' 'unsafe-inline'; ` +
    "font-src 'self'; connect-src ipc:";
  return { files, policy };
}

function resolve(files, url) {
  let path = url.split(/[?#]/, 1)[0];
  if (path.endsWith("/")) path = path.slice(0, -1);
  try {
    path = decodeURIComponent(path);
  } catch {
    // Left as it is: a broken escape finds nothing and falls back to the page.
  }
  if (path.startsWith("/")) path = path.slice(1);
  if (path === "") path = "index.html";
  for (const key of [`/${path}`, `/${path}.html`, `/${path}/index.html`, "/index.html"]) {
    if (files.has(key)) return key;
  }
  return null;
}

export function serve(dist) {
  const { files, policy } = loadDist(dist);
  const server = createServer((req, res) => {
    const key = resolve(files, req.url ?? "/");
    if (!key) {
      res.writeHead(404, { "content-type": "text/plain" }).end("no interface build");
      return;
    }
    const ext = key.slice(key.lastIndexOf("."));
    const headers = { "content-type": TYPES[ext] ?? "application/octet-stream", "cache-control": "no-store" };
    if (key.endsWith(".html")) headers["content-security-policy"] = policy;
    res.writeHead(200, headers).end(files.get(key));
  });
  return new Promise((done) => {
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      done({ url: `http://127.0.0.1:${port}`, close: () => new Promise((c) => server.close(c)), policy });
    });
  });
}
