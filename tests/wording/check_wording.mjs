// Code acts on an error's kind, never on its words: this counts the places in src/ and web/
// (tests aside) that compare, search or match an error's text, and fails when there is one.
// It also prints how many failure sites name a kind. Usage: check_wording.mjs [ROOT]
import fs from 'node:fs';
import path from 'node:path';

const root = path.resolve(process.argv[2] ?? path.join(path.dirname(new URL(import.meta.url).pathname), '../..'));

// Modules that classify the answers of other parties' HTTP APIs (AI providers, the Eagle
// application), which come as bare text with no kind to read.
const PROVIDER_TEXT = new Set([
  'web/generation/errors.ts',
  'web/generation/zorvRoads.ts',
  'web/generation/gatewayRoads.ts',
  'web/generation/roadCommon.ts',
  'web/generation/client.ts',
  'web/generation/answers.ts',
  'web/generation/referenceHosts.ts',
  'web/intake/localVision.ts',
  'web/chat/providerErrors.ts',
]);

const NATIVE = [
  // the text of an Error compared or searched
  /\.text\(\)\s*(==|!=)/,
  /\.text\(\)\.(find|rfind|starts_with|ends_with|contains|compare)\(/,
  /(==|!=)\s*[\w.:]*\.text\(\)/,
  // an error value compared with a text
  /\.error\(\)\s*(==|!=)\s*("|k[A-Z]|os_error_text)/,
  /==\s*os_error_text\(/,
  /os_error_text\([^)]*\)\s*==/,
  // a table of fragments searched in an error's text
  /\b\w*(error|message)\w*\.find\(\s*(passing|fragment|"|k[A-Z])/i,
  /\b(text|error|message)\.find\(\s*(passing|fragment)\w*\s*\)/,
];

const ERROR_TEXT = String.raw`(?:(?:errorMessage|errorText|displayError|shortMessage|messageOf)\([^()]*\)|\b(?:error|err|e)\.message|\b(?:message|last|failure)\b)`;
const WEB = [
  // the words searched or matched
  new RegExp(`${ERROR_TEXT}\\.(?:includes|startsWith|endsWith|match|search)\\(`),
  new RegExp(String.raw`\.(?:test|exec)\([^;]*${ERROR_TEXT}`),
  // the words compared with a text
  new RegExp(`${ERROR_TEXT}\\s*[!=]==\\s*(?:['"\`]|\\w+Texts?\\.)`),
];

function walk(dir, out) {
  for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
    if (entry.name === 'node_modules' || entry.name === 'dist' || entry.name.startsWith('.')) continue;
    const full = path.join(dir, entry.name);
    if (entry.isDirectory()) walk(full, out);
    else out.push(full);
  }
  return out;
}

const rel = (f) => path.relative(root, f).split(path.sep).join('/');
const branches = [];
let failSites = 0;
let kindSites = 0;

for (const file of walk(path.join(root, 'src'), [])) {
  if (!/\.(cpp|h)$/.test(file)) continue;
  const lines = fs.readFileSync(file, 'utf8').split('\n');
  lines.forEach((line, i) => {
    const code = line.replace(/\/\/.*$/, '');
    if (NATIVE.some((re) => re.test(code))) branches.push(`${rel(file)}:${i + 1}: ${line.trim()}`);
    for (const m of code.matchAll(/\bfail\(/g)) {
      failSites += 1;
      const rest = code.slice(m.index + 5);
      if (/^\s*(ErrorCode::(?!Failed)|Error::(?!failed)\w+|io_error\(|(net::)?network_failure(_after)?\(|cloud_error\(|cloud_failure\(|unsupported_platform_error\()/.test(rest)) kindSites += 1;
    }
  });
}

const webRoot = path.join(root, 'web');
if (fs.existsSync(webRoot)) {
  for (const file of walk(webRoot, [])) {
    if (!/\.(ts|tsx)$/.test(file) || /\.test\.tsx?$/.test(file) || /\/testing\//.test(file)) continue;
    if (PROVIDER_TEXT.has(rel(file))) continue;
    const lines = fs.readFileSync(file, 'utf8').split('\n');
    lines.forEach((line, i) => {
      const code = line.replace(/\/\/.*$/, '');
      if (WEB.some((re) => re.test(code))) branches.push(`${rel(file)}:${i + 1}: ${line.trim()}`);
    });
  }
}

console.log(`failure sites with a kind: ${kindSites} of ${failSites}`);
if (branches.length > 0) {
  console.error(branches.join('\n'));
  console.error(`${branches.length} places branch on an error's words; test its kind (code) instead`);
  process.exitCode = 1;
} else {
  console.log('no place branches on an error\'s words');
}
