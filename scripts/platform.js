'use strict';
// Where the package runs, which prebuild each place gets, and what a user
// does when no native module loads there. Shared by the package entry and
// the install step.

const path = require('node:path');

const root = path.resolve(__dirname, '..');
const localBuild = path.join('build', 'Release', 'volknob.node');
const sourcePackages = 'cmake g++ libpulse-dev libxcb1-dev';

// node-gyp-build's C library tag: Alpine's musl, else glibc.
function libc() {
  return require('node:fs').existsSync('/etc/alpine-release') ? 'musl' : 'glibc';
}

// The prebuild's path inside the package, in node-gyp-build's layout.
function prebuildPath(platform = process.platform, arch = process.arch) {
  const tags = platform === 'linux' ? `napi.${libc()}` : 'napi';
  return path.join('prebuilds', `${platform}-${arch}`, `volknob.${tags}.node`);
}

// Why this platform cannot have the module at all, or null. Linux builds
// from source on any architecture; Windows has the x64 prebuild only.
function unsupported(platform = process.platform, arch = process.arch) {
  if (platform === 'linux' || (platform === 'win32' && arch === 'x64')) return null;
  const name = { darwin: 'macOS', win32: 'Windows' }[platform] ?? platform;
  return `${name} (${platform}-${arch}) is not supported: volknob runs on Linux and on Windows x64`;
}

// The one-line fix when the module does not load on a supported platform.
function fix(platform = process.platform) {
  if (platform === 'win32') return 'reinstall the package (npm install volknob) to restore its prebuild';
  return `build it from source: install CMake, a C++17 compiler and the libpulse and libxcb headers (Debian/Ubuntu: sudo apt-get install ${sourcePackages}), then run \`npm rebuild volknob\``;
}

module.exports = { root, localBuild, sourcePackages, libc, prebuildPath, unsupported, fix };
