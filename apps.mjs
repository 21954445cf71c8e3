// ESM entry of volknob/apps: the same functions as apps.js, as named
// exports and as the default export.
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const apps = require('./apps.js');

export const { list, getVolume, setVolume, getMute, setMute, watch, AppWatcher } = apps;

export default apps;
