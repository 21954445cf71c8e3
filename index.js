'use strict';
// Loads the native module through node-gyp-build: a local build
// (build/Release/volknob.node) when there is one, else the prebuild tagged
// for this platform, architecture and C library. The module's exports are
// handed on unchanged; when none loads, one Error tells what to do.

const path = require('node:path');
const nodeGypBuild = require('node-gyp-build');
const platform = require('./scripts/platform.js');

function load() {
  const notSupported = platform.unsupported();
  if (notSupported) throw new Error(`volknob: ${notSupported}`);
  let file;
  try {
    file = nodeGypBuild.resolve(__dirname);
    return require(file);
  } catch (error) {
    const target = `${process.platform}-${process.arch}${process.platform === 'linux' ? ` (${platform.libc()})` : ''}`;
    const looked = [platform.localBuild, platform.prebuildPath()].join(' and ');
    const why = file
      ? `${path.relative(__dirname, file)} does not load: ${String(error.message).split('\n')[0]}`
      : 'neither is there';
    throw new Error(`volknob: no native module loads on ${target}. Looked for ${looked}; ${why}. To fix it, ${platform.fix()}.`, {
      cause: error,
    });
  }
}

module.exports = load();
