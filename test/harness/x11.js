'use strict';
// A private X server (Xvfb) for the key tests, and the xkeys tool that
// presses and holds the volume keys on it.
//
// start() points DISPLAY and XAUTHORITY of this process at the server, so the
// module and every child started afterwards use it. Everything started here
// ends at stop(), at kill() for the server, and with the process: Xvfb gets
// a parent-death signal and an exit hook kills what is still running.

const { spawn, spawnSync } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { keyTool } = require('./key-tool');
const p = require('./processes');

const root = path.resolve(__dirname, '..', '..');
const xkeysPath = process.env.VOLKNOB_XKEYS || path.join(root, 'build', 'xkeys');

let runtimeDir = null;
let server = null; // the Xvfb child
let display = null;
const children = new Set(); // every child still running, for the exit hook
const saved = { DISPLAY: process.env.DISPLAY, XAUTHORITY: process.env.XAUTHORITY, VOLKNOB_KEY_SOURCE: process.env.VOLKNOB_KEY_SOURCE };

process.on('exit', () => {
  for (const child of children) child.kill('SIGKILL');
});

function track(child) {
  children.add(child);
  child.exited = new Promise((resolve) => child.once('exit', resolve));
  child.once('exit', () => children.delete(child));
  child.once('error', () => {}); // a failed spawn ends as an exit too
  return child;
}

// One Xauthority entry that matches every host and display (family Wild,
// empty address and number): the server reads its cookie from it with
// -auth, and clients find it through XAUTHORITY.
function writeAuthority(file) {
  const field = (buffer) => {
    const length = Buffer.alloc(2);
    length.writeUInt16BE(buffer.length);
    return Buffer.concat([length, buffer]);
  };
  const family = Buffer.from([0xff, 0xff]);
  const entry = Buffer.concat([
    family,
    field(Buffer.alloc(0)),
    field(Buffer.alloc(0)),
    field(Buffer.from('MIT-MAGIC-COOKIE-1')),
    field(crypto.randomBytes(16)),
  ]);
  fs.writeFileSync(file, entry, { mode: 0o600 });
}

// Resolves with the display number that Xvfb writes to fd 3 once it accepts clients.
function readDisplayNumber(child) {
  return new Promise((resolve, reject) => {
    let text = '';
    const timer = setTimeout(() => done(new Error('Xvfb did not report its display in time')), 10000);
    const done = (error, number) => {
      clearTimeout(timer);
      child.stdio[3].destroy();
      if (error) reject(error);
      else resolve(number);
    };
    child.stdio[3].on('data', (chunk) => {
      text += chunk;
      if (text.includes('\n')) done(null, text.trim());
    });
    child.once('exit', () => done(new Error(`Xvfb exited before it was ready; see ${runtimeDir}/Xvfb.log`)));
  });
}

// A resetting server resets as its last client leaves, as X servers do
// unless started with -noreset (xvfb-run and a bare `Xvfb :N` among them),
// and drops the connections that come meanwhile. VOLKNOB_X_RESETTING=1
// makes it the default.
async function start({ resetting = process.env.VOLKNOB_X_RESETTING === '1' } = {}) {
  if (server) return;
  runtimeDir = runtimeDir || p.makeRuntimeDir('x11');
  const authority = path.join(runtimeDir, 'Xauthority');
  writeAuthority(authority);
  const args = ['-displayfd', '3', '-nolisten', 'tcp', ...(resetting ? [] : ['-noreset']), '-auth', authority];
  // Xvfb gets a parent-death signal: it goes even if this process is killed.
  const [command, commandArgs] = p.tiedToThisProcess('Xvfb', args);
  const log = fs.openSync(path.join(runtimeDir, 'Xvfb.log'), 'a');
  const child = track(spawn(command, commandArgs, { env: p.withoutPreload(), stdio: ['ignore', log, log, 'pipe'] }));
  fs.closeSync(log);
  try {
    display = `:${await readDisplayNumber(child)}`;
  } catch (error) {
    child.kill('SIGKILL');
    await child.exited;
    throw error;
  }
  server = child;
  child.once('exit', () => {
    if (server === child) server = null;
  });
  process.env.DISPLAY = display;
  process.env.XAUTHORITY = authority;
  // The X11 grabs, even when the suite runs inside a Wayland session.
  process.env.VOLKNOB_KEY_SOURCE = 'x11';
}

const tool = keyTool('xkeys', () => xkeysPath, track);

// '+up' only presses a key and '-up' only releases it; the times are
// CLOCK_MONOTONIC, the clock of process.hrtime.bigint(). endInjector() ends
// the client that press() keeps connected, so that the module's can be the
// server's only one.
const { press, hold, endInjector } = tool;

// The X server stops answering, as a hung one would, and goes on again.
// Clients can still connect to its socket; nothing is read from them.
function pause() {
  if (!server) throw new Error('x11: the X server is not running');
  server.kill('SIGSTOP');
}

function resume() {
  server?.kill('SIGCONT');
}

// The X server dies at once, as a crashed one would; its clients see the
// connection close.
async function kill() {
  await tool.endInjector();
  const child = server;
  server = null;
  if (!child) return;
  child.kill('SIGKILL');
  await child.exited;
  // What the server would have removed on a normal exit.
  const number = display.slice(1);
  fs.rmSync(`/tmp/.X11-unix/X${number}`, { force: true });
  fs.rmSync(`/tmp/.X${number}-lock`, { force: true });
}

async function stop() {
  await tool.endInjector();
  if (server) await p.stopDaemon(server);
  server = null;
  await Promise.all([...children].map((child) => p.stopDaemon(child)));
  for (const [name, value] of Object.entries(saved)) {
    if (value === undefined) delete process.env[name];
    else process.env[name] = value;
  }
  display = null;
  if (runtimeDir) p.removeRuntimeDir(runtimeDir);
  runtimeDir = null;
}

// Whether another program could take `key` now: `hold` with its stdin
// closed at once takes the key and gives it back. Synchronous, so that it
// holds up this thread meanwhile.
function canTakeSync(key) {
  return spawnSync(xkeysPath, ['hold', key], { input: '', env: p.withoutPreload(), timeout: 5000 }).status === 0;
}

module.exports = {
  // A display that a test may take away (DISPLAY), and a server it may kill.
  caps: { display: true, serverDeath: true },
  // X stamps each press to the millisecond: 10 ms apart, and a margin.
  spacingMs: 15,
  start,
  stop,
  press,
  hold,
  endInjector,
  canTakeSync,
  kill,
  pause,
  resume,
  xkeysPath,
  get display() {
    return display;
  },
};
