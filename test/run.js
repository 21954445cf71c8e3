#!/usr/bin/env node
'use strict';
// Every test of the project: the C++ unit tests on the fakes, then the JS
// suite against each real backend that this machine can run. Each suite file
// starts its own private servers and stops them again.

const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const root = path.resolve(__dirname, '..');
const results = [];

function has(command) {
  return spawnSync('sh', ['-c', `command -v ${command}`], { stdio: 'ignore' }).status === 0;
}

function suite(name, command, args, env = {}) {
  console.log(`\n=== ${name}`);
  const result = spawnSync(command, args, { cwd: root, stdio: 'inherit', env: { ...process.env, ...env } });
  const ok = result.status === 0;
  results.push(`${ok ? 'ok  ' : 'FAIL'} ${name}`);
  return ok;
}

function skip(name, why) {
  console.log(`\n=== ${name}: skipped, ${why}`);
  results.push(`skip ${name} (${why})`);
}

const jsFiles = fs.readdirSync(path.join(root, 'test', 'js'))
  .filter((file) => file.endsWith('.test.js'))
  .map((file) => path.join('test', 'js', file));

if (suite('build', process.execPath, [path.join('scripts', 'build.js'), '--tests'])) {
  suite('C++ unit tests', 'ctest', ['--test-dir', 'build', '--output-on-failure']);
  suite('JS suite on PulseAudio', process.execPath, ['--test', ...jsFiles], { VOLKNOB_BACKEND: 'pulse' });
  if (has('pipewire') && has('wireplumber') && has('pipewire-pulse')) {
    suite('JS suite on PipeWire', process.execPath, ['--test', ...jsFiles], { VOLKNOB_BACKEND: 'pipewire' });
  } else {
    skip('JS suite on PipeWire', 'pipewire, wireplumber or pipewire-pulse not installed');
  }
}

console.log(`\n${results.join('\n')}`);
process.exit(results.some((line) => line.startsWith('FAIL')) ? 1 : 0);
