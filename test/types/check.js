#!/usr/bin/env node
'use strict';
// The types suite: tsc over the declaration tests of this folder and over
// every JavaScript and TypeScript example of the README, each written to
// readme/ as a file of its own. A README example that stops compiling
// against the shipped types fails the suite.

const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const root = path.resolve(__dirname, '..', '..');
const out = path.join(__dirname, 'readme');
const EXTENSIONS = { js: 'cjs', ts: 'ts' };
// What a short example uses without requiring it, as the README's first
// example of each API requires it.
const ENTRIES = { volknob: 'volknob', devices: 'volknob/devices', apps: 'volknob/apps' };

// Each ```js and ```ts block of the README: { line, language, code }, where
// line is the README's line of the block's first code line.
function examples(text) {
  const found = [];
  const fence = /^```(\w*)\n([\s\S]*?)^```$/gm;
  for (const match of text.matchAll(fence)) {
    if (!Object.hasOwn(EXTENSIONS, match[1])) continue;
    const line = text.slice(0, match.index).split('\n').length + 1;
    found.push({ line, language: match[1], code: match[2] });
  }
  return found;
}

// The example as a file: its first line requires what the code uses without
// requiring it and names the README line, so the example's line N is the
// file's line N + 1.
function exampleFile({ line, code }) {
  const missing = Object.entries(ENTRIES).filter(
    ([name]) => new RegExp(`\\b${name}\\.`).test(code) && !new RegExp(`\\b(const|let|var|import) ${name}\\b`).test(code),
  );
  const entries = missing.map(([name, entry]) => `const ${name} = require('${entry}');`).join(' ');
  return `${entries} // README.md, from line ${line}\n${code}`;
}

fs.rmSync(out, { recursive: true, force: true });
fs.mkdirSync(out);
const found = examples(fs.readFileSync(path.join(root, 'README.md'), 'utf8'));
if (found.length === 0) throw new Error('README.md has no ```js or ```ts example');
for (const example of found) {
  fs.writeFileSync(path.join(out, `line-${example.line}.${EXTENSIONS[example.language]}`), exampleFile(example));
}
const tsc = spawnSync(path.join(root, 'node_modules', '.bin', 'tsc'), ['--noEmit', '-p', __dirname], { stdio: 'inherit' });
process.exitCode = tsc.status ?? 1;
