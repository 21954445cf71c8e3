// Type declarations of the ESM entry of volknob/devices (devices.mjs).
import * as devices from './devices.js';

export * from './devices.js';
export default devices;
