'use strict';
// The Windows test rig (test/win/CMakeLists.txt: the Core Audio double, the
// key injector and the probes), cross-built into build-win32/test-rig/.
// Suites that run at the same time build it one at a time (flock), so that
// no two cmake runs write its folder at once.
//   node test/win/rig.js   builds it

const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const root = path.resolve(__dirname, '..', '..');
const rigBuildDir = path.join(root, 'build-win32', 'test-rig');

function cmake(args) {
  const result = spawnSync('flock', [path.join(rigBuildDir, '.lock'), 'cmake', ...args], {
    cwd: root,
    stdio: ['ignore', 'ignore', 'inherit'],
  });
  if (result.error) throw new Error(`flock cmake: ${result.error.message}`);
  if (result.status !== 0) throw new Error(`cmake ${args.join(' ')} exited with ${result.status}`);
}

function buildRig() {
  fs.mkdirSync(rigBuildDir, { recursive: true });
  cmake([
    '-S',
    path.join(root, 'test', 'win'),
    '-B',
    rigBuildDir,
    `-DCMAKE_TOOLCHAIN_FILE=${path.join(root, 'cmake', 'mingw-w64-x86_64.cmake')}`,
    '-DCMAKE_BUILD_TYPE=Release',
    `-DNODE_API_HEADERS_DIR=${require('node-api-headers').include_dir}`,
  ]);
  cmake(['--build', rigBuildDir, '--parallel', String(Math.max(2, os.availableParallelism?.() ?? os.cpus().length))]);
}

module.exports = { rigBuildDir, buildRig };

if (require.main === module) buildRig();
