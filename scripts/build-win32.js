#!/usr/bin/env node
'use strict';
// Cross-builds the Windows x64 module with mingw-w64 into build-win32/ and
// copies it to prebuilds/win32-x64/volknob.node.

const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const root = path.resolve(__dirname, '..');
const buildDir = path.join(root, 'build-win32');

function step(command, commandArgs) {
  const result = spawnSync(command, commandArgs, { cwd: root, stdio: 'inherit' });
  if (result.error) throw new Error(`${command}: ${result.error.message}`);
  if (result.status !== 0) process.exit(result.status ?? 1);
}

step('cmake', [
  '-S', root,
  '-B', buildDir,
  `-DCMAKE_TOOLCHAIN_FILE=${path.join(root, 'cmake', 'mingw-w64-x86_64.cmake')}`,
  '-DCMAKE_BUILD_TYPE=Release',
  `-DNODE_API_HEADERS_DIR=${require('node-api-headers').include_dir}`,
  `-DNODE_ADDON_API_DIR=${path.dirname(require.resolve('node-addon-api/package.json'))}`,
]);
step('cmake', ['--build', buildDir, '--parallel', String(Math.max(2, os.availableParallelism?.() ?? os.cpus().length))]);

const built = path.join(buildDir, 'Release', 'volknob.node');
const prebuildDir = path.join(root, 'prebuilds', 'win32-x64');
fs.mkdirSync(prebuildDir, { recursive: true });
fs.copyFileSync(built, path.join(prebuildDir, 'volknob.node'));
console.log(`${path.relative(root, built)} -> ${path.relative(root, path.join(prebuildDir, 'volknob.node'))}`);
