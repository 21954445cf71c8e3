// Type declarations of the ESM entry (index.mjs): the same functions as
// index.d.ts, as named exports and as the default export.
import * as volknob from './index.js';

export * from './index.js';
export default volknob;
