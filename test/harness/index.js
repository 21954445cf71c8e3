'use strict';
// What every suite file shares: the device backend chosen by VOLKNOB_BACKEND,
// and the module under test (VOLKNOB_MODULE, or the local build).

const path = require('node:path');

const root = path.resolve(__dirname, '..', '..');
const backendName = process.env.VOLKNOB_BACKEND || 'pulse';
const backend = require(`./backends/${backendName}`);
const modulePath = process.env.VOLKNOB_MODULE || path.join(root, 'build', 'Release', 'volknob.node');

// The keyboard the listener suite presses, and what it can do besides.
const keyboards = {
  x11: { module: './x11', caps: { display: true, serverDeath: true } },
  sendinput: { module: '../win/keyboard', caps: { display: false, serverDeath: false } },
  fake: { module: './fake-keyboard', caps: { display: false, serverDeath: true } },
  portal: { module: './portal', caps: { display: false, serverDeath: true } },
  kwin: { module: './kwin', caps: { display: false, serverDeath: true } },
};
// VOLKNOB_KEYBOARD=portal (KDE's chain over X) or kwin (on kwin_wayland) presses through the
// desktop portal instead of the backend's own keys.
const keyboardName = process.env.VOLKNOB_KEYBOARD || backend.caps.keys;
const keyboardKind = keyboards[keyboardName];
const keyboard = keyboardKind ? Object.assign(require(keyboardKind.module), { caps: keyboardKind.caps }) : null;

function loadModule() {
  return require(modulePath);
}

// volknob/devices as the package builds it, over the module under test.
function loadDevices() {
  const { createDevices, loadNative } = require('../../lib/devices');
  return createDevices(loadNative(modulePath));
}

// volknob/apps as the package builds it, over the module under test.
function loadApps() {
  const { createApps, loadNative } = require('../../lib/apps');
  return createApps(loadNative(modulePath));
}

// Single-precision product, truncated: what getVolume makes of a stored float.
const truncatedPercent = (scalar) => Math.trunc(Math.fround(Math.fround(scalar) * 100));
// Rounded instead: what the volume keys report for it.
const roundedPercent = (scalar) => Math.round(Math.fround(Math.fround(scalar) * 100));

// The percent a user sees for the device: what pactl prints on a sound
// server, the truncated product of the stored float elsewhere.
async function devicePercent(sink) {
  return backend.percent ? backend.percent(sink) : truncatedPercent(await backend.level(sink));
}

module.exports = {
  root,
  backend,
  keyboard,
  keyboardName,
  modulePath,
  loadModule,
  loadDevices,
  loadApps,
  truncatedPercent,
  roundedPercent,
  devicePercent,
};
