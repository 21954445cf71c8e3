'use strict';
// What the command line finds out about this machine when the module reports
// a failure, and for `volknob doctor`: whether a library loads, whether the
// sound server answers, and the session type; and how the module's own
// warnings about the keys read. Why the keys could not be taken is the
// module's to tell: it made the connection that failed. Everything here is
// done from Node, so the module keeps its nine functions.

const { spawnSync } = require('node:child_process');
const net = require('node:net');
const path = require('node:path');

// Whether the dynamic loader can load `soname` into this process, as the
// module's own dlopen() would: { ok, why }. Node's process.dlopen loads any
// library; one that is not a Node module is then refused and unloaded.
function libraryLoads(soname) {
  try {
    process.dlopen({ exports: {} }, soname);
    return { ok: true, why: null };
  } catch (error) {
    if (/did not self-register/.test(error.message)) return { ok: true, why: null };
    return { ok: false, why: error.message.split('\n')[0] };
  }
}

// Connects to a socket and hangs up: whether something listens there.
function answers(target, timeoutMs = 1000) {
  return new Promise((resolve) => {
    const socket = net.connect(target);
    const done = (ok) => {
      socket.destroy();
      clearTimeout(timer);
      resolve(ok);
    };
    const timer = setTimeout(() => done(false), timeoutMs);
    socket.once('connect', () => done(true));
    socket.once('error', () => done(false));
  });
}

// Where libpulse looks for the server first: PULSE_SERVER's first entry, else
// the native socket in the user's runtime folder. { text, target } or null.
function soundServerAddress(env = process.env) {
  if (env.PULSE_SERVER) {
    const first = env.PULSE_SERVER.trim()
      .split(/\s+/)[0]
      .replace(/^\{[^}]*\}/, '');
    const tcp = first.match(/^tcp[46]?:(.+?)(?::(\d+))?$/);
    if (tcp) return { text: first, target: { host: tcp[1].replace(/^\[|\]$/g, ''), port: Number(tcp[2] ?? 4713) } };
    const socketPath = first.replace(/^unix:/, '');
    return path.isAbsolute(socketPath) ? { text: first, target: { path: socketPath } } : null;
  }
  const runtime = env.PULSE_RUNTIME_PATH ?? (env.XDG_RUNTIME_DIR && path.join(env.XDG_RUNTIME_DIR, 'pulse'));
  if (!runtime) return null;
  const socketPath = path.join(runtime, 'native');
  return { text: `unix:${socketPath}`, target: { path: socketPath } };
}

// The server's own account through pactl, when pactl is installed:
// { name, version, defaultSink } or null.
function pactlInfo() {
  const result = spawnSync('pactl', ['info'], { encoding: 'utf8', timeout: 3000, env: { ...process.env, LC_ALL: 'C' } });
  if (result.status !== 0) return null;
  const field = (name) => result.stdout.match(new RegExp(`^${name}: (.*)$`, 'm'))?.[1].trim() ?? null;
  return { name: field('Server Name'), version: field('Server Version'), defaultSink: field('Default Sink') };
}

// A warning of the module about a key it could not take, split into the
// key's own text and the reason the input system gave, if any; null for
// any other warning.
function keyWarning(message) {
  const match = message.match(/^(RegisterHotKey VK_VOLUME_(?:UP|DOWN|MUTE) failed)(?:: (.+))?$/s);
  return match ? { key: match[1], reason: match[2] ?? null } : null;
}

// Which source of the volume keys a listener takes on Linux, as the module
// picks it: 'portal' (the desktop portal's global shortcuts) or 'x11'.
function keySource(env = process.env) {
  const chosen = env.VOLKNOB_KEY_SOURCE;
  if (chosen === 'portal' || chosen === 'x11') return chosen;
  return env.WAYLAND_DISPLAY || env.XDG_SESSION_TYPE === 'wayland' ? 'portal' : 'x11';
}

// The session bus that the portal's source connects to, as the module finds
// it; null where nothing names one.
function sessionBusAddress(env = process.env) {
  if (env.DBUS_SESSION_BUS_ADDRESS) return env.DBUS_SESSION_BUS_ADDRESS;
  return env.XDG_RUNTIME_DIR ? `unix:path=${env.XDG_RUNTIME_DIR}/bus` : null;
}

// "wayland", "x11", another XDG_SESSION_TYPE, or null when nothing tells.
function sessionType(env = process.env) {
  if (env.XDG_SESSION_TYPE) return env.XDG_SESSION_TYPE;
  if (env.WAYLAND_DISPLAY) return 'wayland';
  if (env.DISPLAY) return 'x11';
  return null;
}

// The module's own warnings from now on (those with a VOLKNOB_ code), kept
// in the returned array instead of printed; Node's own still reach the
// listeners there were.
function moduleWarnings() {
  const warnings = [];
  const otherListeners = process.listeners('warning');
  process.removeAllListeners('warning');
  process.on('warning', (warning) => {
    if (typeof warning.code === 'string' && warning.code.startsWith('VOLKNOB_')) warnings.push(warning);
    else for (const listener of otherListeners) listener.call(process, warning);
  });
  return warnings;
}

const INSTALL = {
  'libpulse.so.0': 'install it (Debian/Ubuntu: sudo apt-get install libpulse0)',
  'libxcb.so.1': 'install it (Debian/Ubuntu: sudo apt-get install libxcb1)',
  'libdbus-1.so.3': 'install it (Debian/Ubuntu: sudo apt-get install libdbus-1-3)',
};

// The library that the key source in use loads at run time.
const keyLibrary = () => (keySource() === 'portal' ? 'libdbus-1.so.3' : 'libxcb.so.1');

// What keeps the sound server from being reached on Linux, from the library
// to the server; null where one answers, or off Linux.
async function soundServerCause() {
  if (process.platform !== 'linux') return null;
  const library = libraryLoads('libpulse.so.0');
  if (!library.ok) return `libpulse cannot be loaded (${library.why}); ${INSTALL['libpulse.so.0']}`;
  const address = soundServerAddress();
  if (!address) return 'no sound server answers (is PulseAudio or PipeWire running?)';
  if (!(await answers(address.target))) return `no sound server answers at ${address.text} (is PulseAudio or PipeWire running?)`;
  return null;
}

// The error line when the module found no default device: what stands in
// the way, from the library to the server to the device.
async function noDeviceCause() {
  if (process.platform !== 'linux') return 'no default audio device';
  const server = await soundServerCause();
  if (server) return `no default audio device: ${server}`;
  return `no default audio device: the sound server at ${soundServerAddress().text} answers but offers no default playback device`;
}

// The module's warnings about a key it could not take.
const KEY_WARNINGS = new Set(['VOLKNOB_KEY_HELD', 'VOLKNOB_NO_DISPLAY', 'VOLKNOB_DISPLAY_REFUSED']);

// What a key warning without a reason of its own means.
const KEY_CAUSES = {
  VOLKNOB_KEY_HELD: 'the volume keys are held by another program',
  VOLKNOB_NO_DISPLAY: 'the volume keys cannot be registered',
  VOLKNOB_DISPLAY_REFUSED: 'the X server refused the connection',
};

// The module's reason for a key warning, else what its code means; where
// the module found no libxcb (X11) or libdbus (the portal), what the loader
// says and the package to install, which only this side can tell.
function keyCause(warning) {
  const reason = keyWarning(warning.message)?.reason ?? KEY_CAUSES[warning.code];
  if (warning.code !== 'VOLKNOB_NO_DISPLAY' || process.platform !== 'linux') return reason;
  const soname = keyLibrary();
  const library = libraryLoads(soname);
  return library.ok ? reason : `${reason} (${library.why}); ${INSTALL[soname]}`;
}

// The error line of a key warning: the cause, then the module's own
// message and code.
function keyFailure(warning) {
  return `${keyCause(warning)} (${keyWarning(warning.message)?.key ?? warning.message}, ${warning.code})`;
}

module.exports = {
  INSTALL,
  libraryLoads,
  answers,
  soundServerAddress,
  pactlInfo,
  KEY_WARNINGS,
  keyWarning,
  keyCause,
  keyFailure,
  sessionType,
  keySource,
  sessionBusAddress,
  moduleWarnings,
  soundServerCause,
  noDeviceCause,
};
