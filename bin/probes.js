'use strict';
// What the command line finds out about this machine when the module reports
// a failure, and for `volknob doctor`: whether a library loads, whether the
// sound server and the X server answer, and the session type. Everything
// here is done from Node, so the module keeps its nine functions.

const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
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

const COOKIE_PROTOCOL = 'MIT-MAGIC-COOKIE-1';

// The cookie that the module sends to display `number` of this machine: the
// data of the first MIT-MAGIC-COOKIE-1 entry in the Xauthority file
// (XAUTHORITY, else ~/.Xauthority) that is for any address or for this
// host, and for any display or this one. null when there is none.
function displayCookie(number, env = process.env) {
  const file = env.XAUTHORITY ?? (env.HOME ? path.join(env.HOME, '.Xauthority') : null);
  let bytes;
  try {
    bytes = fs.readFileSync(file);
  } catch {
    return null;
  }
  let at = 0;
  const count = () => {
    if (at + 2 > bytes.length) return null;
    at += 2;
    return bytes.readUInt16BE(at - 2);
  };
  const field = () => {
    const length = count();
    if (length === null || at + length > bytes.length) return null;
    at += length;
    return bytes.subarray(at - length, at);
  };
  const host = os.hostname();
  for (;;) {
    const family = count();
    const [address, entryDisplay, protocol, data] = [field(), field(), field(), field()];
    if (family === null || data === null) return null;
    const forAddress = family === 0xffff || (family === 256 && address.toString() === host);
    const forDisplay = entryDisplay.length === 0 || entryDisplay.toString() === String(number);
    if (forAddress && forDisplay && protocol.toString() === COOKIE_PROTOCOL) return data;
  }
}

// The X protocol's connection setup request, little-endian, protocol 11.0,
// with `cookie` if there is one.
function setupRequest(cookie) {
  const pad = (buffer) => Buffer.concat([buffer, Buffer.alloc((4 - (buffer.length % 4)) % 4)]);
  const name = cookie ? Buffer.from(COOKIE_PROTOCOL) : Buffer.alloc(0);
  const data = cookie ?? Buffer.alloc(0);
  const header = Buffer.alloc(12);
  header.write('l', 0, 'latin1');
  header.writeUInt16LE(11, 2);
  header.writeUInt16LE(name.length, 6);
  header.writeUInt16LE(data.length, 8);
  return Buffer.concat([header, pad(name), pad(data)]);
}

// Sets up an X connection at `target` and hangs up: { accepted: true },
// { accepted: false, reason } with the server's reason for a refusal, or
// null when nothing answers in time.
function setUpConnection(target, cookie, timeoutMs = 1000) {
  return new Promise((resolve) => {
    let received = Buffer.alloc(0);
    let settled = false;
    const socket = net.connect(target);
    const done = (answer) => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      socket.destroy();
      resolve(answer);
    };
    const timer = setTimeout(() => done(null), timeoutMs);
    socket.once('error', () => done(null));
    socket.once('close', () => done(null));
    socket.once('connect', () => socket.write(setupRequest(cookie)));
    socket.on('data', (chunk) => {
      received = Buffer.concat([received, chunk]);
      if (received.length < 8) return;
      const status = received[0];
      if (status === 1) return done({ accepted: true });
      // Failed (0): the reason's length in byte 1; Authenticate (2): all
      // of the extra data, padded with NULs.
      const extra = received.readUInt16LE(6) * 4;
      if (received.length < 8 + extra) return;
      const length = status === 0 ? Math.min(received[1], extra) : extra;
      const reason = received.subarray(8, 8 + length).toString('latin1').replace(/[^\x20-\x7e]/g, '').trim();
      done(status === 0 || status === 2 ? { accepted: false, reason: reason || 'no reason given' } : null);
    });
  });
}

// How the X server that DISPLAY names takes a client that sets up a
// connection as the module does, cookie included: { state: 'accepted' },
// { state: 'refused', reason } or { state: 'silent' } when nothing answers;
// null for a DISPLAY this tool cannot read.
async function displayAnswer(display, env = process.env) {
  const address = displayAddress(display);
  if (!address) return null;
  const cookie = displayCookie(display.match(/:(\d+)/)[1], env);
  for (const target of address.targets) {
    if (target.path && !target.path.startsWith('\0') && !fs.existsSync(target.path)) continue;
    const answer = await setUpConnection(target, cookie);
    if (answer?.accepted) return { state: 'accepted' };
    if (answer) return { state: 'refused', reason: answer.reason };
  }
  return { state: 'silent' };
}

// A warning of the module about a key it could not take, split into the
// key's own text and the reason the input system gave, if any; null for
// any other warning.
function keyWarning(message) {
  const match = message.match(/^(RegisterHotKey VK_VOLUME_(?:UP|DOWN|MUTE) failed)(?:: (.+))?$/s);
  return match ? { key: match[1], reason: match[2] ?? null } : null;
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

// Why the volume keys could not be taken, from the library to the display
// and the server's consent to another program holding them.
async function keysCause() {
  if (process.platform !== 'linux') return 'the volume keys are held by another program';
  const library = libraryLoads('libxcb.so.1');
  if (!library.ok) return `libxcb cannot be loaded (${library.why}); ${INSTALL['libxcb.so.1']}`;
  const display = process.env.DISPLAY;
  if (!display) return 'there is no X display to take the volume keys from (DISPLAY is not set)';
  const answer = await displayAnswer(display);
  if (answer?.state === 'silent') return `no X server answers at DISPLAY=${display}`;
  if (answer?.state === 'refused') return `the X server at ${display} refused the connection: ${answer.reason}`;
  return 'the volume keys are held by another program';
}

module.exports = {
  INSTALL,
  libraryLoads,
  answers,
  soundServerAddress,
  pactlInfo,
  displayAddress,
  displayCookie,
  displayAnswer,
  keyWarning,
  sessionType,
  moduleWarnings,
  soundServerCause,
  noDeviceCause,
  keysCause,
};
