#!/usr/bin/env node
'use strict';
// Builds the module with CMake, against the Node-API headers of the npm
// packages, so nothing is downloaded.
//   (no option)   build/Release/volknob.node for this machine
//   --tests       also build the C++ unit tests and the X11 test tools
//   --win32       cross-build the Windows x64 module with mingw-w64 into
//                 build-win32/ and copy it to prebuilds/win32-x64/
//   --sanitize=address|thread  build under ASan and UBSan, or under TSan,
//                 into build-asan/ or build-tsan/
//   --arm64       cross-build the Linux arm64 module with g++-aarch64-linux-gnu
//                 into build-arm64/

const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { sourcePackages } = require('./platform.js');

const root = path.resolve(__dirname, '..');
const args = new Set(process.argv.slice(2));
const win32 = args.has('--win32');
const sanitizerDirs = { address: 'build-asan', thread: 'build-tsan' };
const sanitize = [...args].find((arg) => arg.startsWith('--sanitize='))?.slice('--sanitize='.length);
if (sanitize !== undefined && !sanitizerDirs[sanitize]) throw new Error(`--sanitize: address or thread, not ${sanitize}`);
const arm64 = args.has('--arm64');
const buildDir = path.join(root, win32 ? 'build-win32' : arm64 ? 'build-arm64' : sanitize ? sanitizerDirs[sanitize] : 'build');

// Two builds into one folder at once would write the same files: a second
// one waits for the first under flock (util-linux), and then finds it done.
if (process.env.VOLKNOB_BUILD_LOCKED !== buildDir && spawnSync('sh', ['-c', 'command -v flock'], { stdio: 'ignore' }).status === 0) {
  fs.mkdirSync(buildDir, { recursive: true });
  const locked = spawnSync('flock', [path.join(buildDir, '.lock'), process.execPath, __filename, ...process.argv.slice(2)], {
    stdio: 'inherit',
    env: { ...process.env, VOLKNOB_BUILD_LOCKED: buildDir },
  });
  process.exit(locked.status ?? 1);
}

function step(command, commandArgs) {
  const result = spawnSync(command, commandArgs, { cwd: root, stdio: 'inherit' });
  if (result.error?.code === 'ENOENT') {
    console.error(
      `volknob: ${command} is not installed; a source build needs CMake, a C++17 compiler and the libpulse and libxcb headers (Debian/Ubuntu: sudo apt-get install ${sourcePackages})`,
    );
    process.exit(1);
  }
  if (result.error) throw new Error(`${command}: ${result.error.message}`);
  if (result.status !== 0) process.exit(result.status ?? 1);
}

step('cmake', [
  '-S',
  root,
  '-B',
  buildDir,
  '-DCMAKE_BUILD_TYPE=Release',
  `-DNODE_API_HEADERS_DIR=${require('node-api-headers').include_dir}`,
  `-DNODE_ADDON_API_DIR=${path.dirname(require.resolve('node-addon-api/package.json'))}`,
  ...(win32 ? [`-DCMAKE_TOOLCHAIN_FILE=${path.join(root, 'cmake', 'mingw-w64-x86_64.cmake')}`] : []),
  ...(arm64 ? [`-DCMAKE_TOOLCHAIN_FILE=${path.join(root, 'cmake', 'aarch64-linux-gnu.cmake')}`] : []),
  // Without --tests the build keeps whatever the build folder was set up with.
  ...(args.has('--tests') ? ['-DVOLKNOB_BUILD_TESTS=ON'] : []),
  ...(sanitize ? [`-DVOLKNOB_SANITIZE=${sanitize}`] : []),
]);
step('cmake', ['--build', buildDir, '--parallel', String(Math.max(2, os.availableParallelism?.() ?? os.cpus().length))]);

if (win32) {
  const target = path.join(root, 'prebuilds', 'win32-x64');
  fs.mkdirSync(target, { recursive: true });
  // Renamed into place: a suite that reads the prebuild meanwhile sees the old file or the new one, never half of one.
  const staged = path.join(target, `.volknob.napi.node.${process.pid}`);
  fs.copyFileSync(path.join(buildDir, 'Release', 'volknob.node'), staged);
  fs.renameSync(staged, path.join(target, 'volknob.napi.node'));
  console.log('build-win32/Release/volknob.node -> prebuilds/win32-x64/volknob.napi.node');
}
