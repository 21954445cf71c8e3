'use strict';
// Where the package runs, which prebuild each place gets, and what a user
// does when no native module loads there. Shared by the package entry, the
// build command and the doctor.

const path = require('node:path');

const root = path.resolve(__dirname, '..');
// Where a local build puts the package's one native module.
const localBuild = path.join('build', 'Release', 'volknob.node');
const sourcePackages = 'cmake g++ libpulse-dev libxcb1-dev';
// The command that builds the module from the installed package's sources
// into localBuild: the package's own bin, so it runs from any project that
// depends on it. Under Yarn's Plug'n'Play there is no node_modules/.bin, and
// npx would fetch another copy of the package to build in.
function buildCommand() {
  return process.versions.pnp ? 'yarn volknob build' : 'npx volknob build';
}

// node-gyp-build's C library tag: Alpine's musl, else glibc.
function libc() {
  return require('node:fs').existsSync('/etc/alpine-release') ? 'musl' : 'glibc';
}

// This host as the messages name it: linux-x64 (glibc), win32-x64.
function target() {
  return `${process.platform}-${process.arch}${process.platform === 'linux' ? ` (${libc()})` : ''}`;
}

// The prebuild's path inside the package, in node-gyp-build's layout.
function prebuildPath(platform = process.platform, arch = process.arch) {
  const tags = platform === 'linux' ? `napi.${libc()}` : 'napi';
  return path.join('prebuilds', `${platform}-${arch}`, `volknob.${tags}.node`);
}

// The files that may hold the module, in the order to try them: a local
// build when there is one, then the prebuild whose tags fit this host best,
// as node-gyp-build judges them.
function moduleCandidates() {
  const fs = require('node:fs');
  const candidates = [];
  const local = path.join(root, localBuild);
  if (fs.existsSync(local)) candidates.push(local);
  const prebuild = bestPrebuild();
  if (prebuild) candidates.push(prebuild);
  return candidates;
}

function bestPrebuild() {
  const fs = require('node:fs');
  const nodeGypBuild = require('node-gyp-build');
  const folder = path.join(root, 'prebuilds', `${process.platform}-${process.arch}`);
  let files = [];
  try {
    files = fs.readdirSync(folder).filter((file) => file.startsWith('volknob.') && file.endsWith('.node'));
  } catch {
    // no prebuilds for this platform
  }
  const runtime = process.versions.electron ? 'electron' : 'node';
  const best = files
    .map(nodeGypBuild.parseTags)
    .filter(nodeGypBuild.matchTags(runtime, process.versions.modules))
    .sort(nodeGypBuild.compareTags(runtime))[0];
  return best ? path.join(folder, best.file) : null;
}

// The file loadModule would try first, or an Error when there is none.
function resolveModule() {
  const [first] = moduleCandidates();
  if (!first) throw new Error(`no volknob module for ${process.platform}-${process.arch}`);
  return first;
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
  return `build it from source: install CMake, a C++17 compiler and the libpulse and libxcb headers (Debian/Ubuntu: sudo apt-get install ${sourcePackages}), then run \`${buildCommand()}\``;
}

// Loads the native module (see resolveModule) with `load(file)`, or throws
// one Error that names the platform, what was looked for, why it failed and
// the fix.
function loadModule(load = require) {
  const notSupported = unsupported();
  if (notSupported) throw new Error(`volknob: ${notSupported}`);
  // A local build made for another machine (a clone shared with another
  // architecture) falls back to the prebuild, and the other way round.
  const failures = [];
  for (const file of moduleCandidates()) {
    try {
      return load(file);
    } catch (error) {
      failures.push({ file, error });
    }
  }
  const looked = [localBuild, prebuildPath()].join(' and ');
  const why = failures.length
    ? failures.map(({ file, error }) => `${path.relative(root, file)} does not load: ${String(error.message).split('\n')[0]}`).join('; ')
    : 'neither is there';
  throw new Error(`volknob: no native module loads on ${target()}. Looked for ${looked}; ${why}. To fix it, ${fix()}.`, {
    cause: failures.at(-1)?.error,
  });
}

module.exports = { root, loadModule, localBuild, sourcePackages, libc, target, prebuildPath, resolveModule, unsupported, fix };
