'use strict';
// A private X server (Xvfb) for the key tests, and the xkeys tool that
// presses and holds the volume keys on it.
//
// start() points DISPLAY and XAUTHORITY of this process at the server, so the
// module and every child started afterwards use it. Everything started here
// ends at stop(), at kill() for the server, and with the process: Xvfb gets
// a parent-death signal and an exit hook kills what is still running.

const { spawn } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const readline = require('node:readline');
const p = require('./processes');

const root = path.resolve(__dirname, '..', '..');
const xkeysPath = process.env.VOLKNOB_XKEYS || path.join(root, 'build', 'xkeys');

let runtimeDir = null;
let server = null; // the Xvfb child
let display = null;
let injector = null; // a long-running `xkeys serve`
const children = new Set(); // every child still running, for the exit hook
const saved = { DISPLAY: process.env.DISPLAY, XAUTHORITY: process.env.XAUTHORITY };

process.on('exit', () => {
  for (const child of children) child.kill('SIGKILL');
  if (runtimeDir) fs.rmSync(runtimeDir, { recursive: true, force: true });
});

function track(child) {
  children.add(child);
  child.exited = new Promise((resolve) => child.once('exit', resolve));
  child.once('exit', () => children.delete(child));
  child.once('error', () => {}); // a failed spawn ends as an exit too
  return child;
}

function has(command) {
  return (process.env.PATH || '').split(':').some((dir) => {
    try {
      fs.accessSync(path.join(dir, command), fs.constants.X_OK);
      return true;
    } catch {
      return false;
    }
  });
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

async function start() {
  if (server) return;
  runtimeDir = runtimeDir || p.makeRuntimeDir('x11');
  const authority = path.join(runtimeDir, 'Xauthority');
  writeAuthority(authority);
  const args = ['-displayfd', '3', '-nolisten', 'tcp', '-noreset', '-auth', authority];
  // setpriv gives Xvfb a parent-death signal: it goes even if this process is killed.
  const [command, commandArgs] = has('setpriv')
    ? ['setpriv', ['--pdeathsig', 'KILL', '--', 'Xvfb', ...args]]
    : ['Xvfb', args];
  const log = fs.openSync(path.join(runtimeDir, 'Xvfb.log'), 'a');
  const child = track(spawn(command, commandArgs, { stdio: ['ignore', log, log, 'pipe'] }));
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
}

function endInjector() {
  const child = injector;
  injector = null;
  if (!child) return Promise.resolve();
  child.stdin.end();
  const timer = setTimeout(() => child.kill('SIGKILL'), 2000);
  return child.exited.then(() => clearTimeout(timer));
}

function startInjector() {
  const child = track(spawn(xkeysPath, ['serve'], { stdio: ['pipe', 'pipe', 'inherit'] }));
  const waiting = [];
  child.stdin.on('error', () => {}); // a dead injector rejects through its exit
  readline.createInterface({ input: child.stdout }).on('line', (line) => {
    const next = waiting.shift();
    if (!next) return;
    if (/^\d+$/.test(line)) next.resolve(BigInt(line));
    else next.reject(new Error(`xkeys serve: ${line}`));
  });
  child.once('exit', (code, signal) => {
    if (injector === child) injector = null;
    for (const next of waiting.splice(0)) next.reject(new Error(`xkeys serve ended (${signal || code})`));
  });
  child.waiting = waiting;
  injector = child;
  return child;
}

// Presses and releases each key ('up', 'down', 'mute'; '+up' only presses,
// '-up' only releases) and resolves with the CLOCK_MONOTONIC nanoseconds at
// which each was sent, the clock of process.hrtime.bigint().
function press(...keys) {
  const child = injector || startInjector();
  const stamps = keys.map((key) => new Promise((resolve, reject) => child.waiting.push({ key, resolve, reject })));
  child.stdin.write(keys.map((key) => `${key}\n`).join(''));
  return Promise.all(stamps);
}

// Grabs the key as another program would; resolves once the grab holds, and
// rejects when someone else holds the key already.
function hold(key) {
  const child = track(spawn(xkeysPath, ['hold', key], { stdio: ['pipe', 'pipe', 'inherit'] }));
  child.stdin.on('error', () => {});
  const release = async () => {
    child.stdin.end();
    const timer = setTimeout(() => child.kill('SIGKILL'), 2000);
    await child.exited;
    clearTimeout(timer);
  };
  return new Promise((resolve, reject) => {
    const lines = readline.createInterface({ input: child.stdout });
    lines.once('line', (line) => {
      if (line === 'ready') resolve({ release });
      else release().then(() => reject(new Error(`xkeys hold ${key}: ${line}`)));
    });
    child.once('exit', (code, signal) => {
      const why = code === 2 ? 'the key is held by another client' : `ended (${signal || code})`;
      reject(new Error(`xkeys hold ${key}: ${why}`));
    });
  });
}

// The X server dies at once, as a crashed one would; its clients see the
// connection close.
async function kill() {
  await endInjector();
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
  await endInjector();
  if (server) await p.stopDaemon(server);
  server = null;
  await Promise.all([...children].map((child) => p.stopDaemon(child)));
  for (const [name, value] of Object.entries(saved)) {
    if (value === undefined) delete process.env[name];
    else process.env[name] = value;
  }
  display = null;
  if (runtimeDir) fs.rmSync(runtimeDir, { recursive: true, force: true });
  runtimeDir = null;
}

module.exports = {
  // A display that a test may take away (DISPLAY), and a server it may kill.
  caps: { display: true, serverDeath: true },
  start,
  stop,
  press,
  hold,
  kill,
  xkeysPath,
  get display() {
    return display;
  },
};
