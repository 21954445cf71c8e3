'use strict';
// What the fault suite's files share: the seeded random source, bounded
// waits, a listener that records its levels, and child processes that run
// a fixture while this process presses keys.

const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const path = require('node:path');
const { spawn } = require('node:child_process');
const harness = require('../harness');
const { eventually: waitUntil } = require('../harness/processes');
const { presses } = require('../harness/presses');
const { randomSource } = require('./random');

const { keyboard, modulePath } = harness;
const fixtures = path.join(__dirname, 'fixtures');
const delay = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// One seed per process, printed so that a failing run can be replayed with
// VOLKNOB_SEED=<seed>.
const seed = process.env.VOLKNOB_SEED ? Number(process.env.VOLKNOB_SEED) >>> 0 : crypto.randomInt(2 ** 32);
console.log(`seed ${seed} (VOLKNOB_SEED=${seed} replays it)`);

const random = randomSource(seed);

// Polls until `check()` holds; a guard against hangs, not a timing assertion.
// A fault takes longer to recover from than the suites' ordinary waits.
const eventually = (what, check, timeoutMs = 15000) => waitUntil(what, check, timeoutMs);

// Settles with the promise, or rejects once `ms` have passed.
function within(what, promise, ms = 15000) {
  let timer;
  const guard = new Promise((_resolve, reject) => {
    timer = setTimeout(() => reject(new Error(`${what} did not happen within ${ms} ms`)), ms);
  });
  return Promise.race([promise, guard]).finally(() => clearTimeout(timer));
}

// The process's warnings, for the tests that expect one or none.
const warnings = [];
process.on('warning', (warning) => warnings.push(warning.message));

// A listener whose levels are recorded; `running` holds every promise not
// yet resolved, so a test can end what it left.
const running = new Set();
function listen(volknob, callback = () => {}) {
  const levels = [];
  const promise = volknob.startVolumeKeyListen((level) => {
    levels.push(level);
    callback(level);
  });
  running.add(promise);
  promise.then(() => running.delete(promise));
  return { levels, promise };
}

async function stopAll(volknob) {
  while (running.size > 0) {
    volknob.stopVolumeKeyListen();
    await within('the end of the running listeners', Promise.race([...running]));
  }
}

// Presses spaced for the debounce, each waiting for the level before it
// where asked, and the registration of a listener's keys
// (test/harness/presses.js). Every file of the suite has the one module.
const keys = keyboard && presses(harness.loadModule(), keyboard);

// Runs fixtures/<name> in a child node (the module under test in
// VOLKNOB_MODULE). With `pressEvery`, this process presses volume-up at that
// interval while the child runs. Resolves with { code, signal, stdout,
// stderr }; a child still running after `timeoutMs` is killed.
function runFixture(name, { env = {}, args = [], pressEvery = 0, timeoutMs = 60000 } = {}) {
  return new Promise((resolve) => {
    const child = spawn(process.execPath, [path.join(fixtures, name), ...args], {
      env: { ...process.env, ...env, VOLKNOB_MODULE: modulePath },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (chunk) => (stdout += chunk));
    child.stderr.on('data', (chunk) => (stderr += chunk));
    const pressing = pressEvery > 0 ? setInterval(() => keyboard.press('up').catch(() => {}), pressEvery) : null;
    const guard = setTimeout(() => child.kill('SIGKILL'), timeoutMs);
    // 'close', not 'exit': the output may still be on its way at the exit.
    child.on('close', (code, signal) => {
      clearInterval(pressing);
      clearTimeout(guard);
      resolve({ code, signal, stdout, stderr });
    });
  });
}

// A fixture that must end by itself, cleanly.
function assertCleanExit(result, what) {
  const detail = `${what}\n--- stdout\n${result.stdout}\n--- stderr\n${result.stderr}`;
  assert.equal(result.signal, null, `${what}: ended by ${result.signal}\n${detail}`);
  assert.equal(result.code, 0, detail);
  assert.doesNotMatch(result.stderr, /FATAL ERROR|Aborted|terminate called|Sanitizer|runtime error:/, detail);
}

// Runs fixtures/at-once.js: `count` Workers or processes whose first
// getVolume() calls come at the same moment, in this process's environment
// with `env` over it. Resolves with each call's volume or error and code,
// and its time in ms.
async function callsAtOnce(mode, count, env = {}) {
  const result = await runFixture('at-once.js', { args: [mode, String(count)], env, timeoutMs: 120000 });
  assertCleanExit(result, `${count} ${mode} at once`);
  const calls = JSON.parse(result.stdout);
  assert.equal(calls.length, count);
  return calls;
}

module.exports = {
  ...harness,
  fixtures,
  delay,
  seed,
  random,
  randomSource,
  eventually,
  within,
  warnings,
  listen,
  stopAll,
  keys,
  runFixture,
  assertCleanExit,
  callsAtOnce,
};
