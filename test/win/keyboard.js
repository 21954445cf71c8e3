'use strict';
// The volume keys under Windows (or Wine), for the listener suite: the same
// shape as the X11 keyboard of the Linux runs. Keys are pressed through
// SendInput from a long-running inject_keys.exe and held by an
// inject_keys.exe that registers the key as a hot key of its own, as another
// program would. There is no input server to take away or kill.

const { spawn } = require('node:child_process');
const readline = require('node:readline');

const injectorPath = process.env.VOLKNOB_INJECT_KEYS;
let injector = null;
const children = new Set();

process.on('exit', () => {
  for (const child of children) child.kill();
});

function track(child) {
  children.add(child);
  child.exited = new Promise((resolve) => child.once('exit', resolve));
  child.once('exit', () => children.delete(child));
  child.once('error', () => {});
  child.stdin.on('error', () => {});
  return child;
}

function program() {
  if (!injectorPath) throw new Error('keyboard: VOLKNOB_INJECT_KEYS is not set (run through test/win/run.js)');
  return injectorPath;
}

function startInjector() {
  const child = track(spawn(program(), ['serve'], { stdio: ['pipe', 'pipe', 'inherit'] }));
  const waiting = [];
  readline.createInterface({ input: child.stdout }).on('line', (line) => {
    const next = waiting.shift();
    if (!next) return;
    if (/^\d+$/.test(line)) next.resolve(BigInt(line));
    else next.reject(new Error(`inject_keys serve: ${line}`));
  });
  child.once('exit', (code) => {
    if (injector === child) injector = null;
    for (const next of waiting.splice(0)) next.reject(new Error(`inject_keys serve ended (${code})`));
  });
  child.waiting = waiting;
  injector = child;
  return child;
}

// Presses and releases each key in turn; resolves with the performance
// counter time of each press, in nanoseconds.
function press(...keys) {
  const child = injector || startInjector();
  const stamps = keys.map((key) => new Promise((resolve, reject) => child.waiting.push({ key, resolve, reject })));
  child.stdin.write(keys.map((key) => `${key}\n`).join(''));
  return Promise.all(stamps);
}

// Another process takes the key; resolves with { release } once it holds it.
function hold(key) {
  const child = track(spawn(program(), ['hold', key], { stdio: ['pipe', 'pipe', 'inherit'] }));
  const release = async () => {
    child.stdin.end();
    await child.exited;
  };
  return new Promise((resolve, reject) => {
    readline.createInterface({ input: child.stdout }).once('line', (line) => {
      if (line === 'ready') resolve({ release });
      else release().then(() => reject(new Error(`inject_keys hold ${key}: ${line}`)));
    });
    child.once('exit', (code) => {
      const why = code === 2 ? 'the key is held by another registration' : `ended (${code})`;
      reject(new Error(`inject_keys hold ${key}: ${why}`));
    });
  });
}

async function endInjector() {
  const child = injector;
  injector = null;
  if (!child) return;
  child.stdin.end();
  await child.exited;
}

module.exports = {
  caps: { display: false, serverDeath: false },
  async start() {},
  async stop() {
    await endInjector();
    await Promise.all([...children].map((child) => {
      child.stdin.end();
      return child.exited;
    }));
  },
  press,
  hold,
  async kill() {
    throw new Error('keyboard: Windows has no input server to kill');
  },
};
