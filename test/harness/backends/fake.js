'use strict';
// The fake platform (test/fake): build/volknob_fake.node, the module's own
// logic and Node-API glue linked against a fake endpoint and key source that
// talk to in-memory servers (test/fake/server.js). This backend runs the
// audio server, which holds one device: a float level kept exactly, a mute
// flag as last written, and a present flag for deviceGone/deviceBack. The
// folder of the servers' sockets is named by VOLKNOB_FAKE_DIR, which child
// processes inherit, so a listener in a child gets the same presses.

const fs = require('node:fs');
const path = require('node:path');
const p = require('../processes');
const fake = require('../../fake/client');

const root = path.resolve(__dirname, '..', '..', '..');
// Set before the harness reads it, and inherited by the suite's children.
if (!process.env.VOLKNOB_MODULE) process.env.VOLKNOB_MODULE = path.join(root, 'build', 'volknob_fake.node');
const dir = p.makeRuntimeDir('fake');
process.env.VOLKNOB_FAKE_DIR = dir;
process.on('exit', () => fs.rmSync(dir, { recursive: true, force: true }));
const socketPath = path.join(dir, 'audio');

let server = null;
let control = null;

async function ask(line) {
  const reply = await control.request(line);
  if (reply === 'fail') throw new Error(`fake audio server: ${line}: no device`);
  return reply;
}

module.exports = {
  name: 'fake',
  // keys: the fake keyboard of test/harness/fake-keyboard.js.
  caps: { exactFloat: true, defaultSwitch: false, serverRestart: false, serverHang: false, elfSymbols: false, keys: 'fake' },
  dir,

  // Defaults: level 0.5, unmuted, device present.
  async start() {
    server = await fake.startServer(socketPath);
    control = await fake.connect(socketPath);
  },
  async stop() {
    control?.close();
    control = null;
    await fake.stopServer(server);
    server = null;
  },

  async deviceGone() { await ask('present 0'); },
  async deviceBack() { await ask('present 1'); },

  async level() { return fake.floatFromHex(await ask('get-level')); },
  async setLevel(scalar) { await ask(`set-level ${fake.hexFromFloat(scalar)}`); },
  async muted() { return (await ask('get-mute')) !== '0'; },
  async setMute(muted) { await ask(`set-mute ${muted ? 1 : 0}`); },
};
