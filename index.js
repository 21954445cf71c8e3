'use strict';
// The package entry: the native module for this platform, a local build
// (build/Release/volknob.node) when there is one, else the prebuild tagged
// for this platform, architecture and C library. Its exports are handed on
// unchanged; when none loads, one Error tells what to do.

module.exports = require('./scripts/platform.js').loadModule();
