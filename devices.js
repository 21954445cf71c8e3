'use strict';
// volknob/devices: every output and input device, the default input, and a
// watcher of their changes, from the package's second native module.

module.exports = require('./lib/devices').createDevices(require('./scripts/platform.js').loadModule('volknob_devices'));
