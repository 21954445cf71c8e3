'use strict';
// volknob/devices: every output and input device, the default input, and a
// watcher of their changes, from the package's native module.

const { createDevices, loadNative } = require('./lib/devices');

module.exports = createDevices(require('./scripts/platform.js').loadModule(loadNative));
