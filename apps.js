'use strict';
// volknob/apps: each application's own volume and mute on each output
// device, and a watcher of their changes, from the package's native module.

const { createApps, loadNative } = require('./lib/apps');

module.exports = createApps(require('./scripts/platform.js').loadModule(loadNative));
