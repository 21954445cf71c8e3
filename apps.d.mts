// Type declarations of the ESM entry of volknob/apps (apps.mjs).
import * as apps from './apps.js';

export * from './apps.js';
export default apps;
