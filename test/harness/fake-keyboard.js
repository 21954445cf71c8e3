'use strict';
// The volume keys of the fake platform, for the listener suite: the same
// shape as the X11 keyboard. It runs the fake input server
// ($VOLKNOB_FAKE_DIR/input, test/fake/server.js), which keeps the
// system-wide map of keys to holders; presses go to the holder of the key,
// in whatever process it is, and kill() makes the server die.

const { spawnSync } = require('node:child_process');
const path = require('node:path');
const fake = require('../fake/client');

// The virtual-key codes the module registers (VK_VOLUME_UP and so on).
const KEYS = { up: 0xaf, down: 0xae, mute: 0xad };

let server = null;
let control = null;
const holders = new Set();

function socketPath() {
  if (!process.env.VOLKNOB_FAKE_DIR) throw new Error('fake-keyboard: VOLKNOB_FAKE_DIR is not set (VOLKNOB_BACKEND=fake)');
  return path.join(process.env.VOLKNOB_FAKE_DIR, 'input');
}

function keyCode(key) {
  const code = KEYS[key];
  if (code === undefined) throw new Error(`fake-keyboard: no key ${key}`);
  return code;
}

// One press and release: '+up' only presses, '-up' only releases.
async function pressOne(key) {
  if (!control) throw new Error('fake-keyboard: the input server is not running');
  const [requests, name] = key.startsWith('+')
    ? [['press'], key.slice(1)]
    : key.startsWith('-')
      ? [['keyup'], key.slice(1)]
      : [['press', 'keyup'], key];
  const stamps = await Promise.all(requests.map((request) => control.request(`${request} ${keyCode(name)}`)));
  return BigInt(stamps[0]);
}

// Resolves, once each key has reached its holder, with the CLOCK_MONOTONIC
// nanoseconds of each press, the clock of process.hrtime.bigint().
function press(...keys) {
  return Promise.all(keys.map(pressOne));
}

// Registers the key as another program would; resolves with { release } once
// it holds it, rejects when someone else holds it already.
async function hold(key) {
  const connection = await fake.connect(socketPath());
  const reply = await connection.request(`register 0 ${keyCode(key)}`);
  if (reply !== 'ok') {
    connection.close();
    throw new Error(`fake-keyboard hold ${key}: the key is held by another registration`);
  }
  const holder = {
    async release() {
      if (!holders.delete(holder)) return;
      await connection.request('release');
      connection.close();
    },
  };
  holders.add(holder);
  return holder;
}

// Whether any registration holds `key` now; asked of the input server,
// which takes nothing for it.
async function isHeld(key) {
  if (!control) throw new Error('fake-keyboard: the input server is not running');
  return (await control.request(`holder ${keyCode(key)}`)) === 'held';
}

// Whether another program could take `key` now: a registration of a
// connection of its own, given back at once. Synchronous, so that it holds
// up this thread meanwhile.
function canTakeSync(key) {
  const send = path.join(__dirname, '..', 'fake', 'send.js');
  return (
    spawnSync(process.execPath, [send, socketPath(), `register 0 ${keyCode(key)}`, 'release'], { stdio: 'ignore', timeout: 5000 })
      .status === 0
  );
}

module.exports = {
  caps: { display: false, serverDeath: true },
  // The fake platform's presses carry no stamp, and are timed as the
  // listener takes them: 10 ms apart, and a margin.
  spacingMs: 15,
  async start() {
    if (server) return;
    server = await fake.startServer(socketPath());
    control = await fake.connect(socketPath());
  },
  async stop() {
    await Promise.all([...holders].map((holder) => holder.release()));
    control?.close();
    control = null;
    await fake.stopServer(server);
    server = null;
  },
  press,
  hold,
  isHeld,
  canTakeSync,
  // The input server dies at once; its clients see the connection close.
  async kill() {
    const child = server;
    server = null;
    control = null;
    holders.clear();
    await fake.killServer(child);
  },
};
