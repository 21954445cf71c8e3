'use strict';
// The fake platform (test/fake): build/volknob_fake.node, the module's own
// logic and Node-API glue linked against a fake endpoint and key source that
// talk to in-memory servers (test/fake/server.js), and a fake device
// directory and watcher, and application directory and watcher, over the
// same servers.
// This backend runs the audio server, which holds two outputs and an input,
// each with a float level kept exactly and a mute flag, and the streams of
// the applications that startApp starts there; the default output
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
// The streams that startApp started on this server and that have not been
// stopped; each is given a pid of its own. A restarted server has none.
const apps = new Set();
let appsStarted = 0;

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

// A stream's record: KEY,SINK,PID,HEX,MUTED,CORKED,NAME,EXECUTABLE,ICON.
async function streamRecord(key) {
  const record = (await ask('streams')).split(' ').find((each) => each.startsWith(`${key},`));
  if (!record) throw new Error(`fake audio server: no stream ${key}`);
  return record.split(',');
}

// One stream of the application `name` on `sink`, in the audio server; the
// process is this one, but the pid is the stream's own.
async function startApp({ name, sink, corked = false }) {
  const pid = 700000 + ++appsStarted;
  const executable = `/opt/fake/bin/${name.toLowerCase().replace(/[^a-z0-9]+/g, '-')}`;
  const words = [name, executable, 'audio-x-generic'].map(encodeURIComponent);
  const key = await ask(`start-stream ${encodeURIComponent(sink)} ${pid} ${corked ? 1 : 0} ${words.join(' ')}`);
  const handle = {
    pid,
    executable,
    async stop() {
      // Gone already where the server has died since; "unknown" where its
      // output went and took it along.
      if (apps.delete(handle)) await control.request(`stop-stream ${key}`);
    },
    async volumes() {
      return [Math.trunc(Math.fround(fake.floatFromHex((await streamRecord(key))[3]) * 100))];
    },
    async muted() {
      return (await streamRecord(key))[4] === '1';
    },
    async setVolume(percent) {
      await ask(`set-stream-level ${key} ${levelHexOf(percent)}`);
    },
    async setMute(muted) {
      await ask(`set-stream-mute ${key} ${muted ? 1 : 0}`);
    },
    async setCorked(isCorked) {
      await ask(`set-stream-corked ${key} ${isCorked ? 1 : 0}`);
    },
  };
  apps.add(handle);
  return handle;
}

// Defaults: level 0.5, unmuted, every device present.
async function start() {
  server = await fake.startServer(socketPath);
  control = await fake.connect(socketPath);
}

module.exports = {
  name: 'fake',
  // keys: the fake keyboard of test/harness/fake-keyboard.js.
  // apps: streams of one channel, which can be paused from outside.
  // deviceNames: addDevice takes the id to give the new device.
  caps: {
    exactFloat: true,
    defaultSwitch: true,
    multiChannel: false,
    serverRestart: true,
    serverHang: false,
    elfSymbols: false,
    keys: 'fake',
    devices: true,
    apps: true,
    appCork: true,
    deviceNames: true,
  },
  dir,
  // The first of each is the default.
  sinks: ['sinkA', 'sinkB'],
  sources: ['micA'],

  start,
  async stop() {
    apps.clear();
    control?.close();
    control = null;
    await fake.stopServer(server);
    server = null;
  },

  async deviceGone() {
    await ask('present 0');
  },
  async deviceBack() {
    await ask('present 1');
  },
  // The audio server dies at once and starts again with its defaults: a
  // restart, where deviceGone/deviceBack only take the default output away.
  async serverGone() {
    apps.clear();
    control?.close();
    control = null;
    await fake.killServer(server);
    server = null;
  },
  serverBack: start,

  // The default output, or the device named.
  async level(id) {
    return fake.floatFromHex(id ? (await deviceRecord(id))[3] : await ask('get-level'));
  },
  async setLevel(scalar, id) {
    const hex = fake.hexFromFloat(scalar);
    await ask(id ? `set-device-level ${encodeURIComponent(id)} ${hex}` : `set-level ${hex}`);
  },
  async muted(id) {
    return (id ? (await deviceRecord(id))[4] : await ask('get-mute')) !== '0';
  },
  async setMute(muted, id) {
    await ask(id ? `set-device-mute ${encodeURIComponent(id)} ${muted ? 1 : 0}` : `set-mute ${muted ? 1 : 0}`);
  },
  // A whole percent as another client of the server sets it.
  async setPercent(percent) {
    await ask(`set-level ${levelHexOf(percent)}`);
  },

  // Any device by id, as the devices suite changes them from outside.
  async setDeviceVolume(id, percent) {
    await ask(`set-device-level ${encodeURIComponent(id)} ${levelHexOf(percent)}`);
  },
  async setDeviceMute(id, muted) {
    await ask(`set-device-mute ${encodeURIComponent(id)} ${muted ? 1 : 0}`);
  },
  async devicePercent(id) {
    return Math.trunc(Math.fround(fake.floatFromHex((await deviceRecord(id))[3]) * 100));
  },
  async deviceMuted(id) {
    return (await deviceRecord(id))[4] === '1';
  },
  async setDefault(id) {
    await ask(`set-default ${id}`);
  },
  // The id of the default output, or input.
  async defaultId(kind = 'output') {
    return decodeURIComponent((await ask(`read @${kind}`)).split(',')[0]);
  },
  // A new output, or input, with the id asked for if any; gives its id.
  async addDevice(kind = 'output', id) {
    const reply = await ask(id === undefined ? `add-device ${kind}` : `add-device ${kind} ${encodeURIComponent(id)}`);
    if (reply === 'taken') throw new Error(`fake audio server: a device is ${id} already`);
    return decodeURIComponent(reply);
  },
  async removeDevice(id) {
    await ask(`remove-device ${encodeURIComponent(id)}`);
  },
  startApp,
  async stopApps() {
    for (const handle of [...apps]) await handle.stop();
  },

  // The JavaScript thread is held while each whole percent from `from` to
  // `to` is set in turn.
  burst(id, from, to) {
    const requests = [];
    for (let percent = from; percent <= to; percent++) requests.push(`set-device-level ${encodeURIComponent(id)} ${levelHexOf(percent)}`);
    execFileSync(process.execPath, [path.join(root, 'test', 'fake', 'send.js'), socketPath, ...requests], {
      stdio: ['ignore', 'ignore', 'inherit'],
    });
  },
};
