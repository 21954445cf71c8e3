// ESM entry: the same native exports as index.js, as named exports and as
// the default export.
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const volknob = require('./index.js');

export const { version, copyright, startVolumeKeyListen, stopVolumeKeyListen, setVolumeStep, getVolume, setVolume, getMute, setMute } =
  volknob;

export default volknob;
