#!/usr/bin/env node
// Runs a file of command cases through tools/invoke, in a data folder of its own:
//
//   # a comment
//   list_assets {"options": {"limit": 1.5}}      a call: the name, then the arguments (optional)
//   ----
//   error invalid args `options` ...              the exact error text, or the expected reply as
//                                                 JSON (it may span lines up to a blank line)
//   error[busy] database is locked                the error's kind too (the reply's `code`;
//                                                 `failed` for an error without one)
//   restart                                       ends the process; the next call starts a new one
//                                                 on the same data folder
//
// `$HOME` and `$DATA` (the application data folder) stand for the test's own folders in calls
// and replies. Usage: run_command_cases.mjs INVOKE CASES.txt
import { spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const APP_ID = 'app.quillory.desktop.library';
const SEGMENT_TIMEOUT_MS = 120_000;

export function parseCases(text, file = 'cases') {
  const lines = text.split('\n');
  const items = [];
  let i = 0;
  const where = (n) => `${file}:${n + 1}`;
  while (i < lines.length) {
    const line = lines[i].trimEnd();
    if (line === '' || line.startsWith('#')) {
      i += 1;
      continue;
    }
    if (line === 'restart') {
      items.push({ restart: true, line: i });
      i += 1;
      continue;
    }
    const match = /^([a-z][a-z0-9_]*)(?:\s+(.*))?$/.exec(line);
    if (!match) throw new Error(`${where(i)}: expected a call (a command name, then its arguments)`);
    const call = { name: match[1], args: match[2] ?? '{}', line: i };
    i += 1;
    while (i < lines.length && lines[i].startsWith('#')) i += 1;
    if (lines[i]?.trimEnd() !== '----') throw new Error(`${where(i)}: expected ---- after the call`);
    i += 1;
    const expected = [];
    while (i < lines.length && lines[i].trim() !== '') {
      if (!lines[i].startsWith('#')) expected.push(lines[i]);
      i += 1;
    }
    if (expected.length === 0) throw new Error(`${where(i)}: expected a reply or an error line`);
    const error = /^error(?:\[([a-z_]+)\])? (.*)$/.exec(expected[0]);
    if (error) {
      if (expected.length > 1) throw new Error(`${where(call.line)}: an error is one line`);
      call.error = error[2];
      if (error[1] !== undefined) call.code = error[1];
    } else {
      call.reply = expected.join('\n');
    }
    items.push(call);
  }
  return items;
}

// Keys sorted, so replies compare as values.
function canonical(value) {
  if (Array.isArray(value)) return `[${value.map(canonical).join(',')}]`;
  if (value && typeof value === 'object') {
    return `{${Object.keys(value)
      .sort()
      .map((k) => `${JSON.stringify(k)}:${canonical(value[k])}`)
      .join(',')}}`;
  }
  return JSON.stringify(value);
}

function runSegment(invoke, calls, env, substitute) {
  // The arguments go out as written (JSON.parse only checks them), so numbers such as 5.0 or
  // 18446744073709551615 reach the command as they stand.
  const input = calls
    .map((c) => {
      const args = substitute(c.args);
      JSON.parse(args);
      return `{"cmd": ${JSON.stringify(c.name)}, "args": ${args}}`;
    })
    .join('\n');
  const run = spawnSync(invoke, ['--memory-credentials'], {
    input: `${input}\n`,
    env,
    encoding: 'utf8',
    timeout: SEGMENT_TIMEOUT_MS,
    maxBuffer: 64 << 20,
  });
  if (run.error) throw new Error(`${invoke}: ${run.error.message}`);
  if (run.status !== 0) throw new Error(`${invoke} exited with ${run.status}: ${run.stderr}`);
  return run.stdout
    .split('\n')
    .filter((l) => l.trim() !== '')
    .map((l) => JSON.parse(l))
    .filter((reply) => !('event' in reply));
}

function main([invoke, file]) {
  if (!invoke || !file) {
    console.error('usage: run_command_cases.mjs INVOKE CASES.txt');
    return 2;
  }
  const items = parseCases(readFileSync(file, 'utf8'), file);
  const home = mkdtempSync(join(tmpdir(), 'quillory-cases-'));
  const data = join(home, 'data', APP_ID);
  const env = {
    PATH: process.env.PATH ?? '/usr/bin:/bin',
    HOME: home,
    XDG_DATA_HOME: join(home, 'data'),
    XDG_CACHE_HOME: join(home, 'cache'),
    XDG_CONFIG_HOME: join(home, 'config'),
    TMPDIR: home,
    LANG: 'C.UTF-8',
  };
  const substitute = (text) => text.replaceAll('$DATA', data).replaceAll('$HOME', home);
  const failures = [];
  let count = 0;
  try {
    const segments = [[]];
    for (const item of items) {
      if (item.restart) segments.push([]);
      else segments.at(-1).push(item);
    }
    for (const calls of segments) {
      if (calls.length === 0) continue;
      const replies = runSegment(invoke, calls, env, substitute);
      if (replies.length !== calls.length) {
        failures.push(`${file}: ${calls.length} calls but ${replies.length} replies`);
        continue;
      }
      calls.forEach((call, k) => {
        count += 1;
        const reply = replies[k];
        const at = `${file}:${call.line + 1} ${call.name}`;
        if (call.error !== undefined) {
          const text = substitute(call.error);
          if (reply.err !== text) failures.push(`${at}\n  expected error: ${text}\n  got: ${JSON.stringify(reply)}`);
          else if (call.code !== undefined && (reply.code ?? 'failed') !== call.code)
            failures.push(`${at}\n  expected kind: ${call.code}\n  got: ${JSON.stringify(reply)}`);
        } else if (!('ok' in reply)) {
          failures.push(`${at}\n  expected a reply, got the error: ${reply.err}`);
        } else {
          const want = canonical(JSON.parse(substitute(call.reply)));
          const got = canonical(reply.ok);
          if (want !== got) failures.push(`${at}\n  expected: ${want}\n  got:      ${got}`);
        }
      });
    }
  } finally {
    rmSync(home, { recursive: true, force: true });
  }
  if (failures.length > 0) {
    console.error(failures.join('\n'));
    console.error(`${failures.length} of ${count} cases failed`);
    return 1;
  }
  console.log(`${count} cases passed`);
  return 0;
}

try {
  process.exitCode = main(process.argv.slice(2));
} catch (error) {
  console.error(error instanceof Error ? error.message : String(error));
  process.exitCode = 1;
}
