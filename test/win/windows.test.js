'use strict';
// What only Windows has: the PE module file and its one export, the binding
// to a host executable of any name, Core Audio over COM (through the double
// registered in the Wine prefix, or with no double at all), the caller's COM
// apartment, and the volume keys as hot keys. Runs inside node.exe, started
// by test/win/run.js.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync, spawnSync } = require('node:child_process');
const { Worker } = require('node:worker_threads');
const { exportedNames } = require('./pe');
const keyboard = require('./keyboard');

const modulePath = process.env.VOLKNOB_MODULE;
const backend = require('../harness/backends/com-double');
const volknob = require(modulePath);

const noEndpoint = (error) => error instanceof TypeError && error.message === 'No default audio endpoint';
const idle = { enumerator: 0, device: 0, volume: 0, releasedCalls: 0 };

test.beforeEach(() => backend.start());

test('the module file exports _register_addon_ and nothing else', () => {
  assert.deepEqual(exportedNames(modulePath), ['_register_addon_']);
});

test('smoke: version, volume and mute through the double', async () => {
  assert.equal(volknob.version(), '1.0.2');
  assert.equal(volknob.setVolume(53), 53);
  assert.equal(await backend.level(), Math.fround(0.53), 'the double holds the single-precision 0.53');
  assert.equal(volknob.getVolume(), 52, '0.53f * 100 in single precision truncates to 52');

  assert.equal(volknob.getMute(), false);
  assert.equal(volknob.setMute(true), true);
  assert.equal(await backend.muteValue(), 1, 'true is written as the BOOL 1');
  assert.equal(volknob.getMute(), true);
  assert.equal(volknob.setMute(false), false);
  assert.equal(await backend.muteValue(), 0);
  await backend.setMute(true);
  assert.equal(volknob.getMute(), true);
  assert.deepEqual(await backend.liveObjects(), idle);
});

test('every operation opens the double once and releases all it opened', async () => {
  const operations = [
    ['getVolume', () => volknob.getVolume()],
    ['setVolume', () => volknob.setVolume(7)],
    ['getMute', () => volknob.getMute()],
    ['setMute', () => volknob.setMute(true)],
  ];
  for (const [name, operation] of operations) {
    const before = await backend.enumeratorsCreated();
    operation();
    assert.equal(await backend.enumeratorsCreated(), before + 1, `${name} creates one enumerator of the double`);
    assert.deepEqual(await backend.liveObjects(), idle, `${name} leaves nothing alive`);
  }
  for (let i = 0; i < 200; i++) volknob.getVolume();
  assert.deepEqual(await backend.liveObjects(), idle, '200 reads in a row');
});

test('argument errors never reach the device', async () => {
  const cases = [
    [() => volknob.setVolume(), 'Not enough arguments'],
    [() => volknob.setVolume('50'), 'Invalid arguments'],
    [() => volknob.setVolume(101), 'Argument should be: 0 - 100'],
    [() => volknob.setMute(), 'Not enough arguments'],
    [() => volknob.setMute(1), 'Invalid arguments'],
  ];
  for (const [call, message] of cases) {
    assert.throws(call, (error) => error instanceof TypeError && error.message === message, message);
  }
  assert.equal(await backend.enumeratorsCreated(), 0);
});

test('No default audio endpoint: no device, or a device without a volume control', async () => {
  for (const [why, set] of [
    ['no default device', (on) => (on ? backend.deviceGone() : backend.deviceBack())],
    ['activation fails', (on) => backend.activationFails(on)],
  ]) {
    await backend.setLevel(0.25);
    await set(true);
    for (const [name, call] of [
      ['getVolume', () => volknob.getVolume()],
      ['setVolume', () => volknob.setVolume(50)],
      ['getMute', () => volknob.getMute()],
      ['setMute', () => volknob.setMute(true)],
    ]) {
      assert.throws(call, noEndpoint, `${why}: ${name}`);
      assert.deepEqual(await backend.liveObjects(), idle, `${why}: ${name} releases what it opened`);
    }
    assert.throws(() => volknob.setVolume(101), /Argument should be: 0 - 100/, 'arguments are tested first');
    assert.equal(await backend.level(), 0.25);
    assert.equal(await backend.muteValue(), 0);
    await set(false);
    assert.equal(volknob.setVolume(50), 50, `${why}: back again`);
  }
});

// Runs `source` in a fresh node process: a host executable of a given
// name, or with another server registered for the device enumerator.
function runChild(executable, source, env = {}) {
  const result = spawnSync(executable, ['-e', source], {
    env: { ...process.env, ...env },
    encoding: 'utf8',
  });
  assert.equal(result.status, 0, `child failed: ${result.stderr}`);
  return result.stdout.trim();
}

test('the module runs in a host executable of another name', async (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'volknob-host-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const host = path.join(dir, 'host.exe');
  fs.copyFileSync(process.execPath, host);
  const out = runChild(host, `
    const m = require(${JSON.stringify(modulePath)});
    console.log(JSON.stringify([require('path').basename(process.execPath), m.version(), m.setVolume(40), m.getVolume()]));
  `);
  assert.deepEqual(JSON.parse(out), ['host.exe', '1.0.2', 40, 40]);
  assert.equal(await backend.level(), Math.fround(0.4));
});

test('No default audio endpoint from Wine\'s own Core Audio, with no double registered', async (t) => {
  const original = process.env.VOLKNOB_ORIGINAL_ENUMERATOR_SERVER;
  const key = 'HKLM\\Software\\Classes\\CLSID\\{BCDE0395-E52F-467C-8E3D-C4579291692E}\\InprocServer32';
  const current = execFileSync('reg', ['query', key, '/ve'], { encoding: 'utf8' }).match(/REG_SZ\s+(.*\S)/)[1];
  assert.ok(original, 'run.js names the server the prefix had before the double');
  assert.notEqual(current.toLowerCase(), original.toLowerCase(), 'the double is registered');
  const register = (server) => execFileSync('reg', ['add', key, '/ve', '/d', server, '/f'], { stdio: 'ignore' });
  register(original);
  t.after(() => register(current));

  const out = runChild(process.execPath, `
    const m = require(${JSON.stringify(modulePath)});
    const results = [() => m.getVolume(), () => m.setVolume(50), () => m.getMute(), () => m.setMute(true)].map((f) => {
      try { return f(); } catch (e) { return e.constructor.name + ': ' + e.message; }
    });
    console.log(JSON.stringify(results));
  `);
  assert.deepEqual(JSON.parse(out), Array(4).fill('TypeError: No default audio endpoint'));
  assert.equal(await backend.enumeratorsCreated(), 0, 'the double was not used');
});

// The module's COM initialisation must leave the caller's apartment as it
// found it: a worker thread is put into the STA or the MTA by the probe
// addon, or left without COM, then reads and sets through the module.
const probePath = process.env.VOLKNOB_COM_PROBE;

function inWorker(mode) {
  const source = `
    const { parentPort, workerData } = require('node:worker_threads');
    const probe = require(workerData.probePath);
    const m = require(workerData.modulePath);
    const r = {};
    if (workerData.mode !== 'none') r.initialize = probe.initialize(workerData.mode);
    r.before = probe.apartment();
    r.volume = m.setVolume(30) && m.getVolume();
    r.muted = m.setMute(true) && m.getMute();
    r.after = probe.apartment();
    if (workerData.mode !== 'none') probe.uninitialize();
    r.afterUninitialize = probe.apartment();
    parentPort.postMessage(r);
  `;
  return new Promise((resolve, reject) => {
    const worker = new Worker(source, { eval: true, workerData: { probePath, modulePath, mode } });
    worker.once('message', resolve);
    worker.once('error', reject);
  });
}

test('the caller\'s COM apartment is left as it was', async () => {
  const cases = [
    // mode: what the worker's thread is in before the calls
    { mode: 'none', apartments: ['none'] },
    // The process's first STA is its main STA.
    { mode: 'sta', apartments: ['sta', 'mainsta'] },
    { mode: 'mta', apartments: ['mta'] },
  ];
  for (const { mode, apartments } of cases) {
    await backend.start();
    const r = await inWorker(mode);
    if (mode !== 'none') assert.equal(r.initialize, 0, `${mode}: the probe initialised COM`);
    assert.ok(apartments.includes(r.before), `${mode}: before, in ${r.before}`);
    assert.equal(r.volume, 30, `${mode}: volume through the double`);
    assert.equal(r.muted, true, `${mode}: mute through the double`);
    assert.equal(r.after, r.before, `${mode}: the apartment is unchanged after the calls`);
    // One CoUninitialize ends the probe's own initialisation: the module
    // balanced each of its own, and undid none it did not make.
    assert.equal(r.afterUninitialize, 'none', `${mode}: initialisation count as before`);
    assert.deepEqual(await backend.liveObjects(), idle, `${mode}: nothing left alive`);
  }
});

test('the main thread\'s COM state is unchanged by the calls', async () => {
  const probe = require(probePath);
  const before = probe.apartment();
  volknob.getVolume();
  volknob.setMute(false);
  assert.equal(probe.apartment(), before);
});

// Presses of the volume keys, injected by another process, reach the
// listener as hot keys.
test('volume keys pressed system-wide reach the listener', {
  skip: typeof volknob.startVolumeKeyListen !== 'function' && 'the listener is not in this build',
}, async (t) => {
  const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  await backend.setLevel(0.5);
  const levels = [];
  let wake = null;
  const done = volknob.startVolumeKeyListen((level) => {
    levels.push(level);
    if (wake) wake();
  });
  // A failed assertion must not leave the listener keeping the process alive.
  t.after(async () => {
    volknob.stopVolumeKeyListen();
    await keyboard.stop();
  });
  const arrival = (ms) => new Promise((resolve) => {
    const timer = setTimeout(resolve, ms);
    wake = () => { clearTimeout(timer); resolve(); };
  });
  // The start returns before the keys are registered: press down until
  // the first press arrives.
  for (let i = 0; i < 50 && levels.length === 0; i++) {
    await keyboard.press('down');
    await arrival(100);
  }
  assert.ok(levels.length > 0, 'a press reached the listener');
  const first = levels[levels.length - 1];
  levels.length = 0;
  // Each press more than the 10 ms debounce after the one before.
  for (const key of ['up', 'up', 'mute', 'mute']) {
    await pause(30);
    await keyboard.press(key);
  }
  for (let i = 0; i < 50 && levels.length < 4; i++) await arrival(100);
  assert.deepEqual(levels, [first + 1, first + 2, -1, first + 2]);
  volknob.stopVolumeKeyListen();
  assert.equal(await done, true);
  assert.deepEqual(await backend.liveObjects(), idle);
  // The listener has given the keys back: another process can take each.
  for (const key of ['up', 'down', 'mute']) await (await keyboard.hold(key)).release();
});
