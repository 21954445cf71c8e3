'use strict';
// The JavaScript side of volknob/apps over the package's native module:
// the application functions, and watch() as an AppWatcher.

const { loadApi } = require('./native');
const { defineWatcher, watchWith } = require('./watcher');

const loadNative = (file) => loadApi(file, 'apps');

// How long a thread's calls rest before it lets go of what it keeps between
// them: on Linux the streams' listing, kept current by the server's events,
// which the server would otherwise hold for a thread that no longer reads.
const KEPT_FOR_MS = 1000;

function createApps(native) {
  const AppWatcher = defineWatcher('AppWatcher', native.watch, (type, app) => (app === undefined ? { type } : { type, app }));
  let rest = null;
  const forget = () => {
    rest = null;
    native.forgetKept();
  };
  const rested = () => {
    if (rest !== null && typeof rest.refresh === 'function') {
      rest.refresh();
      return;
    }
    if (rest !== null) return;
    rest = setTimeout(forget, KEPT_FOR_MS);
    // Never what keeps the process or a Worker running.
    if (typeof rest.unref === 'function') rest.unref();
    else globalThis.Deno?.unrefTimer?.(rest);
  };
  // Each keeps its native function's name, and its arity of 0.
  const resting = (name) =>
    ({
      [name](...args) {
        try {
          return native[name](...args);
        } finally {
          rested();
        }
      },
    })[name];
  const calls = Object.fromEntries(['list', 'getVolume', 'setVolume', 'getMute', 'setMute'].map((name) => [name, resting(name)]));
  return { ...calls, watch: watchWith(AppWatcher), AppWatcher };
}

module.exports = { createApps, loadNative };
