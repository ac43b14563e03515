// Every environment switch the native code reads (a "QUILLORY_…" string literal in src/) is listed
// in the environment-switch table of docs/DEVELOPING.md. Usage: check_env_switches.mjs ROOT
import { readFileSync, readdirSync, statSync } from 'node:fs';
import { join, relative } from 'node:path';

const root = process.argv[2];
if (!root) {
  console.error('usage: check_env_switches.mjs ROOT');
  process.exit(2);
}

function* sources(dir) {
  for (const name of readdirSync(dir)) {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) yield* sources(path);
    else if (/\.(cpp|h)$/.test(name)) yield path;
  }
}

const read = new Map();
for (const file of sources(join(root, 'src'))) {
  for (const match of readFileSync(file, 'utf8').matchAll(/"(QUILLORY_[A-Z0-9_]+)"/g)) {
    if (!read.has(match[1])) read.set(match[1], relative(root, file));
  }
}

const docs = readFileSync(join(root, 'docs', 'DEVELOPING.md'), 'utf8');
const listed = new Set([...docs.matchAll(/^\| `([A-Z0-9_]+)` \|/gm)].map((m) => m[1]));

const missing = [...read].filter(([name]) => !listed.has(name));
for (const [name, file] of missing) {
  console.error(`${file}: reads ${name}, which the environment switches of docs/DEVELOPING.md do not list`);
}
console.log(`${read.size} switches read, ${missing.length} unlisted`);
process.exit(missing.length ? 1 : 0);
