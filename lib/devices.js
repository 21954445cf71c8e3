'use strict';
// The JavaScript side of volknob/devices over its native module: the device
// functions as they are, and watch() as an EventEmitter in the manner of
// fs.watch, with close(), ref() and unref().

const { EventEmitter } = require('node:events');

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
    if (listener !== undefined && typeof listener !== 'function') throw new TypeError('Invalid arguments');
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

module.exports = { createDevices };
