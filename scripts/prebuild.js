#!/usr/bin/env node
'use strict';
// Builds the modules that ship in the package, in node-gyp-build's layout:
// prebuilds/linux-x64/volknob.napi.glibc.node and volknob_devices.napi.glibc.node
// from the local build and, where
// mingw-w64 is installed, prebuilds/win32-x64/volknob.napi.node.

const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { prebuildPath, localBuilds } = require('./platform.js');

const root = path.resolve(__dirname, '..');

function run(script, args = []) {
  const result = spawnSync(process.execPath, [path.join(__dirname, script), ...args], { cwd: root, stdio: 'inherit' });
  if (result.status !== 0) process.exit(result.status ?? 1);
}

run('build.js');
for (const name of ['volknob', 'volknob_devices']) {
  const target = prebuildPath(process.platform, process.arch, name);
  fs.mkdirSync(path.join(root, path.dirname(target)), { recursive: true });
  fs.copyFileSync(path.join(root, localBuilds[name]), path.join(root, target));
  console.log(`${localBuilds[name]} -> ${target}`);
}

if (spawnSync('sh', ['-c', 'command -v x86_64-w64-mingw32-g++-posix'], { stdio: 'ignore' }).status === 0) {
  run('build.js', ['--win32']);
} else {
  console.log('prebuilds/win32-x64 skipped: x86_64-w64-mingw32-g++-posix is not installed');
}
