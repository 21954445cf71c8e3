'use strict';
// The desktop portal's global shortcuts over a private X server: a private
// session bus, kglobalaccel5, xdg-desktop-portal and its KDE backend (which
// the bus starts on demand), all on a private Xvfb, with presses made there
// by XTest. This process gets the bus's address and no DISPLAY at all, so
// only the portal can deliver a press to the module.
//
// The chain's environment is set before the bus starts: the bus hands it
// to the KDE backend it activates, which without it refuses the session.

const { spawn, execFile } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { keyTool } = require('./key-tool');
const p = require('./processes');
const x11 = require('./x11');

// Qt's key codes, by which kglobalaccel names the keys.
const qtKeys = { up: 0x01000072, down: 0x01000070, mute: 0x01000071 };
const saved = {};
const savedNames = ['DISPLAY', 'XAUTHORITY', 'DBUS_SESSION_BUS_ADDRESS', 'XDG_SESSION_TYPE', 'WAYLAND_DISPLAY', 'VOLKNOB_KEY_SOURCE'];

let dir = null;
let chainEnv = null; // the environment of the bus and everything on it
let bus = null; // the dbus-daemon child
let daemons = []; // kglobalaccel5 and xdg-desktop-portal
let address = null;
let holders = 0; // components made to hold a key, each with its own name
let xauthority = null; // of the X server, which this process's environment no longer names

// Resolves with the address that dbus-daemon writes to fd 3 once it listens.
function readAddress(child) {
  return new Promise((resolve, reject) => {
    let text = '';
    const timer = setTimeout(() => done(new Error('dbus-daemon did not report its address in time')), 10000);
    const done = (error, value) => {
      clearTimeout(timer);
      child.stdio[3].destroy();
      if (error) reject(error);
      else resolve(value);
    };
    child.stdio[3].on('data', (chunk) => {
      text += chunk;
      if (text.includes('\n')) done(null, text.trim());
    });
    child.once('exit', () => done(new Error(`dbus-daemon exited before it was ready; see ${dir}`)));
  });
}

// A session bus configuration that starts no service on demand.
function writeBareConfig(socket) {
  const file = path.join(dir, 'bare-session.conf');
  fs.writeFileSync(
    file,
    `<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=${socket}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
`,
  );
  return file;
}

// A method call by dbus-send on the bus that `env` names; resolves with its output.
function busCallIn(env, destination, objectPath, method, ...args) {
  return new Promise((resolve, reject) => {
    execFile(
      'dbus-send',
      ['--session', '--print-reply', `--dest=${destination}`, objectPath, method, ...args],
      { env, timeout: 5000 },
      (error, stdout, stderr) => (error ? reject(new Error(`${method}: ${stderr || error.message}`)) : resolve(stdout)),
    );
  });
}

// A method call on the private bus.
const busCall = (...args) => busCallIn(chainEnv, ...args);

async function nameOwned(name) {
  const reply = await busCall('org.freedesktop.DBus', '/org/freedesktop/DBus', 'org.freedesktop.DBus.NameHasOwner', `string:${name}`).catch(
    () => '',
  );
  return /boolean true/.test(reply);
}

// Starts the chain with `portal` false for a bus without a portal, and
// `backend` false for a portal without the KDE backend (no GlobalShortcuts).
async function start({ portal = true, backend = true } = {}) {
  if (bus) return;
  for (const name of savedNames) if (!(name in saved)) saved[name] = process.env[name];
  await x11.start();
  if (process.env.DISPLAY) xauthority = process.env.XAUTHORITY;
  dir = dir || p.makeRuntimeDir('portal');
  const home = path.join(dir, 'home');
  const runtime = path.join(dir, 'run');
  fs.mkdirSync(home, { recursive: true });
  fs.mkdirSync(runtime, { recursive: true, mode: 0o700 });
  const { WAYLAND_DISPLAY, DBUS_SESSION_BUS_ADDRESS, ...rest } = p.withoutPreload();
  chainEnv = {
    ...rest,
    DISPLAY: x11.display,
    XAUTHORITY: xauthority,
    HOME: home,
    XDG_RUNTIME_DIR: runtime,
    XDG_CONFIG_HOME: path.join(home, '.config'),
    XDG_DATA_HOME: path.join(home, '.local', 'share'),
    XDG_CURRENT_DESKTOP: 'KDE',
    QT_QPA_PLATFORM: 'xcb',
  };
  // Without the KDE backend the portal finds no backends.
  const empty = path.join(dir, 'empty');
  fs.mkdirSync(empty, { recursive: true });
  if (!backend) chainEnv.XDG_DESKTOP_PORTAL_DIR = empty;
  // Without a portal the bus must not start one on demand either: its own
  // configuration names no services.
  const socket = path.join(runtime, 'bus');
  const config = portal ? ['--session', `--address=unix:path=${socket}`] : [`--config-file=${writeBareConfig(socket)}`];
  const [command, args] = p.tiedToThisProcess('dbus-daemon', [...config, '--nofork', '--nopidfile', '--print-address=3']);
  const log = fs.openSync(path.join(dir, 'dbus-daemon.log'), 'a');
  const child = spawn(command, args, { env: chainEnv, stdio: ['ignore', log, log, 'pipe'] });
  fs.closeSync(log);
  child.exited = new Promise((resolve) => child.once('exit', resolve));
  address = await readAddress(child);
  bus = child;
  chainEnv.DBUS_SESSION_BUS_ADDRESS = address;
  daemons = [p.startDaemon('kglobalaccel5', [], chainEnv, dir)];
  await p.waitFor('kglobalaccel5', () => nameOwned('org.kde.kglobalaccel'));
  if (portal) {
    daemons.push(p.startDaemon('/usr/libexec/xdg-desktop-portal', [], chainEnv, dir));
    await p.waitFor('xdg-desktop-portal', () => nameOwned('org.freedesktop.portal.Desktop'));
  }
  // The module finds the bus by its address, takes the portal as in a
  // Wayland session, and has no X display to fall back on.
  process.env.DBUS_SESSION_BUS_ADDRESS = address;
  process.env.XDG_SESSION_TYPE = 'wayland';
  delete process.env.VOLKNOB_KEY_SOURCE;
  delete process.env.WAYLAND_DISPLAY;
  delete process.env.DISPLAY;
  delete process.env.XAUTHORITY;
}

const tool = keyTool(
  'xkeys',
  () => x11.xkeysPath,
  (child) => {
    child.exited = new Promise((resolve) => child.once('exit', resolve));
    child.once('error', () => {});
    return child;
  },
  () => chainEnv,
);

// Another component takes `key` in kglobalaccel on the bus that `env()`
// names, as Plasma's audio applet does at login; rejects when kglobalaccel
// did not give it the key.
const holdIn = (env) => async (key) => {
  const component = ['volknob-test-holder', `hold_${key}_${++holders}`, 'Test holder', `Hold ${key}`];
  const id = `array:string:${component.join(',')}`;
  const accel = (method, ...args) => busCallIn(env(), 'org.kde.kglobalaccel', '/kglobalaccel', `org.kde.KGlobalAccel.${method}`, ...args);
  await accel('doRegister', id);
  // Flags 10 (set present, no autoloading) and then 2 (set present).
  await accel('setShortcut', id, `array:int32:${qtKeys[key]}`, 'uint32:10');
  const given = await accel('setShortcut', id, `array:int32:${qtKeys[key]}`, 'uint32:2');
  const release = () => accel('unRegister', id).then(() => {});
  if (!given.includes(`int32 ${qtKeys[key]}`)) {
    await release();
    throw new Error(`kglobalaccel hold ${key}: the key is held by another component`);
  }
  return { release };
};

// Ends the chain and X server; `bus` alone goes with kill().
async function stopChain(signal = 'SIGTERM') {
  await tool.endInjector();
  for (const daemon of daemons) await p.stopDaemon(daemon, signal);
  daemons = [];
  if (bus) await p.stopDaemon(bus, signal);
  bus = null;
}

async function stop() {
  await stopChain();
  await x11.stop();
  for (const [name, value] of Object.entries(saved)) {
    if (value === undefined) delete process.env[name];
    else process.env[name] = value;
    delete saved[name];
  }
  if (dir) p.removeRuntimeDir(dir);
  dir = null;
}

module.exports = {
  // No display to take away; the bus can be killed.
  caps: { display: false, serverDeath: true },
  // kglobalaccel passes on the X server's stamp, to the millisecond.
  spacingMs: 15,
  start,
  stop,
  press: (...keys) => tool.press(...keys),
  hold: holdIn(() => chainEnv),
  holdIn,
  // The session bus dies at once, taking the portal with it.
  kill: () => stopChain('SIGKILL'),
  // The portal stops answering, as a hung one would, and goes on again.
  pause: () => {
    for (const daemon of daemons) daemon.kill('SIGSTOP');
  },
  resume: () => {
    for (const daemon of daemons) daemon.kill('SIGCONT');
  },
  get address() {
    return address;
  },
  busCall: (...args) => busCall(...args),
};
