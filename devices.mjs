// ESM entry of volknob/devices: the same functions as devices.js, as named
// exports and as the default export.
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const devices = require('./devices.js');

export const {
  list,
  getVolume,
  setVolume,
  getMute,
  setMute,
  setDefault,
  getInputVolume,
  setInputVolume,
  getInputMute,
  setInputMute,
  watch,
  DeviceWatcher,
} = devices;

export default devices;
