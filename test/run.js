#!/usr/bin/env node
'use strict';
// Every test of the project, in one run: the C++ unit tests, the JS suite
// against each real backend this machine has, the CLI, the types, the packed
// package, the Windows module under Wine, and the lint. Each suite starts its
// own private servers and stops them again. `node test/run.js NAME...` runs
// only the suites whose names contain one of the words.

const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const root = path.resolve(__dirname, '..');
const only = process.argv.slice(2);
const results = [];

function has(...commands) {
  return commands.every((command) => spawnSync('sh', ['-c', `command -v ${command}`], { stdio: 'ignore' }).status === 0);
}

function wanted(name) {
  return only.length === 0 || only.some((word) => name.toLowerCase().includes(word.toLowerCase()));
}

function suite(name, command, args, env = {}) {
  if (!wanted(name)) return true;
  console.log(`\n=== ${name}`);
  const started = Date.now();
  const result = spawnSync(command, args, { cwd: root, stdio: 'inherit', env: { ...process.env, ...env } });
  const ok = result.status === 0;
  results.push(`${ok ? 'ok  ' : 'FAIL'} ${name} (${((Date.now() - started) / 1000).toFixed(1)} s)`);
  return ok;
}

function skip(name, why) {
  if (!wanted(name)) return;
  console.log(`\n=== ${name}: skipped, ${why}`);
  results.push(`skip ${name}: ${why}`);
}

const node = process.execPath;
const testFiles = (dir) =>
  fs.readdirSync(path.join(root, dir)).filter((file) => file.endsWith('.test.js')).map((file) => path.join(dir, file));

// The prebuilds come first: the suites that load the package entry, which
// takes the local build and else a prebuild, and those of the packed package
// must not meet a stale one.
if (suite('build', node, ['scripts/build.js', '--tests']) && suite('prebuild', node, ['scripts/prebuild.js'])) {
  suite('C++ unit tests', 'ctest', ['--test-dir', 'build', '--output-on-failure']);
  suite('JS suite on PulseAudio', node, ['--test', ...testFiles('test/js')], { VOLKNOB_BACKEND: 'pulse' });
  if (has('pipewire', 'wireplumber', 'pipewire-pulse', 'dbus-daemon')) {
    suite('JS suite on PipeWire', node, ['--test', ...testFiles('test/js')], { VOLKNOB_BACKEND: 'pipewire' });
  } else {
    skip('JS suite on PipeWire', 'pipewire, wireplumber, pipewire-pulse or dbus-daemon is not installed');
  }
  suite('JS suite on the fake platform', node, ['--test', ...testFiles('test/js')], { VOLKNOB_BACKEND: 'fake' });
  suite('CLI', node, ['--test', ...testFiles('test/cli')]);
  suite('types', path.join(root, 'node_modules', '.bin', 'tsc'), ['--noEmit', '-p', 'test/types']);
  suite('packed package', node, ['--test', ...testFiles('test/package')]);
  suite('package lint: publint', path.join(root, 'node_modules', '.bin', 'publint'), ['--strict']);
  suite('package lint: types (attw)', path.join(root, 'node_modules', '.bin', 'attw'), ['--pack', '.']);
  if (has('x86_64-w64-mingw32-g++-posix', 'wine')) {
    suite('Windows module under Wine', node, ['test/win/run.js']);
  } else {
    skip('Windows module under Wine', 'mingw-w64 or wine is not installed');
  }
  if (has('aarch64-linux-gnu-g++', 'qemu-aarch64')) {
    suite('hosts: JS suite on linux-arm64 under qemu', node, ['test/hosts/arm64.js']);
  } else {
    skip('hosts: JS suite on linux-arm64 under qemu', 'g++-aarch64-linux-gnu or qemu-user is not installed');
  }
  suite('hosts: Node.js 18 to 26, Bun and Deno', node, ['test/hosts/linux.js']);
  if (has('x86_64-w64-mingw32-g++-posix', 'wine')) {
    suite('hosts: node.exe 18, 20 and 22 under Wine', node, ['test/hosts/wine.js']);
  } else {
    skip('hosts: node.exe 18, 20 and 22 under Wine', 'mingw-w64 or wine is not installed');
  }
  suite('lint', node, ['scripts/lint.js']);
}

console.log(`\n${results.join('\n')}`);
process.exit(results.some((line) => line.startsWith('FAIL')) ? 1 : 0);
