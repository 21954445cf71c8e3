'use strict';
// The JavaScript side of volknob/devices over the package's native module:
// the device functions as they are, and watch() as an EventEmitter in the
// manner of fs.watch, with close(), ref() and unref().

const { EventEmitter } = require('node:events');

// The device functions of the native module file at `file`: the file that
// the package entry loads, so both share the one library and its state. The
// core exports' version() installs them on an object that asks for them by
// its "volknob:api" property (removed then). A second initialisation of the
// file would not do: Bun and Deno hand out the first one's exports again.
function loadNative(file) {
  const exports = {};
  Object.defineProperty(exports, 'volknob:api', { value: 'devices', configurable: true });
  require(file).version(exports);
  return exports;
}

function createDevices(native) {
  class DeviceWatcher extends EventEmitter {
    #handle;

    constructor() {
      super();
      this.#handle = native.watch((type, device) => {
        this.emit('change', device === undefined ? { type } : { type, device });
      });
    }

    // Stops watching; no 'change' follows, even one already on its way.
    close() {
      if (this.#handle === null) return this;
      this.#handle.close();
      this.#handle = null;
      process.nextTick(() => this.emit('close'));
      return this;
    }

    // Whether the watcher keeps the event loop alive; it does until unref().
    ref() {
      this.#handle?.ref();
      return this;
    }

    unref() {
      this.#handle?.unref();
      return this;
    }
  }

  function watch(listener) {
    if (listener !== undefined && typeof listener !== 'function') {
      throw Object.assign(new TypeError('Invalid arguments'), { code: 'VOLKNOB_BAD_ARGUMENT' });
    }
    const watcher = new DeviceWatcher();
    if (listener) watcher.on('change', listener);
    return watcher;
  }

  return {
    list: native.list,
    getVolume: native.getVolume,
    setVolume: native.setVolume,
    getMute: native.getMute,
    setMute: native.setMute,
    setDefault: native.setDefault,
    getInputVolume: native.getInputVolume,
    setInputVolume: native.setInputVolume,
    getInputMute: native.getInputMute,
    setInputMute: native.setInputMute,
    watch,
    DeviceWatcher,
  };
}

module.exports = { createDevices, loadNative };
