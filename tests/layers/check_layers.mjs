// The native floors: src/CMakeLists.txt lists the folders bottom-up; a folder includes only
// itself and lower folders, and its CMake DEPS name exactly the project libraries it includes.
import fs from 'node:fs';
import path from 'node:path';

const root = path.resolve(process.argv[2] ?? path.join(path.dirname(new URL(import.meta.url).pathname), '../..'));
const src = path.join(root, 'src');

const list = fs.readFileSync(path.join(src, 'CMakeLists.txt'), 'utf8').match(/foreach\(dir ([^)]*)\)/);
if (!list) throw new Error('src/CMakeLists.txt: no folder list');
const folders = list[1].trim().split(/\s+/).filter((d) => fs.existsSync(path.join(src, d, 'CMakeLists.txt')));
const floor = new Map(folders.map((d, i) => [d, i]));

// The folder a source belongs to: the deepest listed folder that holds it.
function owner(rel) {
  let best = null;
  for (const d of folders) if (rel === d || rel.startsWith(d + '/')) if (!best || d.length > best.length) best = d;
  return best;
}

function libraryOf(folder) {
  const text = fs.readFileSync(path.join(src, folder, 'CMakeLists.txt'), 'utf8');
  const m = text.match(/quillory_add_library\((\w+)/);
  return m ? m[1] : null;
}
const libraries = new Map(folders.map((d) => [d, libraryOf(d)]));
const folderOfLibrary = new Map([...libraries].map(([d, l]) => [l, d]));

function declaredDeps(folder) {
  const text = fs.readFileSync(path.join(src, folder, 'CMakeLists.txt'), 'utf8');
  const m = text.match(/quillory_add_library\([\s\S]*?DEPS([\s\S]*?)\)/);
  const deps = new Set();
  for (const word of (m ? m[1] : '').split(/\s+/)) if (folderOfLibrary.has(word)) deps.add(folderOfLibrary.get(word));
  return deps;
}

function sources(dir, out = []) {
  for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
    const p = path.join(dir, e.name);
    if (e.isDirectory()) sources(p, out);
    else if (/\.(cpp|h|hpp)$/.test(e.name)) out.push(p);
  }
  return out;
}

const problems = [];
const used = new Map(folders.map((d) => [d, new Set()]));
for (const file of sources(src)) {
  const rel = path.relative(src, file);
  const from = owner(path.dirname(rel));
  if (!from) continue;
  const lines = fs.readFileSync(file, 'utf8').split('\n');
  lines.forEach((line, i) => {
    const m = line.match(/^\s*#\s*include\s+"([^"]+)"/);
    if (!m) return;
    const to = owner(path.dirname(m[1]));
    if (!to || to === from) return;
    used.get(from).add(to);
    if (floor.get(to) > floor.get(from)) {
      problems.push(`src/${rel}:${i + 1}: ${from}/ includes ${m[1]} of the higher floor ${to}/`);
    }
  });
}
for (const d of folders) {
  const deps = declaredDeps(d);
  for (const to of used.get(d)) {
    if (!deps.has(to)) problems.push(`src/${d}/CMakeLists.txt: includes ${to}/ but DEPS lacks ${libraries.get(to)}`);
  }
  for (const to of deps) {
    if (!used.get(d).has(to)) problems.push(`src/${d}/CMakeLists.txt: DEPS names ${libraries.get(to)} but nothing includes ${to}/`);
  }
}
if (problems.length) {
  console.error(problems.join('\n'));
  console.error(`${problems.length} layer problem(s)`);
  process.exit(1);
}
console.log(`layers: ${folders.length} folders in order, includes match DEPS`);
