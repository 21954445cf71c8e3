'use strict';
// The fake platform (test/fake): build/volknob_fake.node, the module's own
// logic and Node-API glue linked against a fake endpoint and key source that
// talk to in-memory servers (test/fake/server.js), and a fake device
// directory and watcher over the same servers.
// This backend runs the audio server, which holds two outputs and an input,
// each with a float level kept exactly and a mute flag; the default output
// is the core module's device, which deviceGone/deviceBack take away and
// give back. The
// folder of the servers' sockets is named by VOLKNOB_FAKE_DIR, which child
// processes inherit, so a listener in a child gets the same presses.

const { execFileSync } = require('node:child_process');
const path = require('node:path');
const p = require('../processes');
const fake = require('../../fake/client');

const root = path.resolve(__dirname, '..', '..', '..');
// Set before the harness reads it, and inherited by the suite's children.
if (!process.env.VOLKNOB_MODULE) process.env.VOLKNOB_MODULE = path.join(root, 'build', 'volknob_fake.node');
const dir = p.makeRuntimeDir('fake');
process.env.VOLKNOB_FAKE_DIR = dir;
const socketPath = path.join(dir, 'audio');

let server = null;
let control = null;

async function ask(line) {
  const reply = await control.request(line);
  if (reply === 'fail' || reply === 'unknown') throw new Error(`fake audio server: ${line}: no device`);
  return reply;
}

// The level a mixer sets for a whole percent: the smallest float that reads
// as that percent, so that the device shows what was set.
function levelHexOf(percent) {
  const bits = new Uint32Array(new Float32Array([percent / 100]).buffer);
  const reads = () => Math.trunc(Math.fround(new Float32Array(bits.buffer)[0] * 100));
  while (reads() < percent) bits[0] += 1;
  return bits[0].toString(16).padStart(8, '0');
}

// A device's record: ID,KIND,DEFAULT,HEX,MUTED,NAME.
async function deviceRecord(id) {
  return (await ask(`read ${encodeURIComponent(id)}`)).split(',');
}

// Defaults: level 0.5, unmuted, every device present.
async function start() {
  server = await fake.startServer(socketPath);
  control = await fake.connect(socketPath);
}

module.exports = {
  name: 'fake',
  // keys: the fake keyboard of test/harness/fake-keyboard.js.
  caps: { exactFloat: true, defaultSwitch: true, multiChannel: false, serverRestart: true, serverHang: false, elfSymbols: false, keys: 'fake', devices: true },
  dir,
  // The first of each is the default.
  sinks: ['sinkA', 'sinkB'],
  sources: ['micA'],

  start,
  async stop() {
    control?.close();
    control = null;
    await fake.stopServer(server);
    server = null;
  },

  async deviceGone() { await ask('present 0'); },
  async deviceBack() { await ask('present 1'); },
  // The audio server dies at once and starts again with its defaults: a
  // restart, where deviceGone/deviceBack only take the default output away.
  async serverGone() {
    control?.close();
    control = null;
    await fake.killServer(server);
    server = null;
  },
  serverBack: start,

  // The default output, or the device named.
  async level(id) { return fake.floatFromHex(id ? (await deviceRecord(id))[3] : await ask('get-level')); },
  async setLevel(scalar, id) {
    const hex = fake.hexFromFloat(scalar);
    await ask(id ? `set-device-level ${encodeURIComponent(id)} ${hex}` : `set-level ${hex}`);
  },
  async muted(id) { return (id ? (await deviceRecord(id))[4] : await ask('get-mute')) !== '0'; },
  async setMute(muted, id) { await ask(id ? `set-device-mute ${encodeURIComponent(id)} ${muted ? 1 : 0}` : `set-mute ${muted ? 1 : 0}`); },
  // A whole percent as another client of the server sets it.
  async setPercent(percent) { await ask(`set-level ${levelHexOf(percent)}`); },

  // Any device by id, as the devices suite changes them from outside.
  async setDeviceVolume(id, percent) { await ask(`set-device-level ${encodeURIComponent(id)} ${levelHexOf(percent)}`); },
  async setDeviceMute(id, muted) { await ask(`set-device-mute ${encodeURIComponent(id)} ${muted ? 1 : 0}`); },
  async devicePercent(id) { return Math.trunc(Math.fround(fake.floatFromHex((await deviceRecord(id))[3]) * 100)); },
  async deviceMuted(id) { return (await deviceRecord(id))[4] === '1'; },
  async setDefault(id) { await ask(`set-default ${id}`); },
  // The id of the default output, or input.
  async defaultId(kind = 'output') { return decodeURIComponent((await ask(`read @${kind}`)).split(',')[0]); },
  // A new output, or input; gives its id.
  async addDevice(kind = 'output') { return ask(`add-device ${kind}`); },
  async removeDevice(id) { await ask(`remove-device ${id}`); },
  // The JavaScript thread is held while each whole percent from `from` to
  // `to` is set in turn.
  burst(id, from, to) {
    const requests = [];
    for (let percent = from; percent <= to; percent++) requests.push(`set-device-level ${encodeURIComponent(id)} ${levelHexOf(percent)}`);
    execFileSync(process.execPath, [path.join(root, 'test', 'fake', 'send.js'), socketPath, ...requests], { stdio: ['ignore', 'ignore', 'inherit'] });
  },
};
