'use strict';
// What the command line finds out about this machine when the module reports
// a failure, and for `volknob doctor`: whether a library loads, whether the
// sound server and the X server answer, and the session type. Everything
// here is done from Node, so the module keeps its nine functions.

const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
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
    const first = env.PULSE_SERVER.trim().split(/\s+/)[0].replace(/^\{[^}]*\}/, '');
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

// The X server that DISPLAY names: { text, targets } (the local socket, its
// abstract twin, or TCP), or null for a DISPLAY this tool cannot read.
function displayAddress(display) {
  const match = display?.match(/^([^:]*):(\d+)(?:\.\d+)?$/);
  if (!match) return null;
  const [, host, number] = match;
  if (host === '' || host === 'unix') {
    const socketPath = `/tmp/.X11-unix/X${number}`;
    return { text: display, targets: [{ path: socketPath }, { path: `\0${socketPath}` }] };
  }
  return { text: display, targets: [{ host, port: 6000 + Number(number) }] };
}

async function displayAnswers(display) {
  const address = displayAddress(display);
  if (!address) return null;
  for (const target of address.targets) {
    if (target.path && !target.path.startsWith('\0') && !fs.existsSync(target.path)) continue;
    if (await answers(target)) return true;
  }
  return false;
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
};

// The error line when the module found no default device: what stands in
// the way, from the library to the server to the device.
async function noDeviceCause() {
  if (process.platform !== 'linux') return 'no default audio device';
  const library = libraryLoads('libpulse.so.0');
  if (!library.ok) return `no default audio device: libpulse cannot be loaded (${library.why}); ${INSTALL['libpulse.so.0']}`;
  const address = soundServerAddress();
  if (!address) return 'no default audio device (is PulseAudio or PipeWire running?)';
  if (!(await answers(address.target))) {
    return `no default audio device: no sound server answers at ${address.text} (is PulseAudio or PipeWire running?)`;
  }
  return `no default audio device: the sound server at ${address.text} answers but offers no default playback device`;
}

// Why the volume keys could not be taken, from the library to the display
// to another program holding them.
async function keysCause() {
  if (process.platform !== 'linux') return 'the volume keys are held by another program';
  const library = libraryLoads('libxcb.so.1');
  if (!library.ok) return `libxcb cannot be loaded (${library.why}); ${INSTALL['libxcb.so.1']}`;
  if (!process.env.DISPLAY) return 'there is no X display to take the volume keys from (DISPLAY is not set)';
  if ((await displayAnswers(process.env.DISPLAY)) === false) return `no X server answers at DISPLAY=${process.env.DISPLAY}`;
  return 'the volume keys are held by another program';
}

module.exports = {
  INSTALL,
  libraryLoads,
  answers,
  soundServerAddress,
  pactlInfo,
  displayAddress,
  displayAnswers,
  sessionType,
  moduleWarnings,
  noDeviceCause,
  keysCause,
};
