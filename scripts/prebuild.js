#!/usr/bin/env node
'use strict';
// Builds the modules that ship in the package, in node-gyp-build's layout:
// prebuilds/linux-x64/volknob.napi.glibc.node from the local build and, where
// the cross compilers are installed, prebuilds/linux-arm64/volknob.napi.glibc.node
// and prebuilds/win32-x64/volknob.napi.node.

const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { prebuildPath } = require('./platform.js');

const root = path.resolve(__dirname, '..');

function run(script, args = []) {
  const result = spawnSync(process.execPath, [path.join(__dirname, script), ...args], { cwd: root, stdio: 'inherit' });
  if (result.status !== 0) process.exit(result.status ?? 1);
}

run('build.js');
const target = prebuildPath();
fs.mkdirSync(path.join(root, path.dirname(target)), { recursive: true });
fs.copyFileSync(path.join(root, 'build', 'Release', 'volknob.node'), path.join(root, target));
console.log(`build/Release/volknob.node -> ${target}`);

const installed = (command) => spawnSync('sh', ['-c', `command -v ${command}`], { stdio: 'ignore' }).status === 0;

if (installed('aarch64-linux-gnu-g++')) {
  run('build.js', ['--arm64']);
  const arm64Target = path.join(root, 'prebuilds', 'linux-arm64');
  fs.mkdirSync(arm64Target, { recursive: true });
  fs.copyFileSync(path.join(root, 'build-arm64', 'Release', 'volknob.node'), path.join(arm64Target, 'volknob.napi.glibc.node'));
  console.log('build-arm64/Release/volknob.node -> prebuilds/linux-arm64/volknob.napi.glibc.node');
} else {
  console.log('prebuilds/linux-arm64 skipped: aarch64-linux-gnu-g++ is not installed');
}

if (installed('x86_64-w64-mingw32-g++-posix')) {
  run('build.js', ['--win32']);
} else {
  console.log('prebuilds/win32-x64 skipped: x86_64-w64-mingw32-g++-posix is not installed');
}
