// Checks that every package a lock file pins declares, in its engines field, a Node.js range that
// holds for the given version (by default the running one): npm only warns where one does not.
//
//   node engines.mjs [--node VERSION] LOCK_FILE...
//
// Prints each package whose range does not hold and exits 1 when there is one.
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';

// semver is one of the test client's own packages (tests/mcp), which the test set-up installs.
const semver = createRequire(new URL('../../mcp/package.json', import.meta.url))('semver');

const args = process.argv.slice(2);
let version = process.version;
if (args[0] === '--node') {
  version = args[1];
  args.splice(0, 2);
}
if (args.length === 0) {
  console.error('usage: node engines.mjs [--node VERSION] LOCK_FILE...');
  process.exit(2);
}

let refused = 0;
for (const file of args) {
  const lock = JSON.parse(readFileSync(file, 'utf8'));
  for (const [path, entry] of Object.entries(lock.packages ?? {})) {
    const range = entry.engines?.node;
    if (range && !semver.satisfies(version, range)) {
      console.log(`${file}: ${path || lock.name} ${entry.version ?? ''} needs Node.js ${range}`);
      refused++;
    }
  }
}
if (refused > 0) {
  console.log(`${refused} pinned package(s) do not declare Node.js ${version}`);
  process.exit(1);
}
