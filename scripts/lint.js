#!/usr/bin/env node
'use strict';
// Biome over the JavaScript and TypeScript (its recommended lint rules and its
// formatter, biome.json), clang-format over every C and C++ file, the floors
// of src/'s includes, and clang-tidy over the sources that build here (the
// Windows files need the Windows headers), against the compile commands of
// build/.

const { spawnSync, spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const root = path.resolve(__dirname, '..');
const files = spawnSync('git', ['ls-files', '*.cc', '*.c', '*.h'], { cwd: root, encoding: 'utf8' }).stdout.split('\n').filter(Boolean);

const biome = spawnSync(path.join(root, 'node_modules', '.bin', 'biome'), ['check', '--error-on-warnings', '.'], {
  cwd: root,
  stdio: 'inherit',
});
if (biome.error) throw biome.error;

const format = spawnSync('clang-format', ['--dry-run', '-Werror', ...files], { cwd: root, stdio: 'inherit' });
if (format.error) throw format.error;

// The floors of src/, from the module entry down: a file includes its own
// folder's headers and those of the floors below, never one above or beside.
// The listener sits above volume, whose volume control it shares.
const floors = { addon: 6, listener: 5, devices: 5, apps: 5, volume: 4, endpoint: 3, pulse: 2, core_audio: 2, records: 1, common: 1 };
const upward = [];
for (const file of files.filter((name) => name.startsWith('src/'))) {
  const from = file.split('/')[1];
  for (const [, to] of fs.readFileSync(path.join(root, file), 'utf8').matchAll(/^#include "([a-z_]+)\//gm)) {
    if (to !== from && !(floors[to] < floors[from])) upward.push(`${file} includes ${to}/`);
  }
}
for (const line of upward) console.log(`floors: ${line}`);

const database = path.join(root, 'build', 'compile_commands.json');
if (!fs.existsSync(database)) throw new Error('build/compile_commands.json is missing: run `node scripts/build.js --tests` first');
const compiled = new Set(JSON.parse(fs.readFileSync(database, 'utf8')).map((entry) => path.resolve(entry.directory, entry.file)));
const tidyFiles = files.filter((file) => file.endsWith('.cc') && compiled.has(path.join(root, file)));

// One clang-tidy per core; each file is parsed on its own anyway.
async function tidy() {
  const queue = [...tidyFiles];
  let failed = false;
  const worker = async () => {
    for (let file = queue.shift(); file; file = queue.shift()) {
      const child = spawn('clang-tidy', ['--quiet', '-p', path.join(root, 'build'), file], { cwd: root });
      let output = '';
      child.stdout.on('data', (chunk) => (output += chunk));
      child.stderr.on('data', (chunk) => (output += chunk));
      const code = await new Promise((resolve) => child.on('close', resolve));
      if (code !== 0) {
        failed = true;
        process.stdout.write(output);
      }
    }
  };
  await Promise.all(Array.from({ length: Math.max(2, os.availableParallelism?.() ?? os.cpus().length) }, worker));
  return !failed;
}

tidy().then((tidyOk) => {
  console.log(
    `biome: ${biome.status === 0 ? 'clean' : 'findings'}; clang-format: ${format.status === 0 ? 'clean' : 'differences'} (${files.length} files); floors: ${upward.length === 0 ? 'clean' : 'upward includes'}; clang-tidy: ${tidyOk ? 'clean' : 'findings'} (${tidyFiles.length} files)`,
  );
  process.exit(biome.status === 0 && format.status === 0 && upward.length === 0 && tidyOk ? 0 : 1);
});
