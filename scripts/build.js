#!/usr/bin/env node
'use strict';
// Builds build/Release/volknob.node with CMake, against the Node-API headers
// of the npm packages, so nothing is downloaded.
//   --if-missing  skip when a prebuild for this platform ships with the package
//   --tests       also build the C++ unit tests and the X11 test tools

const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const root = path.resolve(__dirname, '..');
const buildDir = path.join(root, 'build');
const args = new Set(process.argv.slice(2));

function step(command, commandArgs) {
  const result = spawnSync(command, commandArgs, { cwd: root, stdio: 'inherit' });
  if (result.error) throw new Error(`${command}: ${result.error.message}`);
  if (result.status !== 0) process.exit(result.status ?? 1);
}

const prebuild = path.join(root, 'prebuilds', `${process.platform}-${process.arch}`, 'volknob.node');
if (args.has('--if-missing') && fs.existsSync(prebuild)) process.exit(0);

step('cmake', [
  '-S', root,
  '-B', buildDir,
  '-DCMAKE_BUILD_TYPE=Release',
  `-DNODE_API_HEADERS_DIR=${require('node-api-headers').include_dir}`,
  `-DNODE_ADDON_API_DIR=${path.dirname(require.resolve('node-addon-api/package.json'))}`,
  // Without --tests the build keeps whatever the build folder was set up with.
  ...(args.has('--tests') ? ['-DVOLKNOB_BUILD_TESTS=ON'] : []),
]);
step('cmake', ['--build', buildDir, '--parallel', String(Math.max(2, os.availableParallelism?.() ?? os.cpus().length))]);
