#!/usr/bin/env node
'use strict';
// Builds the modules that ship in the package, one per platform, in
// node-gyp-build's layout: prebuilds/linux-x64/volknob.napi.glibc.node from
// the local build and, where the cross compilers are installed, the same in
// prebuilds/linux-arm64/ and prebuilds/win32-x64/volknob.napi.node.
//   --host   this machine's prebuild only

const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { prebuildPath, localBuild } = require('./platform.js');

const root = path.resolve(__dirname, '..');

function run(script, args = []) {
  const result = spawnSync(process.execPath, [path.join(__dirname, script), ...args], { cwd: root, stdio: 'inherit' });
  if (result.status !== 0) process.exit(result.status ?? 1);
}

// Copies the module of a build folder to its prebuild name.
function ship(buildDir, platform, arch) {
  const source = path.join(buildDir, path.relative('build', localBuild));
  const target = prebuildPath(platform, arch);
  fs.mkdirSync(path.join(root, path.dirname(target)), { recursive: true });
  fs.copyFileSync(path.join(root, source), path.join(root, target));
  console.log(`${source} -> ${target}`);
}

const hostOnly = process.argv.includes('--host');
const installed = (command) => spawnSync('sh', ['-c', `command -v ${command}`], { stdio: 'ignore' }).status === 0;

run('build.js');
ship('build', process.platform, process.arch);

if (hostOnly) {
  console.log('prebuilds/linux-arm64 and prebuilds/win32-x64 skipped: --host');
  process.exit(0);
}

if (installed('aarch64-linux-gnu-g++')) {
  run('build.js', ['--arm64']);
  ship('build-arm64', 'linux', 'arm64');
} else {
  console.log('prebuilds/linux-arm64 skipped: aarch64-linux-gnu-g++ is not installed');
}

if (installed('x86_64-w64-mingw32-g++-posix')) {
  run('build.js', ['--win32']);
} else {
  console.log('prebuilds/win32-x64 skipped: x86_64-w64-mingw32-g++-posix is not installed');
}
