'use strict';
// The rig of test/harness, for servers that test/hosts/linux.js started
// outside the host under test: the private PulseAudio and X server are
// named by the environment the host started with. Bun's process.env writes
// do not reach the C environment that libpulse and libxcb read, so a host
// cannot be pointed at servers that it starts itself.

const path = require('node:path');
const { controls } = require('../harness/backends/pactl');
const x11 = require('../harness/x11');

const root = path.resolve(__dirname, '..', '..');
const modulePath = process.env.VOLKNOB_MODULE || path.join(root, 'build', 'Release', 'volknob.node');
const device = controls(process.env);
const truncatedPercent = (scalar) => Math.trunc(Math.fround(Math.fround(scalar) * 100));

module.exports = {
  root,
  modulePath,
  loadModule: () => require(modulePath),
  loadDevices: () => {
    const { createDevices, loadNative } = require('../../lib/devices');
    return createDevices(loadNative(modulePath));
  },
  truncatedPercent,
  devicePercent: () => device.percent(),
  backend: { name: 'pulse', caps: { exactFloat: false }, ...device, async start() {}, async stop() {} },
  // Presses go to the X server of DISPLAY; stop() ends the injector only.
  keyboard: { start: async () => {}, stop: () => x11.stop(), press: x11.press, spacingMs: x11.spacingMs },
};
