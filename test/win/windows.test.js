'use strict';
// What only Windows has: the PE module file and its one export, the binding
// to a host executable of any name, Core Audio over COM (through the double
// registered in the Wine prefix, or with no double at all), a device gone or
// the audio service restarted in the middle of a call, the caller's COM
// apartment, the volume keys as hot keys on devices with coarse steps and
// across a change of default device, a listener thread that cannot start,
// the package entry, and Workers. Runs inside node.exe, started by
// test/win/run.js.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync, spawnSync } = require('node:child_process');
const { Worker } = require('node:worker_threads');
const { exportedNames } = require('./pe');
const keyboard = require('./keyboard');
const { truncatedPercent, roundedPercent } = require('../harness');
const { eventually } = require('../harness/processes');
const { presses } = require('../harness/presses');

const modulePath = process.env.VOLKNOB_MODULE;
const backend = require('../harness/backends/com-double');
const volknob = require(modulePath);
const pressing = presses(volknob, keyboard);

const noEndpoint = (error) => error instanceof TypeError && error.message === 'No default audio endpoint';
const idle = { enumerator: 0, device: 0, volume: 0, collection: 0, store: 0, policy: 0, client: 0, volumeCallback: 0, releasedCalls: 0 };

test.beforeEach(() => backend.start());

test("the module file exports _register_addon_ and the host's init function, nothing else", () => {
  assert.deepEqual(exportedNames(modulePath), ['_register_addon_', 'napi_register_module_v1']);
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

// The device taken away, or the audio service restarted, after the open
// found the device and before the operation reached it: its volume control
// then answers AUDCLNT_E_DEVICE_INVALIDATED or AUDCLNT_E_SERVICE_NOT_RUNNING.
test('No default audio endpoint: the device gone or the service restarted in the middle of a call', async () => {
  const codes = { vanish: 'VOLKNOB_NO_DEVICE', restart: 'VOLKNOB_NO_SERVER' };
  for (const what of ['vanish', 'restart']) {
    for (const [name, call] of [
      ['getVolume', () => volknob.getVolume()],
      ['setVolume', () => volknob.setVolume(50)],
      ['getMute', () => volknob.getMute()],
      ['setMute', () => volknob.setMute(true)],
    ]) {
      await backend.start();
      await backend.setLevel(0.25);
      await backend.afterActivate(what);
      assert.throws(call, { name: 'TypeError', message: 'No default audio endpoint', code: codes[what] }, `${what}: ${name}`);
      assert.equal(await backend.level(), 0.25, `${what}: ${name} wrote no level`);
      assert.equal(await backend.muteValue(), 0, `${what}: ${name} wrote no mute`);
      assert.deepEqual(await backend.liveObjects(), idle, `${what}: ${name} releases what it opened`);
    }
  }
});

test('after a restart of the audio service the next call and the next press work', async (t) => {
  const keys = await listening(t);
  volknob.setVolumeStep(1);
  for (const restart of [
    () => backend.restartService(),
    async () => {
      await backend.serverGone();
      await backend.serverBack();
    },
  ]) {
    await backend.setLevel(0.3);
    await restart();
    assert.equal(volknob.getVolume(), 30);
    assert.equal(volknob.setVolume(40), 40);
    assert.equal(await keys.press('up'), 41);
    assert.equal(roundedPercent(await backend.level()), 41);
    // A press that meets the restart between its open and its reads acts on
    // no device; the one after works again.
    await backend.afterActivate('restart');
    assert.equal(await keys.press('up'), 0);
    assert.equal(roundedPercent(await backend.level()), 41, 'nothing was written');
    assert.equal(await keys.press('up'), 42);
  }
  assert.equal(await keys.stop(), true);
  assert.deepEqual(await backend.liveObjects(), idle);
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
  const out = runChild(
    host,
    `
    const m = require(${JSON.stringify(modulePath)});
    console.log(JSON.stringify([require('path').basename(process.execPath), m.version(), m.setVolume(40), m.getVolume()]));
  `,
  );
  assert.deepEqual(JSON.parse(out), ['host.exe', '1.0.2', 40, 40]);
  assert.equal(await backend.level(), Math.fround(0.4));
});

test("No default audio endpoint from Wine's own Core Audio, with no double registered", async (t) => {
  const original = process.env.VOLKNOB_ORIGINAL_ENUMERATOR_SERVER;
  const key = 'HKLM\\Software\\Classes\\CLSID\\{BCDE0395-E52F-467C-8E3D-C4579291692E}\\InprocServer32';
  const current = execFileSync('reg', ['query', key, '/ve'], { encoding: 'utf8' }).match(/REG_SZ\s+(.*\S)/)[1];
  assert.ok(original, 'run.js names the server the prefix had before the double');
  assert.notEqual(current.toLowerCase(), original.toLowerCase(), 'the double is registered');
  const register = (server) => execFileSync('reg', ['add', key, '/ve', '/d', server, '/f'], { stdio: 'ignore' });
  register(original);
  t.after(() => register(current));

  const out = runChild(
    process.execPath,
    `
    const m = require(${JSON.stringify(modulePath)});
    const results = [() => m.getVolume(), () => m.setVolume(50), () => m.getMute(), () => m.setMute(true)].map((f) => {
      try { return f(); } catch (e) { return e.constructor.name + ': ' + e.message; }
    });
    console.log(JSON.stringify(results));
  `,
  );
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

test("the caller's COM apartment is left as it was", async () => {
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

test("the main thread's COM state is unchanged by the calls", async () => {
  const probe = require(probePath);
  const before = probe.apartment();
  volknob.getVolume();
  volknob.setMute(false);
  assert.equal(probe.apartment(), before);
});

// A listener whose keys are registered (test/harness/presses.js). press(key)
// presses a key once the level of the press before arrived and resolves
// with the level delivered for it; pressApart(...keys) presses spaced
// without waiting; stop() ends the listener and resolves with its promise's
// value. `first` is the level the registration presses delivered. `t.after`
// stops it too, so a failed assertion does not leave it keeping the process
// alive.
async function listening(t) {
  const listener = { levels: [] };
  const done = volknob.startVolumeKeyListen((level) => listener.levels.push(level));
  t.after(async () => {
    volknob.stopVolumeKeyListen();
    await done;
    await keyboard.stop();
  });
  const first = await pressing.registered(listener);
  return {
    first,
    levels: listener.levels,
    async press(key) {
      const before = listener.levels.length;
      const [level] = await pressing.pressEach(listener, key);
      assert.equal(listener.levels.length, before + 1, `one level for the press of ${key}`);
      return level;
    },
    pressApart: pressing.pressApart,
    async stop() {
      volknob.stopVolumeKeyListen();
      return done;
    },
  };
}

// Presses of the volume keys, injected by another process, reach the
// listener as hot keys.
test('volume keys pressed system-wide reach the listener', async (t) => {
  await backend.setLevel(0.5);
  const keys = await listening(t);
  await keys.pressApart('up', 'up', 'mute', 'mute');
  await eventually('four levels', () => keys.levels.length === 4);
  assert.deepEqual(keys.levels, [keys.first + 1, keys.first + 2, -1, keys.first + 2]);
  assert.equal(await keys.stop(), true);
  assert.deepEqual(await backend.liveObjects(), idle);
  // The listener has given the keys back: another process can take each.
  for (const key of ['up', 'down', 'mute']) await (await keyboard.hold(key)).release();
});

// Real endpoints keep the level in hardware steps: a write is rounded to
// the device's grid, which can be coarser than one press's step.
test('a device with 1/255 or 1/32 steps stores a write on its grid', async () => {
  for (const [steps, held] of [
    [255, 25 / 255],
    [32, 3 / 32],
  ]) {
    await backend.start();
    await backend.quantise(steps);
    assert.equal(volknob.setVolume(10), 10);
    assert.equal(await backend.level(), Math.fround(held), `${steps} steps: 0.1 is kept as ${held}`);
    assert.equal(volknob.getVolume(), truncatedPercent(held));
  }
});

test('on a device with coarse steps a press reports what the device holds, and moves it short of the end', async (t) => {
  const keys = await listening(t);
  volknob.setVolumeStep(1);
  const cases = [
    // steps of the device's grid, the level before the first press, the
    // presses, and where the last leaves it
    { steps: 255, from: 0.5, presses: ['up', 'up', 'up', 'down', 'down', 'down'] },
    // One press's 1 % is a third of a step: the key must still move it.
    { steps: 32, from: 0.5, presses: ['up', 'up', 'down', 'down', 'down'] },
    { steps: 32, from: 31 / 32, presses: ['up', 'up'], end: 1 },
    { steps: 255, from: 1 / 255, presses: ['down', 'down'], end: 0 },
  ];
  for (const { steps, from, presses, end } of cases) {
    await backend.setLevel(from);
    await backend.quantise(steps);
    for (const [i, key] of presses.entries()) {
      const what = `${steps} steps from ${from}, press ${i + 1} (${key})`;
      const before = await backend.level();
      const delivered = await keys.press(key);
      const held = await backend.level();
      assert.equal(delivered, roundedPercent(held), `${what}: the level delivered is the one the device holds`);
      const atEnd = key === 'up' ? before >= 1 : before <= 0;
      if (atEnd) {
        assert.equal(held, before, `${what}: at the end of the range it stays`);
      } else {
        assert.ok(key === 'up' ? held > before : held < before, `${what}: moved from ${before} to ${held}`);
      }
    }
    if (end !== undefined) assert.equal(await backend.level(), end, `${steps} steps from ${from}: ends at ${end}`);
  }
  assert.equal(await keys.stop(), true);
  assert.deepEqual(await backend.liveObjects(), idle);
});

// Each press from a fresh state, so that the read before it is true: a
// later press of a lagging device starts from a level that is one write old.
test('where reads lag the writes, a press moves the level at most one device step beyond its own', async (t) => {
  const keys = await listening(t);
  volknob.setVolumeStep(1);
  // steps of the grid (0: levels kept exactly, and no steps told), and the key
  for (const [steps, key] of [
    [255, 'up'],
    [255, 'down'],
    [32, 'up'],
    [32, 'down'],
    [0, 'up'],
    [0, 'down'],
  ]) {
    const what = `${steps ? `${steps} steps` : 'no grid'}, ${key}`;
    await backend.start();
    await backend.quantise(steps);
    await backend.readsLag(true);
    const before = await backend.level();
    await keys.press(key);
    const held = await backend.level();
    const moved = key === 'up' ? held - before : before - held;
    const bound = 0.01 + (steps ? 1 / steps : 0);
    assert.ok(moved >= 0 && moved <= bound + 1e-6, `${what}: moved ${moved} from ${before}, at most ${bound}`);
  }
  assert.equal(await keys.stop(), true);
  assert.deepEqual(await backend.liveObjects(), idle);
});

// Wine's own endpoint refuses every write with E_NOTIMPL; a module that
// dropped the result would report the level it did not set. The text is
// the one for no device; the code tells a refused write apart.
test('a write the device refuses, or a read that fails, is No default audio endpoint', async () => {
  const calls = {
    getVolume: () => volknob.getVolume(),
    setVolume: () => volknob.setVolume(30),
    getMute: () => volknob.getMute(),
    setMute: () => volknob.setMute(true),
  };
  for (const [mode, failing] of [
    ['writesRefused', ['setVolume', 'setMute']],
    ['readsFail', ['getVolume', 'getMute']],
  ]) {
    await backend.start();
    await backend.setLevel(0.25);
    await backend[mode](true);
    const code = mode === 'writesRefused' ? 'VOLKNOB_WRITE_REFUSED' : 'VOLKNOB_NO_DEVICE';
    for (const [name, call] of Object.entries(calls)) {
      if (failing.includes(name)) assert.throws(call, (error) => noEndpoint(error) && error.code === code, `${mode}: ${name}`);
      else assert.doesNotThrow(call, `${mode}: ${name}`);
      assert.deepEqual(await backend.liveObjects(), idle, `${mode}: ${name} releases what it opened`);
    }
    if (mode === 'writesRefused') {
      assert.equal(await backend.level(), 0.25);
      assert.equal(await backend.muteValue(), 0);
    }
    await backend[mode](false);
    assert.equal(volknob.setVolume(30), 30, `${mode}: off again`);
    assert.equal(volknob.getVolume(), 30);
  }
});

test('a press whose write is refused or whose read fails delivers 0 and leaves the device as it was', async (t) => {
  const keys = await listening(t);
  volknob.setVolumeStep(1);
  for (const mode of ['writesRefused', 'readsFail']) {
    // A coarse grid, where a write that went through could be followed by more.
    await backend.quantise(32);
    await backend.setLevel(0.5);
    await backend.setMute(false);
    await backend[mode](true);
    for (const key of ['up', 'down', 'mute']) {
      assert.equal(await keys.press(key), 0, `${mode}: ${key}`);
      assert.equal(await backend.level(), 0.5, `${mode}: ${key} left the level`);
      assert.equal(await backend.muteValue(), 0, `${mode}: ${key} left the mute state`);
    }
    await backend[mode](false);
    await backend.quantise(0);
    assert.equal(await keys.press('up'), 51, `${mode}: off again`);
  }
  assert.equal(await keys.stop(), true);
  assert.deepEqual(await backend.liveObjects(), idle);
});

test('a change of default device applies from the next call', async () => {
  const [speakers, headphones] = backend.sinks;
  await backend.setLevel(0.2, speakers);
  await backend.setLevel(0.7, headphones);
  assert.equal(volknob.getVolume(), truncatedPercent(0.2));
  await backend.setDefault(headphones);
  assert.equal(volknob.getVolume(), truncatedPercent(0.7));
  assert.equal(volknob.setVolume(45), 45);
  assert.equal(volknob.setMute(true), true);
  assert.equal(volknob.getMute(), true);
  assert.equal(truncatedPercent(await backend.level(headphones)), 45);
  assert.equal(await backend.muted(headphones), true);
  assert.equal(await backend.level(speakers), Math.fround(0.2), 'the former default is untouched');
  assert.equal(await backend.muted(speakers), false);
  await backend.setDefault(speakers);
  assert.equal(volknob.getMute(), false, 'and back');
  assert.equal(volknob.getVolume(), truncatedPercent(0.2));
  assert.deepEqual(await backend.liveObjects(), idle);
});

test('a change of default device between presses: the next press moves the new default', async (t) => {
  const [speakers, headphones] = backend.sinks;
  const keys = await listening(t);
  volknob.setVolumeStep(5);
  t.after(() => volknob.setVolumeStep(1));
  await backend.setLevel(0.3, speakers);
  await backend.setLevel(0.6, headphones);
  assert.equal(await keys.press('up'), 35);
  await backend.setDefault(headphones);
  assert.equal(await keys.press('up'), 65);
  assert.equal(await keys.press('mute'), -1);
  assert.equal(await backend.muted(headphones), true);
  await backend.setDefault(speakers);
  assert.equal(await keys.press('down'), 30);
  assert.equal(roundedPercent(await backend.level(speakers)), 30);
  assert.equal(roundedPercent(await backend.level(headphones)), 65);
  assert.equal(await backend.muted(speakers), false);
  assert.equal(await keys.stop(), true);
});

// The listener's thread is refused through the module's own import of the
// C runtime's thread start (mingw's std::thread ends in _beginthreadex), in
// a child process that must then end by itself: nothing the failed start
// made may keep its event loop alive.
test('a listener thread that cannot start is an Error, a later stop does nothing, and the process ends by itself', () => {
  const source = `
    const probe = require(${JSON.stringify(process.env.VOLKNOB_THREAD_PROBE)});
    const m = require(${JSON.stringify(modulePath)});
    const lines = ['import slots redirected: ' + probe.refuseThreadStarts(${JSON.stringify(modulePath)})];
    for (let attempt = 0; attempt < 2; attempt++) {
      try {
        m.startVolumeKeyListen(() => {});
        lines.push('started');
      } catch (error) {
        lines.push(error.constructor.name + ' ' + error.code + ': ' + error.message);
      }
    }
    lines.push('stop gives ' + m.stopVolumeKeyListen());
    lines.push('thread starts refused: ' + probe.threadStartsRefused());
    lines.push('setVolume gives ' + m.setVolume(20));
    console.log(lines.join('\\n'));
  `;
  // The timeout is a hang guard: the child kept alive past it is killed.
  const result = spawnSync(process.execPath, ['-e', source], { encoding: 'utf8', timeout: 60000 });
  assert.equal(result.signal, null, `the process ended by itself\n${result.stdout}`);
  assert.equal(result.status, 0, result.stderr);
  const lines = result.stdout.trim().split(/\r?\n/);
  assert.match(lines[0], /^import slots redirected: [1-9]/);
  for (const line of lines.slice(1, 3)) assert.match(line, /^Error VOLKNOB_NO_THREAD: volknob: cannot start the listener thread: \S/);
  assert.deepEqual(lines.slice(3), ['stop gives undefined', 'thread starts refused: 2', 'setVolume gives 20']);
});

// The package as npm installs it, from CommonJS and ESM: the files that
// package.json lists and its dependencies, in node_modules of a fresh
// project. A copy, not the clone itself: the clone's build/ holds the Linux
// module, which a loader may try first.
const root = path.resolve(__dirname, '..', '..');

function installedCopy(t) {
  const project = fs.mkdtempSync(path.join(os.tmpdir(), 'volknob-app-'));
  t.after(() => fs.rmSync(project, { recursive: true, force: true }));
  const manifest = JSON.parse(fs.readFileSync(path.join(root, 'package.json'), 'utf8'));
  const target = path.join(project, 'node_modules', manifest.name);
  fs.mkdirSync(target, { recursive: true });
  for (const entry of ['package.json', ...manifest.files]) {
    if (fs.existsSync(path.join(root, entry))) fs.cpSync(path.join(root, entry), path.join(target, entry), { recursive: true });
  }
  for (const dependency of Object.keys(manifest.dependencies ?? {})) {
    fs.cpSync(path.join(root, 'node_modules', dependency), path.join(project, 'node_modules', dependency), { recursive: true });
  }
  return { project, target };
}

test('the package entry loads the Windows module, from require and from import', async (t) => {
  const { project, target } = installedCopy(t);
  await backend.setLevel(0.25);
  const cases = [
    [
      'require',
      [
        '-e',
        `
      const m = require('volknob');
      console.log(JSON.stringify([require.resolve('volknob'), m.version(), m.getVolume(), m.setVolume(60), m.getVolume()]));
    `,
      ],
    ],
    [
      'import',
      [
        '--input-type=module',
        '-e',
        `
      import volknob, { getVolume, setVolume, version } from 'volknob';
      import { createRequire } from 'node:module';
      const resolved = createRequire(process.cwd() + '/').resolve('volknob');
      console.log(JSON.stringify([resolved, version(), getVolume(), setVolume(60), volknob.getVolume()]));
    `,
      ],
    ],
  ];
  for (const [how, args] of cases) {
    await backend.setLevel(0.25);
    const before = await backend.enumeratorsCreated();
    const result = spawnSync(process.execPath, args, { cwd: project, encoding: 'utf8', timeout: 60000 });
    assert.equal(result.status, 0, `${how}: ${result.stderr}`);
    const [resolved, version, first, set, second] = JSON.parse(result.stdout);
    assert.ok(resolved.toLowerCase().startsWith(target.toLowerCase()), `${how}: from the installed copy (${resolved})`);
    assert.deepEqual([version, first, set, second], ['1.0.2', 25, 60, 60], how);
    assert.equal(await backend.enumeratorsCreated(), before + 3, `${how}: every call reached the double`);
    assert.equal(await backend.level(), Math.fround(0.6));
  }
});

// Each Worker loads the module on its own and reads through the double: four
// one after another, where each finds the module file loaded and released
// by the one before, then three at once. The process's main thread holds the
// module throughout, or never loads it.
test('Workers in a row and at once each load the module and read the volume', async () => {
  await backend.setLevel(0.37);
  for (const mainHolds of [false, true]) {
    const source = `
      const { Worker } = require('node:worker_threads');
      const modulePath = ${JSON.stringify(modulePath)};
      const inMain = ${mainHolds} ? require(modulePath).getVolume() : null;
      const inWorker = () => new Promise((resolve, reject) => {
        const worker = new Worker(
          "require('node:worker_threads').parentPort.postMessage(require(" + JSON.stringify(modulePath) + ").getVolume())",
          { eval: true });
        let volume = null;
        worker.on('message', (value) => (volume = value));
        worker.once('error', reject);
        worker.once('exit', (code) => resolve({ code, volume }));
      });
      (async () => {
        const inRow = [];
        for (let i = 0; i < 4; i++) inRow.push(await inWorker());
        const atOnce = await Promise.all([inWorker(), inWorker(), inWorker()]);
        console.log(JSON.stringify({ inMain, inRow, atOnce }));
      })();
    `;
    const before = await backend.enumeratorsCreated();
    const result = spawnSync(process.execPath, ['-e', source], { encoding: 'utf8', timeout: 60000 });
    const what = mainHolds ? 'with the main thread holding the module' : 'with the module only in Workers';
    assert.equal(result.signal, null, `${what}: ended by itself`);
    assert.equal(result.status, 0, `${what}: ${result.stderr}`);
    const { inMain, inRow, atOnce } = JSON.parse(result.stdout);
    const volume = truncatedPercent(0.37);
    const ok = { code: 0, volume };
    assert.deepEqual(
      { inMain, inRow, atOnce },
      { inMain: mainHolds ? volume : null, inRow: Array(4).fill(ok), atOnce: Array(3).fill(ok) },
      what,
    );
    assert.equal(await backend.enumeratorsCreated(), before + 7 + (mainHolds ? 1 : 0), `${what}: each read reached the double`);
    assert.deepEqual(await backend.liveObjects(), idle, `${what}: nothing left alive`);
  }
});
