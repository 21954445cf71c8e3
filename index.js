'use strict';
// Loads the native module for this platform: a shipped prebuild first, then a
// local build. The module's exports are handed on unchanged.

const path = require('node:path');

const candidates = [
  path.join(__dirname, 'prebuilds', `${process.platform}-${process.arch}`, 'volknob.node'),
  path.join(__dirname, 'build', 'Release', 'volknob.node'),
];

function load() {
  const errors = [];
  for (const candidate of candidates) {
    try {
      return require(candidate);
    } catch (error) {
      if (error.code !== 'MODULE_NOT_FOUND') throw error;
      errors.push(candidate);
    }
  }
  throw new Error(`volknob: no native module for ${process.platform}-${process.arch}; looked in ${errors.join(', ')}. Run \`npm run build\`.`);
}

module.exports = load();
