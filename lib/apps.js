'use strict';
// The JavaScript side of volknob/apps over the package's native module:
// the application functions as they are, and watch() as an AppWatcher.

const { loadApi } = require('./native');
const { defineWatcher, watchWith } = require('./watcher');

const loadNative = (file) => loadApi(file, 'apps');

function createApps(native) {
  const AppWatcher = defineWatcher('AppWatcher', native.watch, (type, app) => (app === undefined ? { type } : { type, app }));
  return {
    list: native.list,
    getVolume: native.getVolume,
    setVolume: native.setVolume,
    getMute: native.getMute,
    setMute: native.setMute,
    watch: watchWith(AppWatcher),
    AppWatcher,
  };
}

module.exports = { createApps, loadNative };
