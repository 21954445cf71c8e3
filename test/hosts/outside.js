'use strict';
// The rig of test/harness, for servers that test/hosts/linux.js started
// outside the host under test: the private PulseAudio and X server are
// named by the environment the host started with. Bun's process.env writes
// do not reach the C environment that libpulse and libxcb read, so a host
// cannot be pointed at servers that it starts itself.
// With VOLKNOB_TOOLS=ipc (an older system's root, where pactl and xkeys of
// this machine do not run), the process that started the host runs them,
// asked over the IPC channel: each call is { id, method, args }, each
// answer { id, value } or { id, error }.

const path = require('node:path');
const { controls } = require('../harness/backends/pactl');
const x11 = require('../harness/x11');

const root = path.resolve(__dirname, '..', '..');
const modulePath = process.env.VOLKNOB_MODULE || path.join(root, 'build', 'Release', 'volknob.node');
const truncatedPercent = (scalar) => Math.trunc(Math.fround(Math.fround(scalar) * 100));

// The named methods, each a call over the IPC channel, which holds the
// process up only while an answer is due.
function relayed(names) {
  const waiting = new Map();
  let last = 0;
  process.on('message', ({ id, value, error }) => {
    const call = waiting.get(id);
    waiting.delete(id);
    if (waiting.size === 0) process.channel.unref();
    if (error === undefined) call?.resolve(value);
    else call?.reject(new Error(error));
  });
  process.channel.unref();
  const call = (method, args) =>
    new Promise((resolve, reject) => {
      waiting.set(++last, { resolve, reject });
      process.channel.ref();
      process.send({ id: last, method, args });
    });
  return Object.fromEntries(names.map((name) => [name, (...args) => call(name, args)]));
}

const relay = process.env.VOLKNOB_TOOLS === 'ipc';
const device = relay ? relayed(Object.keys(controls(process.env))) : controls(process.env);
const press = relay ? relayed(['press']).press : x11.press;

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
  keyboard: { start: async () => {}, stop: () => x11.stop(), press, spacingMs: x11.spacingMs },
};
