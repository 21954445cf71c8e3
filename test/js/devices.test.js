'use strict';
// volknob/devices on the real sound server: every output and input device,
// any one of them by id, the default input, and the watcher, with changes
// made from outside as a user's mixer makes them.

const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { Worker } = require('node:worker_threads');
const { eventually } = require('../harness/processes');
const { backend, devicesModulePath, loadDevices, loadModule } = require('../harness');

const skip = !backend.caps.devices && 'no device list on this backend';
const devices = skip ? null : loadDevices();
// Two outputs and an input; the first of each is the default.
const [sinkA, sinkB] = backend.sinks ?? [];
const [micA] = backend.sources ?? [];
// What a device reads after setVolume(percent): a sound server's grid keeps
// whole percents; a stored float may read one below (0.53f reads 52).
const readBack = (percent) => (backend.caps.exactFloat ? Math.trunc(Math.fround(Math.fround(percent / 100) * 100)) : percent);

// A watcher that records its events, closed after each test.
const watchers = [];
function recorder() {
  const events = [];
  const watcher = devices.watch((event) => events.push(event));
  watchers.push(watcher);
  const find = (match) => events.find(match);
  const waitFor = async (what, match) => {
    await eventually(what, () => find(match) !== undefined);
    return find(match);
  };
  return { watcher, events, waitFor };
}

test.before(async () => {
  if (skip) return;
  await backend.start();
});
test.after(async () => {
  if (skip) return;
  await backend.stop();
});
test.afterEach(() => {
  for (const watcher of watchers.splice(0)) watcher.close();
});

test('the list has every output and input, without monitors', { skip }, async () => {
  await backend.setDeviceVolume(sinkB, 37);
  await backend.setDeviceMute(micA, true);
  const list = devices.list();
  assert.deepEqual(list.map((device) => device.id).sort(), [...backend.sinks, ...backend.sources].sort());
  const byId = Object.fromEntries(list.map((device) => [device.id, device]));
  assert.deepEqual(Object.keys(byId[sinkA]), ['id', 'name', 'kind', 'isDefault', 'volume', 'muted']);
  assert.equal(byId[sinkA].kind, 'output');
  assert.equal(byId[sinkA].isDefault, true);
  assert.equal(byId[sinkB].isDefault, false);
  assert.equal(byId[sinkB].volume, 37);
  assert.equal(byId[micA].kind, 'input');
  assert.equal(byId[micA].isDefault, true);
  assert.equal(byId[micA].muted, true);
  assert.equal(byId[micA].name, 'Mikrofon-\u00dc');
  assert.equal(list.findIndex((device) => device.kind === 'input') > list.findLastIndex((device) => device.kind === 'output'), true);
  await backend.setDeviceMute(micA, false);
});

test('volume and mute of any device by id, and of the default input', { skip }, async () => {
  const cases = [
    [sinkB, (p) => devices.setVolume(sinkB, p), () => devices.getVolume(sinkB), (m) => devices.setMute(sinkB, m), () => devices.getMute(sinkB)],
    [micA, (p) => devices.setVolume(micA, p), () => devices.getVolume(micA), (m) => devices.setMute(micA, m), () => devices.getMute(micA)],
    [micA, devices.setInputVolume, devices.getInputVolume, devices.setInputMute, devices.getInputMute],
  ];
  for (const [name, setVolume, getVolume, setMute, getMute] of cases) {
    for (const percent of [0, 37, 53, 100]) {
      assert.equal(setVolume(percent), percent);
      assert.equal(getVolume(), readBack(percent), `${name} at ${percent}`);
      assert.equal(await backend.devicePercent(name), readBack(percent), `${name} as the system shows it`);
    }
    assert.equal(setMute(true), true);
    assert.equal(getMute(), true);
    assert.equal(await backend.deviceMuted(name), true);
    assert.equal(setMute(false), false);
    assert.equal(getMute(), false);
  }
  // The default output is untouched by all of that.
  assert.equal(devices.getMute(sinkA), false);
});

// Each module has its own connection: PipeWire may show one's write to the
// other a moment later.
test('the core module acts on the default output, and follows it', { skip }, async () => {
  const volknob = loadModule();
  assert.equal(volknob.setVolume(30), 30);
  await eventually('the core write listed', () => devices.getVolume(sinkA) === readBack(30));
  assert.equal(devices.setVolume(sinkA, 55), 55);
  await eventually('the devices write read by the core', () => volknob.getVolume() === readBack(55));
  assert.equal(volknob.setMute(true), true);
  await eventually('the core mute listed', () => devices.getMute(sinkA));
  assert.equal(devices.getMute(sinkB), false);
  await backend.setDefault(sinkB);
  await eventually('sinkB the default', () => devices.list().find((device) => device.id === sinkB).isDefault);
  await eventually('the core on sinkB', () => volknob.getVolume() === devices.getVolume(sinkB) && !volknob.getMute());
  await backend.setDefault(sinkA);
  assert.equal(volknob.setMute(false), false);
  await eventually('sinkA unmuted', () => !devices.getMute(sinkA));
});

test('setDefault makes an output or an input the default, for the list, the core module and the watcher', { skip }, async () => {
  const volknob = loadModule();
  const { waitFor } = recorder();
  const micB = await backend.addDevice('input');
  await eventually('the new input listed', () => devices.list().some((device) => device.id === micB));
  // Levels of their own, to tell which device a read reaches.
  for (const [id, percent] of [[sinkA, 47], [sinkB, 23], [micA, 42], [micB, 31]]) await backend.setDeviceVolume(id, percent);
  const defaults = (kind) => devices.list().filter((device) => device.kind === kind && device.isDefault).map((device) => device.id);
  const cases = [
    // id, kind, what reads the default of that kind, the level it reads
    [sinkB, 'output', () => volknob.getVolume(), 23],
    [micB, 'input', () => devices.getInputVolume(), 31],
    [sinkA, 'output', () => volknob.getVolume(), 47],
    [micA, 'input', () => devices.getInputVolume(), 42],
  ];
  for (const [id, kind, readDefault, volume] of cases) {
    assert.equal(devices.setDefault(id), id);
    assert.deepEqual(defaults(kind), [id], `${id} the only default ${kind}`);
    assert.equal(readDefault(), volume, `the default ${kind} read after setDefault(${id})`);
    assert.equal(await backend.defaultId(kind), id, `${id} the default as the system shows it`);
    const event = await waitFor(`the default event of ${id}`, (e) => e.type === 'default' && e.device.id === id && e.device.isDefault);
    assert.deepEqual({ ...event.device, name: undefined }, { id, name: undefined, kind, isDefault: true, volume, muted: false });
  }
  // Once more on the default: nothing changes.
  assert.equal(devices.setDefault(sinkA), sinkA);
  assert.deepEqual(defaults('output'), [sinkA]);
  await backend.removeDevice(micB);
  await eventually('the new input gone', () => !devices.list().some((device) => device.id === micB));
  assert.throws(() => devices.setDefault(micB), { name: 'TypeError', message: `No audio device with id "${micB}"` });
  assert.deepEqual(defaults('input'), [micA]);
});

test('argument errors and unknown ids are TypeErrors that say what is wrong', { skip }, async () => {
  const cases = [
    [() => devices.getVolume(), 'Not enough arguments'],
    [() => devices.getVolume(7), 'Invalid arguments'],
    [() => devices.setVolume(sinkA), 'Not enough arguments'],
    [() => devices.setVolume(sinkA, '5'), 'Invalid arguments'],
    [() => devices.setVolume(sinkA, 101), 'Argument should be: 0 - 100'],
    [() => devices.setVolume(sinkA, -1), 'Argument should be: 0 - 100'],
    [() => devices.setMute(sinkA, 1), 'Invalid arguments'],
    [() => devices.setInputVolume(), 'Not enough arguments'],
    [() => devices.setInputMute('yes'), 'Invalid arguments'],
    [() => devices.getVolume('nosuch'), 'No audio device with id "nosuch"'],
    [() => devices.getMute(''), 'No audio device with id ""'],
    [() => devices.setMute(`${sinkA}.monitor`, true), `No audio device with id "${sinkA}.monitor"`],
    [() => devices.setDefault(), 'Not enough arguments'],
    [() => devices.setDefault(7), 'Invalid arguments'],
    [() => devices.setDefault(''), 'No audio device with id ""'],
    [() => devices.setDefault('nosuch'), 'No audio device with id "nosuch"'],
    [() => devices.setDefault(`${sinkA}.monitor`), `No audio device with id "${sinkA}.monitor"`],
    [() => devices.watch(42), 'Invalid arguments'],
  ];
  for (const [call, message] of cases) assert.throws(call, (error) => error instanceof TypeError && error.message === message, message);
  const gone = await backend.addDevice();
  await eventually('the new device listed', () => devices.list().some((device) => device.id === gone));
  await backend.removeDevice(gone);
  await eventually('the new device gone', () => !devices.list().some((device) => device.id === gone));
  assert.throws(() => devices.setVolume(gone, 5), { name: 'TypeError', message: `No audio device with id "${gone}"` });
});

test('outside changes arrive as events with the new state', { skip }, async () => {
  const { events, waitFor } = recorder();
  await backend.setDeviceVolume(sinkB, 41);
  let event = await waitFor('sinkB at 41', (e) => e.type === 'changed' && e.device.id === sinkB && e.device.volume === 41);
  assert.deepEqual(event.device, { ...devices.list().find((device) => device.id === sinkB) });
  await backend.setDeviceMute(micA, true);
  event = await waitFor('micA muted', (e) => e.type === 'changed' && e.device.id === micA && e.device.muted);
  assert.equal(event.device.kind, 'input');
  await backend.setDefault(sinkB);
  event = await waitFor('sinkB the default', (e) => e.type === 'default' && e.device.id === sinkB);
  assert.equal(event.device.isDefault, true);
  const sinkC = await backend.addDevice();
  await waitFor('sinkC added', (e) => e.type === 'added' && e.device.id === sinkC);
  await backend.removeDevice(sinkC);
  await waitFor('sinkC removed', (e) => e.type === 'removed' && e.device.id === sinkC);
  assert.equal(events.some((e) => e.device?.id.endsWith('.monitor')), false);
  await backend.setDefault(sinkA);
  await backend.setDeviceMute(micA, false);
});

test('a burst while JavaScript is busy arrives coalesced, ending on its last state', { skip }, async () => {
  const { events, waitFor } = recorder();
  await backend.setDeviceVolume(sinkB, 1);
  await waitFor('the start of the burst', (e) => e.device?.id === sinkB && e.device.volume === 1);
  events.length = 0;
  // The JavaScript thread is held for as long as the burst takes.
  backend.burst(sinkB, 2, 100);
  const last = await waitFor('sinkB at 100', (e) => e.device?.id === sinkB && e.device.volume === 100);
  assert.equal(events.at(-1), last);
  const volumes = events.filter((e) => e.device?.id === sinkB).map((e) => e.device.volume);
  assert.ok(volumes.length < 20, `${volumes.length} events: ${volumes}`);
  assert.deepEqual(volumes, [...volumes].sort((a, b) => a - b));
});

test('a server restart is told, and every device comes again with its state', { skip: skip || (!backend.caps.serverRestart && 'no server to restart') }, async () => {
  const { events, waitFor } = recorder();
  // Where the default device can go alone, the backend restarts its server apart.
  const serverGone = backend.serverGone ?? backend.deviceGone;
  const serverBack = backend.serverBack ?? backend.deviceBack;
  await serverGone();
  await waitFor('the loss', (e) => e.type === 'disconnected');
  assert.equal(events.find((e) => e.type === 'disconnected').device, undefined);
  await serverBack();
  await waitFor('the return', (e) => e.type === 'reconnected');
  for (const id of backend.sinks) await waitFor(`${id} again`, (e) => e.type === 'added' && e.device.id === id);
  await backend.setDeviceVolume(sinkA, 64);
  await waitFor('a change after the restart', (e) => e.type === 'changed' && e.device.id === sinkA && e.device.volume === 64);
});

test('without the audio system, each call names it', { skip: skip || (!backend.caps.serverRestart && 'no server to stop') }, async () => {
  const serverGone = backend.serverGone ?? backend.deviceGone;
  const serverBack = backend.serverBack ?? backend.deviceBack;
  const missing = 'The audio system cannot be reached';
  const cases = [
    [() => devices.list(), missing],
    [() => devices.getInputVolume(), missing],
    [() => devices.setInputVolume(5), missing],
    [() => devices.getInputMute(), missing],
    [() => devices.setInputMute(true), missing],
    [() => devices.getVolume(sinkB), `No audio device with id "${sinkB}": ${missing}`],
    [() => devices.setMute(sinkB, true), `No audio device with id "${sinkB}": ${missing}`],
    [() => devices.setDefault(sinkB), `No audio device with id "${sinkB}": ${missing}`],
  ];
  await serverGone();
  try {
    for (const [call, message] of cases) assert.throws(call, (error) => error instanceof TypeError && error.message === message, message);
  } finally {
    await serverBack();
  }
  // Left as the other tests expect it: the server answers again.
  await eventually('the devices again', () => {
    try {
      return devices.list().some((device) => device.id === sinkB);
    } catch {
      return false;
    }
  });
});

test('watchers run side by side; closing one leaves the others', { skip }, async () => {
  const first = recorder();
  const second = recorder();
  first.watcher.close();
  first.watcher.close();
  await backend.setDeviceVolume(sinkB, 23);
  await second.waitFor('the change on the open one', (e) => e.device?.id === sinkB && e.device.volume === 23);
  await new Promise((resolve) => setTimeout(resolve, 100));
  assert.deepEqual(first.events, []);
});

test('a watcher keeps the process alive until closed, unless unref()ed', { skip }, async () => {
  const run = (env) =>
    new Promise((resolve) => {
      const child = spawn(process.execPath, [path.join(__dirname, 'fixtures', 'devices-watch-exit.js')], {
        env: { ...process.env, ...env, VOLKNOB_DEVICES_MODULE: devicesModulePath },
        stdio: ['ignore', 'pipe', 'inherit'],
      });
      const guard = setTimeout(() => child.kill('SIGKILL'), 3000);
      child.on('exit', (code, signal) => {
        clearTimeout(guard);
        resolve(signal ?? code);
      });
    });
  assert.equal(await run({ UNREF: '1' }), 0);
  assert.equal(await run({}), 'SIGKILL');
});

test('a Worker terminated while it watches ends, and this thread goes on', { skip }, async () => {
  const worker = new Worker(
    `const { parentPort } = require('node:worker_threads');
     const devices = require(${JSON.stringify(require.resolve('../../lib/devices'))}).createDevices(require(${JSON.stringify(devicesModulePath)}));
     devices.watch((event) => parentPort.postMessage(event));
     parentPort.postMessage('watching');`,
    { eval: true },
  );
  const messages = [];
  worker.on('message', (message) => messages.push(message));
  await eventually('the worker to watch', () => messages.includes('watching'));
  await backend.setDeviceVolume(sinkB, 12);
  await eventually('an event in the worker', () => messages.some((m) => m.device?.volume === 12));
  assert.equal(await worker.terminate(), 1);
  assert.equal(devices.getVolume(sinkB), 12);
});
