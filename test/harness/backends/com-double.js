'use strict';
// The Core Audio double of the Wine test rig (test/win/com_double), seen
// from inside node.exe: the COM server registered for CLSID_MMDeviceEnumerator
// keeps its device state in files of VOLKNOB_DOUBLE_DIR, and this controller
// reads and writes those files.

const fs = require('node:fs');
const path = require('node:path');
const { execFileSync, spawn } = require('node:child_process');

const dir = process.env.VOLKNOB_DOUBLE_DIR;
if (!dir) throw new Error('com-double: VOLKNOB_DOUBLE_DIR is not set (run through test/win/run.js)');
const file = (name) => path.join(dir, name);

function read(name) {
  try {
    return fs.readFileSync(file(name), 'utf8').trim();
  } catch (error) {
    if (error.code === 'ENOENT') return null;
    throw error;
  }
}

const count = (name) => Number.parseInt(read(name) ?? '0', 10);
const flag = (name, on) => (on ? fs.writeFileSync(file(name), '') : fs.rmSync(file(name), { force: true }));

// The level file holds the float's bits as 8 hex digits.
function floatFromHex(text) {
  const bytes = Buffer.alloc(4);
  bytes.writeUInt32BE(Number.parseInt(text, 16));
  return bytes.readFloatBE(0);
}

function hexFromFloat(scalar) {
  const bytes = Buffer.alloc(4);
  bytes.writeFloatBE(scalar);
  return bytes.readUInt32BE(0).toString(16).padStart(8, '0');
}

// The double's devices (test/win/com_double): the key names its state
// files, the id is what Core Audio calls it. The first render device is the
// default output until setDefault names another; usb-headset and line-in
// are not installed until addDevice.
const table = [
  { key: 'speakers', id: '{0.0.0.00000000}.{6c1a3f52-0c4e-4d6b-9a11-5e2b7d0c0001}', kind: 'output', name: 'Lautsprecher' },
  { key: 'headphones', id: '{0.0.0.00000000}.{6c1a3f52-0c4e-4d6b-9a11-5e2b7d0c0002}', kind: 'output', name: 'Kopfh\u00f6rer' },
  { key: 'microphone', id: '{0.0.1.00000000}.{6c1a3f52-0c4e-4d6b-9a11-5e2b7d0c0003}', kind: 'input', name: 'Mikrofon-\u00dc' },
  { key: 'usb-headset', id: '{0.0.0.00000000}.{6c1a3f52-0c4e-4d6b-9a11-5e2b7d0c0004}', kind: 'output', name: 'USB-Headset' },
  { key: 'line-in', id: '{0.0.1.00000000}.{6c1a3f52-0c4e-4d6b-9a11-5e2b7d0c0005}', kind: 'input', name: 'Line-In' },
];
const [speakers, headphones, microphone, usbHeadset, lineIn] = table;
// A device by id or by key.
function entry(device) {
  const found = table.find((d) => d.id === device || d.key === device);
  if (!found) throw new Error(`com-double: no device ${device}`);
  return found;
}
const keyOf = (device) => entry(device).key;

const stateFiles = [
  ...table.flatMap(({ key }) => [`${key}.level`, `${key}.mute`, `${key}.state`, `${key}.name`, `${key}.before-write`]),
  'default-device',
  'default-input',
  'multimedia-device',
  'multimedia-input',
  'communications-device',
  'communications-input',
  'grid',
  'no-default-device',
  'activate-fails',
  'read-lag',
  'writes-refused',
  'reads-fail',
  'session-writes-refused',
  'live-enumerator',
  'live-device',
  'live-volume',
  'live-collection',
  'live-store',
  'live-policy',
  'live-client',
  'live-volume-callback',
  'created-enumerator',
  'released-calls',
  'count-calls',
  'after-activate',
  'generation',
  'service-stopped',
  'unregister-fails',
  'register-hangs',
  'client-calls',
  'live-session-manager',
  'live-session-enumerator',
  'live-session',
  'live-session-notification',
  'live-session-events',
];
const defaultDevice = () => read('default-device') ?? speakers.key;
// The double's counts of calls, objects and references (test/win/com_double),
// kept only while the file count-calls is there.
const callCounter = /^(call|created|references-given|references-returned)-(.+)$/;
function clearComCalls() {
  for (const name of fs.readdirSync(dir)) {
    if (callCounter.test(name) || name === 'released-calls') fs.rmSync(file(name), { force: true });
  }
}

// test/win/double_tool.exe: tells the double's notification thread, in
// whichever process registered callbacks, that the files changed. One
// serving process answers every signal, so no change waits for a process
// start; it holds the event loop only while a request is out.
function toolPath() {
  const exe = process.env.VOLKNOB_DOUBLE_TOOL;
  if (!exe) throw new Error('com-double: VOLKNOB_DOUBLE_TOOL is not set (run through test/win/run.js)');
  return exe;
}
let server = null;
function serving() {
  if (server) return server;
  const child = spawn(toolPath(), ['serve'], { stdio: ['pipe', 'pipe', 'ignore'] });
  const waiting = [];
  let buffer = '';
  child.stdout.setEncoding('utf8');
  child.stdout.on('data', (text) => {
    buffer += text;
    for (let end = buffer.indexOf('\n'); end >= 0; end = buffer.indexOf('\n')) {
      const answer = buffer.slice(0, end).trim();
      buffer = buffer.slice(end + 1);
      waiting.shift()?.(answer);
    }
    if (waiting.length === 0) child.stdout.unref();
  });
  const gone = (why) => {
    server = null;
    for (const reply of waiting.splice(0)) reply(why);
  };
  child.once('error', (error) => gone(`double_tool: ${error.message}`));
  child.once('exit', (code) => gone(`double_tool exited with ${code}`));
  child.stdin.on('error', () => {});
  child.unref();
  child.stdout.unref();
  process.once('exit', () => child.kill());
  server = {
    request(line) {
      return new Promise((resolve, reject) => {
        waiting.push((answer) => (answer === 'ok' ? resolve() : reject(new Error(`double_tool ${line}: ${answer}`))));
        child.stdout.ref();
        child.stdin.write(`${line}\n`);
      });
    },
  };
  return server;
}
const signal = () => serving().request('signal');

// The least float that getVolume reads as `percent`.
function levelOfWholePercent(percent) {
  let level = Math.fround(percent / 100);
  const bytes = Buffer.alloc(4);
  while (Math.trunc(Math.fround(level * 100)) < percent) {
    bytes.writeFloatBE(level);
    bytes.writeUInt32BE(bytes.readUInt32BE(0) + 1);
    level = bytes.readFloatBE(0);
  }
  return level;
}

// test/win/app_session.exe: one application's audio session, from a
// process of its own that adds it to the double's state and ends it on
// `end`, a disconnect, or when its stdin closes.
const apps = new Set();
function sessionToolPath() {
  const exe = process.env.VOLKNOB_APP_SESSION;
  if (!exe) throw new Error('com-double: VOLKNOB_APP_SESSION is not set (run through test/win/run.js)');
  return exe;
}
function startSession({ name, sink, corked = false, displayName = name, system = false }) {
  const args = [keyOf(sink), entry(sink).id, name, displayName === '' ? '-' : displayName, corked ? 'inactive' : 'active'];
  if (system) args.push('system');
  const child = spawn(sessionToolPath(), args, { stdio: ['pipe', 'pipe', 'ignore'] });
  const waiting = [];
  let buffer = '';
  let ended = false;
  const exited = new Promise((resolve) => child.once('exit', resolve));
  child.stdout.setEncoding('utf8');
  child.stdin.on('error', () => {});
  return new Promise((resolve, reject) => {
    child.once('error', (error) => reject(new Error(`app_session: ${error.message}`)));
    // On 'close', once its output has all been read: an answer that the
    // tool wrote just before it ended may still be on its way at 'exit'.
    child.once('close', (code) => {
      apps.delete(handle);
      reject(new Error(`app_session exited with ${code} before it was ready`));
      for (const reply of waiting.splice(0)) reply(`exited with ${code}`);
    });
    const handle = {
      executable: 'app_session',
      kill: () => child.kill(),
      // The session's file in the double's state folder.
      key: null,
      request(line) {
        return new Promise((done, fail) => {
          waiting.push((answer) => (answer === 'ok' ? done() : fail(new Error(`app_session ${line}: ${answer}`))));
          child.stdin.write(`${line}\n`);
        });
      },
      async stop() {
        if (!ended) {
          ended = true;
          child.stdin.end();
        }
        await exited;
        apps.delete(handle);
      },
      record() {
        const fields = {};
        for (const line of (read(`session.${handle.key}`) ?? '').split(/\r?\n/)) {
          const at = line.indexOf('=');
          if (at > 0) fields[line.slice(0, at)] = line.slice(at + 1);
        }
        return fields;
      },
      async volumes() {
        return [Math.trunc(Math.fround(floatFromHex(handle.record().level) * 100))];
      },
      async muted() {
        return handle.record().mute === '1';
      },
      setVolume(percent) {
        return handle.request(`volume ${percent}`);
      },
      setMute(muted) {
        return handle.request(`mute ${muted ? 1 : 0}`);
      },
      setCorked(corked) {
        return handle.request(`state ${corked ? 'inactive' : 'active'}`);
      },
      rename(text) {
        return handle.request(`name ${text === '' ? '-' : text}`);
      },
      setIcon(iconPath) {
        return handle.request(`icon ${iconPath === '' ? '-' : iconPath}`);
      },
      // Ends the session with an AudioSessionDisconnectReason (0 device
      // removal, 1 server shutdown, 4 session disconnected, ...).
      async disconnect(reason) {
        await handle.request(`disconnect ${reason}`);
        await handle.stop();
      },
    };
    child.stdout.on('data', (text) => {
      buffer += text;
      for (let end = buffer.indexOf('\n'); end >= 0; end = buffer.indexOf('\n')) {
        const line = buffer.slice(0, end).trim();
        buffer = buffer.slice(end + 1);
        const ready = /^ready (\d+)$/.exec(line);
        if (ready) {
          handle.pid = Number(ready[1]);
          handle.key = ready[1];
          apps.add(handle);
          resolve(handle);
        } else {
          waiting.shift()?.(line);
        }
      }
    });
  });
}
// A process that exits leaves no session tool behind; the double takes
// the sessions of a process that is gone for expired.
process.once('exit', () => {
  for (const app of apps) app.kill();
});

module.exports = {
  name: 'com-double',
  // keys: the keyboard of test/win/keyboard.js (SendInput and held hot keys).
  caps: {
    exactFloat: true,
    defaultSwitch: true,
    multiChannel: false,
    serverRestart: true,
    elfSymbols: false,
    peSymbols: true,
    liveCounts: true,
    keys: 'sendinput',
    devices: true,
    apps: true,
    appCork: true,
  },
  dir,
  sinks: [speakers.id, headphones.id],
  sources: [microphone.id],
  table,

  // Defaults: speakers and microphone are the defaults, every device at
  // level 0.5 and unmuted, levels kept exactly, every count 0, calls not
  // counted.
  async start() {
    fs.mkdirSync(dir, { recursive: true });
    for (const name of stateFiles) fs.rmSync(file(name), { force: true });
    for (const name of fs.readdirSync(dir)) if (name.startsWith('session.')) fs.rmSync(file(name), { force: true });
    clearComCalls();
    for (const { key } of table) {
      fs.writeFileSync(file(`${key}.level`), hexFromFloat(0.5));
      fs.writeFileSync(file(`${key}.mute`), '0');
    }
  },
  async stop() {},

  async deviceGone() {
    flag('no-default-device', true);
  },
  async deviceBack() {
    flag('no-default-device', false);
  },
  // The device is there but Activate yields no IAudioEndpointVolume.
  async activationFails(on) {
    flag('activate-fails', on);
  },
  // The volume control refuses every level and mute write with E_NOTIMPL,
  // as Wine's own endpoint does; or fails every read.
  async writesRefused(on) {
    flag('writes-refused', on);
  },
  // Every session refuses volume and mute writes with E_ACCESSDENIED.
  async sessionWritesRefused(on) {
    flag('session-writes-refused', on);
  },
  async readsFail(on) {
    flag('reads-fail', on);
  },
  // A level read through the volume control gives the level as it was
  // before the device's last write; level() still gives what it holds.
  async readsLag(on) {
    flag('read-lag', on);
  },

  // Right after the next Activate hands out its volume control: 'vanish'
  // uninstalls the device, 'restart' restarts the audio service.
  async afterActivate(what) {
    fs.writeFileSync(file('after-activate'), what);
  },

  // The audio service, from another process: stopped, started again, or
  // restarted at once. Each time every object and registration made before
  // is dead and the double is told.
  serverGone: () => serving().request('stop-service'),
  serverBack: () => serving().request('start-service'),
  restartService: () => serving().request('restart'),
  // A failing UnregisterEndpointNotificationCallback that leaves the
  // registration in place, and a RegisterEndpointNotificationCallback that
  // does not return while on.
  async unregisterFails(on) {
    flag('unregister-fails', on);
  },
  async registrationHangs(on) {
    flag('register-hangs', on);
  },
  // IMMNotificationClient methods the double has called since start().
  async clientCalls() {
    return count('client-calls');
  },

  // Each of these acts on the default output unless given another device,
  // by id or key. They change the files alone and tell no callback.
  async level(device = defaultDevice()) {
    return floatFromHex(read(`${keyOf(device)}.level`) ?? hexFromFloat(0.5));
  },
  async setLevel(scalar, device = defaultDevice()) {
    fs.writeFileSync(file(`${keyOf(device)}.level`), hexFromFloat(scalar));
  },
  async muted(device = defaultDevice()) {
    return count(`${keyOf(device)}.mute`) !== 0;
  },
  // The BOOL exactly as the module last wrote it.
  async muteValue(device = defaultDevice()) {
    return count(`${keyOf(device)}.mute`);
  },
  async setMute(muted, device = defaultDevice()) {
    fs.writeFileSync(file(`${keyOf(device)}.mute`), muted ? '1' : '0');
  },

  // Changes as another program makes them: the files, then the signal, so
  // registered callbacks hear of them.
  async setDefault(device) {
    const { key, kind } = entry(device);
    fs.writeFileSync(file(kind === 'output' ? 'default-device' : 'default-input'), key);
    await signal();
  },
  // Another process writes the level, as another program's mixer would.
  async setPercent(percent, device = defaultDevice()) {
    await serving().request(`levels ${keyOf(device)} ${percent} ${percent}`);
  },
  async setDeviceVolume(device, percent) {
    fs.writeFileSync(file(`${keyOf(device)}.level`), hexFromFloat(levelOfWholePercent(percent)));
    await signal();
  },
  async setDeviceMute(device, muted) {
    fs.writeFileSync(file(`${keyOf(device)}.mute`), muted ? '1' : '0');
    await signal();
  },
  async renameDevice(device, name) {
    fs.writeFileSync(file(`${keyOf(device)}.name`), name);
    await signal();
  },
  // DEVICE_STATE_ACTIVE 1, DISABLED 2, NOTPRESENT 4, UNPLUGGED 8; 0: not installed.
  async setDeviceState(device, state) {
    fs.writeFileSync(file(`${keyOf(device)}.state`), String(state));
    await signal();
  },
  // Installs a new output device, or input, and gives its id.
  async addDevice(kind = 'output') {
    const { id } = kind === 'input' ? lineIn : usbHeadset;
    await this.setDeviceState(id, 1);
    return id;
  },
  // The id of the default output, or input: the console role's, which the
  // double's every call goes by.
  async defaultId(kind = 'output') {
    return (await this.defaultsByRole(kind)).console;
  },
  // The id of the device that each role's file names for the flow, null
  // for none; the console role's is the default device or microphone when
  // absent.
  async defaultsByRole(kind = 'output') {
    const suffix = kind === 'input' ? 'input' : 'device';
    const idOf = (key) => (key === null ? null : entry(key).id);
    return {
      console: idOf(read(`default-${suffix}`) ?? (kind === 'input' ? microphone.key : speakers.key)),
      multimedia: idOf(read(`multimedia-${suffix}`)),
      communications: idOf(read(`communications-${suffix}`)),
    };
  },
  async removeDevice(id) {
    await this.setDeviceState(id, 0);
  },
  // The JavaScript thread is held while another process sets each whole
  // percent from `from` to `to` in turn.
  burst(device, from, to) {
    execFileSync(toolPath(), ['levels', keyOf(device), String(from), String(to)], { stdio: 'ignore' });
  },
  // What volknob/devices reads for the device, and its mute.
  async devicePercent(device) {
    return Math.trunc(Math.fround(Math.fround(await this.level(device)) * 100));
  },
  async deviceMuted(device) {
    return this.muted(device);
  },
  signal,
  // Levels written from now on are stored as whole steps of 1/steps of
  // full scale, rounded down, and the device tells steps + 1 steps; no
  // steps: exactly, and it tells none.
  async quantise(steps) {
    if (steps) fs.writeFileSync(file('grid'), String(steps));
    else fs.rmSync(file('grid'), { force: true });
  },

  async liveObjects() {
    return {
      enumerator: count('live-enumerator'),
      device: count('live-device'),
      volume: count('live-volume'),
      collection: count('live-collection'),
      store: count('live-store'),
      policy: count('live-policy'),
      client: count('live-client'),
      volumeCallback: count('live-volume-callback'),
      releasedCalls: count('released-calls'),
    };
  },
  // Enumerators created since start(): proof that the module reached the double.
  async enumeratorsCreated() {
    return count('created-enumerator');
  },
  // Since resetComCalls(), for the enumerators made since: calls of each
  // method by the module that made them, { 'volknob.napi':
  // { 'enumerator.Release': 1 }, combase: ... }, by kind the objects created and the references handed out (creation,
  // AddRef, QueryInterface) and given back (Release), and the calls made on
  // released objects.
  async comCalls() {
    const counts = { calls: {}, created: {}, given: {}, returned: {}, releasedCalls: count('released-calls') };
    for (const name of fs.readdirSync(dir)) {
      const [, what, rest] = callCounter.exec(name) ?? [];
      if (what === 'call') {
        const [, method, caller] = /^(\w+\.\w+)@(.+)$/.exec(rest);
        counts.calls[caller] ??= {};
        counts.calls[caller][method] = count(name);
      } else if (what) {
        counts[{ created: 'created', 'references-given': 'given', 'references-returned': 'returned' }[what]][rest] = count(name);
      }
    }
    return counts;
  },
  // Sets the counts of comCalls() to 0 and has the double keep them until
  // stopComCalls() or start(), for each enumerator made from now on (at
  // CoCreateInstance) and what is made through it; counting makes each
  // call cost a file write.
  async resetComCalls() {
    clearComCalls();
    flag('count-calls', true);
  },
  async stopComCalls() {
    flag('count-calls', false);
  },

  // The names in the module file's PE export table.
  exportedSymbols(modulePath) {
    return require('../../win/pe').exportedNames(modulePath);
  },

  // An application's audio session on `sink` from a process of its own,
  // named `name` (displayName: its display name instead, '' for none);
  // system: the system-sounds session.
  startApp: startSession,
  async stopApps() {
    await Promise.all([...apps].map((app) => app.stop()));
  },
  // The session objects and registrations alive now.
  async liveSessionObjects() {
    return {
      manager: count('live-session-manager'),
      enumerator: count('live-session-enumerator'),
      session: count('live-session'),
      notification: count('live-session-notification'),
      events: count('live-session-events'),
    };
  },
};
