// Writes the package's copyright file: the template, with one Files paragraph for each npm package that
// ends up in the built web interface in place of the line @INTERFACE_PACKAGES@. Which packages and their
// versions come from the interface's lock file; their copyright notices and licence texts from the
// installed packages' own licence files, so the file follows every change of the lock file.
// Usage: node interface_copyright.mjs TEMPLATE UI_DIR OUTPUT
import { readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

// The lock file's "dev" packages are build and test tools, except this one: the icon sprite is drawn from
// its files (apps/client/ui/scripts/make-sprite.mjs).
const DEV_PACKAGES_IN_THE_PAGE = ['lucide-static'];
// npm's licence identifiers where the copyright format names the licence differently.
const SHORT_NAMES = { MIT: 'Expat' };
const PLACEHOLDER = '@INTERFACE_PACKAGES@';

const NOTICE = /^\s*(?:copyright\s+(?:\(c\)|©|\d)|\(c\)\s+\d|©\s*\d)/i;
const HEADING = /^\s*(?:the\s+)?(?:mit|isc)\s+licen[cs]e(?:\s+\(mit\))?\s*$/i;

function fail(sentence) {
  console.error(`interface_copyright: ${sentence}`);
  process.exit(1);
}

const [templatePath, uiDir, outputPath] = process.argv.slice(2);
if (!outputPath) fail('usage: interface_copyright.mjs TEMPLATE UI_DIR OUTPUT');
const template = readFileSync(templatePath, 'utf8');
if (!template.includes(`\n${PLACEHOLDER}\n`)) fail(`${templatePath} has no line ${PLACEHOLDER}`);
const lock = JSON.parse(readFileSync(join(uiDir, 'package-lock.json'), 'utf8'));

const collapse = (text) => text.replace(/\s+/g, ' ').trim();

// The template's stand-alone License paragraphs: short name to the licence text, whitespace collapsed.
function standAloneLicences(text) {
  const licences = new Map();
  for (const paragraph of text.split(/\n\s*\n/)) {
    const [first, ...rest] = paragraph.split('\n');
    const match = /^License:\s*(\S.*)$/.exec(first);
    if (!match) continue;
    licences.set(match[1].trim(), collapse(rest.map((line) => (line.trim() === '.' ? '' : line)).join('\n')));
  }
  return licences;
}

// A licence file's copyright notices without the word "Copyright" and its sign; several on one line
// (a font's notice repeated per font file, each after the file's name) come apart.
function notices(text) {
  const found = [];
  for (const line of text.split('\n')) {
    if (!NOTICE.test(line)) continue;
    for (let piece of line.split(/(?=\bcopyright\s+(?:\(c\)|©|\d))/i)) {
      piece = piece.trim().replace(/\s+\S+:$/, '');
      piece = piece.replace(/^copyright\s+/i, '').replace(/^(?:\(c\)|©)\s*/i, '').trim();
      if (piece && !found.includes(piece)) found.push(piece);
    }
  }
  return found;
}

// The licence proper: the file without its notices and its heading.
const licenceBody = (text) =>
  collapse(text.split('\n').filter((line) => !NOTICE.test(line) && !HEADING.test(line)).join('\n'));

// A text as a field's continuation lines: each line indented by one space, an empty one written " .".
const continuation = (text) =>
  text
    .replace(/\s+$/, '')
    .split('\n')
    .map((line) => (line.trim() === '' ? ' .' : ` ${line.replace(/\s+$/, '')}`))
    .join('\n');

function licenceFile(dir, name) {
  const file = readdirSync(dir).find((entry) => /^(?:licen[cs]e|copying)(?:[.-](?:md|txt|mit))?$/i.test(entry));
  if (!file) fail(`${name} has no licence file in ${dir}`);
  return readFileSync(join(dir, file), 'utf8');
}

function author(manifest) {
  const who = manifest.author;
  return typeof who === 'string' ? who : who?.name;
}

function paragraph(path, entry, licences) {
  const name = path.slice(path.lastIndexOf('node_modules/') + 'node_modules/'.length);
  const dir = join(uiDir, path);
  let manifest;
  try {
    manifest = JSON.parse(readFileSync(join(dir, 'package.json'), 'utf8'));
  } catch {
    fail(`${name} ${entry.version} is not installed in ${uiDir}: run npm ci --ignore-scripts there`);
  }
  if (manifest.version !== entry.version)
    fail(`${name} is installed at ${manifest.version}, the lock file names ${entry.version}: run npm ci --ignore-scripts in ${uiDir}`);
  if (!entry.license) fail(`the lock file names no licence for ${name}`);
  const text = licenceFile(dir, name);
  const holders = notices(text);
  if (holders.length === 0 && author(manifest)) holders.push(author(manifest));
  if (holders.length === 0) fail(`${name}'s licence file names no copyright holder`);
  const shortName = SHORT_NAMES[entry.license] ?? entry.license;
  // The licence text itself where it is not word for word the template's text of that name.
  const licence =
    licences.get(shortName) === licenceBody(text) ? shortName : `${shortName}\n${continuation(text)}`;
  return [
    `Files: apps/client/ui/${path}/*`,
    `Copyright: ${holders.join('\n           ')}`,
    `License: ${licence}`,
    `Comment: npm package ${name} ${entry.version}`,
  ].join('\n');
}

const packages = Object.entries(lock.packages ?? {}).filter(([path]) => path.includes('node_modules/'));
const name = (path) => path.slice(path.lastIndexOf('node_modules/') + 'node_modules/'.length);
for (const wanted of DEV_PACKAGES_IN_THE_PAGE)
  if (!packages.some(([path]) => name(path) === wanted)) fail(`the lock file has no package ${wanted}`);
const inThePage = packages.filter(([path, entry]) => !entry.dev || DEV_PACKAGES_IN_THE_PAGE.includes(name(path)));
const licences = standAloneLicences(template);
const paragraphs = inThePage.map(([path, entry]) => paragraph(path, entry, licences));
writeFileSync(outputPath, template.replace(PLACEHOLDER, paragraphs.join('\n\n')));
