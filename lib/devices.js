'use strict';
// The JavaScript side of volknob/devices over the package's native module:
// the device functions as they are, and watch() as a DeviceWatcher.

const { loadApi } = require('./native');
const { defineWatcher, watchWith } = require('./watcher');

const loadNative = (file) => loadApi(file, 'devices');

function createDevices(native) {
  const DeviceWatcher = defineWatcher('DeviceWatcher', native.watch, (type, device) =>
    device === undefined ? { type } : { type, device },
  );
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
    watch: watchWith(DeviceWatcher),
    DeviceWatcher,
  };
}

module.exports = { createDevices, loadNative };
