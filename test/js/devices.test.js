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
const { backend, modulePath, loadDevices, loadModule } = require('../harness');

const skip = !backend.caps.devices && 'no device list on this backend';
const devices = skip ? null : loadDevices();
// Two outputs and an input; the first of each is the default.
const [sinkA, sinkB] = backend.sinks ?? [];
const [micA] = backend.sources ?? [];
// What a device reads after the core's setVolume(percent): a sound server's
// grid keeps whole percents; a stored float may read one below (0.53f reads
// 52). This API's own writes read back as written.
const coreReadBack = (percent) => (backend.caps.exactFloat ? Math.trunc(Math.fround(Math.fround(percent / 100) * 100)) : percent);
// The highest percent a write takes: as far as the system's own mixer goes.
const highest = backend.caps.boost ? 153 : 100;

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
    [
      sinkB,
      (p) => devices.setVolume(sinkB, p),
      () => devices.getVolume(sinkB),
      (m) => devices.setMute(sinkB, m),
      () => devices.getMute(sinkB),
    ],
    [micA, (p) => devices.setVolume(micA, p), () => devices.getVolume(micA), (m) => devices.setMute(micA, m), () => devices.getMute(micA)],
    [micA, devices.setInputVolume, devices.getInputVolume, devices.setInputMute, devices.getInputMute],
  ];
  for (const [name, setVolume, getVolume, setMute, getMute] of cases) {
    for (const percent of [0, 37, 53, 59, 100]) {
      assert.equal(setVolume(percent), percent);
      assert.equal(getVolume(), percent, `${name} at ${percent}`);
      assert.equal(await backend.devicePercent(name), percent, `${name} as the system shows it`);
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

// Both APIs share this thread's connection: each reads the other's write at once.
test('the core functions act on the default output, and follow it', { skip }, async () => {
  const volknob = loadModule();
  assert.equal(volknob.setVolume(30), 30);
  assert.equal(devices.getVolume(sinkA), coreReadBack(30));
  assert.equal(devices.setVolume(sinkA, 53), 53);
  assert.equal(volknob.getVolume(), 53);
  assert.equal(volknob.setMute(true), true);
  assert.equal(devices.getMute(sinkA), true);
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
  for (const [id, percent] of [
    [sinkA, 47],
    [sinkB, 23],
    [micA, 42],
    [micB, 31],
  ])
    await backend.setDeviceVolume(id, percent);
  const defaults = (kind) =>
    devices
      .list()
      .filter((device) => device.kind === kind && device.isDefault)
      .map((device) => device.id);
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

// Every machine without a microphone: the default source is a sink's
// monitor, which is no device here. Reads and writes agree on that, and
// nothing is written to the monitor.
test("a sink's monitor as the default source is no default input, to reads and writes alike", {
  skip: skip || (!backend.pactl && 'no sound server to choose a monitor on'),
}, async () => {
  const monitor = `${sinkA}.monitor`;
  const monitorState = async () => {
    const volume = (await backend.pactl('get-source-volume', monitor)).stdout;
    const mute = (await backend.pactl('get-source-mute', monitor)).stdout;
    return `${volume}${mute}`;
  };
  await backend.pactl('set-default-source', monitor);
  try {
    await eventually('the monitor the default source', async () => (await backend.defaultId('input')) === monitor);
    const before = await monitorState();
    const noInput = { name: 'TypeError', message: 'No default audio input', code: 'VOLKNOB_NO_DEVICE' };
    const cases = [
      ['getInputVolume', () => devices.getInputVolume()],
      ['setInputVolume', () => devices.setInputVolume(30)],
      ['getInputMute', () => devices.getInputMute()],
      ['setInputMute', () => devices.setInputMute(true)],
    ];
    // Twice: the second round's writes know every id's kind from the list.
    for (const round of [1, 2]) {
      for (const [name, call] of cases) assert.throws(call, noInput, `${name}, round ${round}`);
      assert.equal(
        devices.list().some((device) => device.kind === 'input' && device.isDefault),
        false,
      );
    }
    assert.equal(await monitorState(), before, 'the monitor as it was');
  } finally {
    await backend.pactl('set-default-source', micA);
    await eventually('micA the default source again', async () => (await backend.defaultId('input')) === micA);
  }
});

// The device goes while this thread makes it the default again and again:
// a call that meets it going (found, then gone before the server names it
// the default) reports the device, not the server.
test('setDefault on a device that goes meanwhile reports the unknown device', {
  skip: skip || (!backend.pactl && 'no sound server to remove devices from'),
}, async () => {
  try {
    for (let round = 0; round < 30; round++) {
      const doomed = await backend.addDevice();
      await eventually(`${doomed} listed`, () => devices.list().some((device) => device.id === doomed));
      // pactl removes it from a process of its own, while this thread is busy.
      const removed = backend.removeDevice(doomed);
      let error = null;
      for (const started = Date.now(); error === null && Date.now() - started < 20000; ) {
        try {
          devices.setDefault(doomed);
        } catch (thrown) {
          error = thrown;
        }
      }
      await removed;
      assert.ok(error, `round ${round}: ${doomed} was never found gone`);
      assert.deepEqual(
        { name: error.name, message: error.message, code: error.code },
        { name: 'TypeError', message: `No audio device with id "${doomed}"`, code: 'VOLKNOB_UNKNOWN_DEVICE' },
        `round ${round}`,
      );
    }
  } finally {
    await backend.setDefault(sinkA);
  }
});

test('argument errors and unknown ids are TypeErrors that say what is wrong', { skip }, async () => {
  const bad = 'VOLKNOB_BAD_ARGUMENT';
  const unknown = 'VOLKNOB_UNKNOWN_DEVICE';
  const cases = [
    [() => devices.getVolume(), 'Not enough arguments', bad],
    [() => devices.getVolume(7), 'Invalid arguments', bad],
    [() => devices.setVolume(sinkA), 'Not enough arguments', bad],
    [() => devices.setVolume(sinkA, '5'), 'Invalid arguments', bad],
    [() => devices.setVolume(sinkA, highest + 1), `Argument should be: 0 - ${highest}`, bad],
    [() => devices.setVolume(sinkA, -1), `Argument should be: 0 - ${highest}`, bad],
    [() => devices.setMute(sinkA, 1), 'Invalid arguments', bad],
    [() => devices.setInputVolume(), 'Not enough arguments', bad],
    [() => devices.setInputMute('yes'), 'Invalid arguments', bad],
    [() => devices.getVolume('nosuch'), 'No audio device with id "nosuch"', unknown],
    [() => devices.setVolume('nosuch', 5), 'No audio device with id "nosuch"', unknown],
    [() => devices.getMute(''), 'No audio device with id ""', unknown],
    [() => devices.setMute(`${sinkA}.monitor`, true), `No audio device with id "${sinkA}.monitor"`, unknown],
    [() => devices.setDefault(), 'Not enough arguments', bad],
    [() => devices.setDefault(7), 'Invalid arguments', bad],
    [() => devices.setDefault(''), 'No audio device with id ""', unknown],
    [() => devices.setDefault('nosuch'), 'No audio device with id "nosuch"', unknown],
    [() => devices.setDefault(`${sinkA}.monitor`), `No audio device with id "${sinkA}.monitor"`, unknown],
    [() => devices.watch(42), 'Invalid arguments', bad],
  ];
  for (const [call, message, code] of cases) {
    assert.throws(call, (error) => error instanceof TypeError && error.message === message && error.code === code, message);
  }
  const gone = await backend.addDevice();
  await eventually('the new device listed', () => devices.list().some((device) => device.id === gone));
  await backend.removeDevice(gone);
  await eventually('the new device gone', () => !devices.list().some((device) => device.id === gone));
  assert.throws(() => devices.setVolume(gone, 5), {
    name: 'TypeError',
    message: `No audio device with id "${gone}"`,
    code: 'VOLKNOB_UNKNOWN_DEVICE',
  });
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
  assert.equal(
    events.some((e) => e.device?.id.endsWith('.monitor')),
    false,
  );
  await backend.setDefault(sinkA);
  await backend.setDeviceMute(micA, false);
});

test('a copy of the list that applies every event stays the list, across changes of the default', { skip }, async () => {
  const { events } = recorder();
  // Taken once the watcher is subscribed, so no event after it is missed.
  const copy = new Map(devices.list().map((device) => [device.id, device]));
  let applied = 0;
  const matches = () => {
    for (const event of events.slice(applied)) {
      if (event.type === 'removed') copy.delete(event.device.id);
      else if (event.device) copy.set(event.device.id, event.device);
    }
    applied = events.length;
    const byId = (a, b) => (a.id < b.id ? -1 : 1);
    try {
      assert.deepEqual([...copy.values()].sort(byId), devices.list().sort(byId));
      return true;
    } catch {
      return false;
    }
  };
  const defaultOutput = () =>
    [...copy.values()].filter((device) => device.kind === 'output' && device.isDefault).map((device) => device.id);
  for (const [id, volume] of [
    [sinkB, 33],
    [sinkA, 44],
    [sinkB, 55],
  ]) {
    await backend.setDefault(id);
    await backend.setDeviceVolume(id, volume);
    await eventually(`the copy with ${id} the default at ${volume}`, () => matches() && copy.get(id).volume === volume);
    assert.deepEqual(defaultOutput(), [id]);
  }
  await backend.setDefault(sinkA);
  await eventually('the copy with sinkA the default again', () => matches() && defaultOutput()[0] === sinkA);
  assert.deepEqual(defaultOutput(), [sinkA]);
});

// A pulse server lets a level go above full scale (software boost).
const boost = skip || (!backend.caps.boost && 'no level above 100 % on this backend');

test('a level above 100 % reads as it stands, and a write puts it back', { skip: boost }, async () => {
  const { waitFor } = recorder();
  await backend.setDeviceVolume(sinkB, 150);
  const event = await waitFor('sinkB at 150', (e) => e.type === 'changed' && e.device.id === sinkB && e.device.volume === 150);
  assert.equal(event.device.volume, 150);
  await eventually('sinkB read at 150', () => devices.getVolume(sinkB) === 150);
  assert.equal(devices.list().find((device) => device.id === sinkB).volume, 150);
  await backend.setDeviceVolume(micA, 153);
  await eventually('micA read at 153', () => devices.getInputVolume() === 153);
  assert.equal(devices.getVolume(micA), 153);
  assert.equal(devices.list().find((device) => device.id === micA).volume, 153);
  // What was read is written back as it stands, as the desktop's mixer does.
  assert.equal(devices.setVolume(sinkB, 100), 100);
  assert.equal(devices.setVolume(sinkB, 150), 150);
  assert.equal(await backend.devicePercent(sinkB), 150);
  assert.equal(devices.setInputVolume(devices.getInputVolume()), 153);
  assert.equal(await backend.devicePercent(micA), 153);
  // The core module keeps its 0 to 100.
  const volknob = loadModule();
  await backend.setDefault(sinkB);
  let read;
  await eventually(
    () => `the core on sinkB, capped (it read ${read})`,
    () => {
      read = volknob.getVolume();
      return read === 100;
    },
  );
  assert.throws(() => volknob.setVolume(150), { name: 'TypeError', message: 'Argument should be: 0 - 100' });
  await backend.setDefault(sinkA);
  assert.equal(devices.setVolume(sinkB, 100), 100);
  assert.equal(devices.setInputVolume(50), 50);
  await eventually('sinkB back at 100', async () => (await backend.devicePercent(sinkB)) === 100);
});

// Every percent that a write takes reads back as written: on a float that
// the system keeps as it is too (0.53f alone would read 52).
test('every percent a write takes reads back as written, and the range message names the range', { skip }, async () => {
  for (const [name, setVolume, getVolume] of [
    [sinkB, (p) => devices.setVolume(sinkB, p), () => devices.getVolume(sinkB)],
    [micA, devices.setInputVolume, devices.getInputVolume],
  ]) {
    const wrong = [];
    for (let percent = 0; percent <= highest; percent++) {
      const applied = setVolume(percent);
      const read = getVolume();
      if (applied !== percent || read !== percent) wrong.push({ percent, applied, read });
    }
    assert.deepEqual(wrong, [], name);
    const range = { name: 'TypeError', message: `Argument should be: 0 - ${highest}`, code: 'VOLKNOB_BAD_ARGUMENT' };
    assert.throws(() => setVolume(highest + 1), range, name);
    assert.throws(() => setVolume(-1), range, name);
    assert.equal(setVolume(50), 50);
  }
});

test('a by-id call follows an id that goes away and comes back as the other kind', {
  skip: skip || (!backend.pactl && 'no sound server to add devices to'),
}, async () => {
  const name = 'shifty';
  const add = async (kind) => {
    const args =
      kind === 'output'
        ? ['module-null-sink', `sink_name=${name}`]
        : backend.name === 'pulse'
          ? ['module-null-source', `source_name=${name}`]
          : // PipeWire's pulse server has no null source; a virtual source node stands in.
            ['module-null-sink', 'media.class=Audio/Source/Virtual', `sink_name=${name}`];
    const module = (await backend.pactl('load-module', ...args)).stdout.trim();
    await eventually(`${name} as an ${kind}`, () => devices.list().some((device) => device.id === name && device.kind === kind));
    return module;
  };
  const pactlPercent = async (kind) => {
    const { stdout } = await backend.pactl(`get-${kind === 'output' ? 'sink' : 'source'}-volume`, name);
    return Math.max(...[...stdout.matchAll(/(\d+)%/g)].map((m) => Number(m[1])));
  };
  const unknown = { name: 'TypeError', message: `No audio device with id "${name}"` };
  for (const [kind, percent] of [
    ['output', 21],
    ['input', 32],
    ['output', 43],
  ]) {
    const module = await add(kind);
    try {
      assert.equal(devices.setVolume(name, percent), percent, kind);
      await eventually(`${name} at ${percent}`, () => devices.getVolume(name) === percent);
      assert.equal(await pactlPercent(kind), percent, kind);
      assert.equal(devices.setMute(name, true), true);
      await eventually(`${name} muted`, () => devices.getMute(name) === true);
      assert.equal(devices.setMute(name, false), false);
    } finally {
      await backend.pactl('unload-module', module);
    }
    await eventually(`${name} gone`, () => !devices.list().some((device) => device.id === name));
    await eventually(`${name} unknown`, () => {
      try {
        devices.getVolume(name);
        return false;
      } catch (error) {
        assert.throws(() => devices.setMute(name, true), unknown);
        return error.message === unknown.message;
      }
    });
    assert.throws(() => devices.getMute(name), unknown);
  }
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
  assert.deepEqual(
    volumes,
    [...volumes].sort((a, b) => a - b),
  );
});

test('a server restart is told, and every device comes again with its state', {
  skip: skip || (!backend.caps.serverRestart && 'no server to restart'),
}, async () => {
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

test('without the audio system, every call names it in the same words', {
  skip: skip || (!backend.caps.serverRestart && 'no server to stop'),
}, async () => {
  const serverGone = backend.serverGone ?? backend.deviceGone;
  const serverBack = backend.serverBack ?? backend.deviceBack;
  const cases = [
    ['list', () => devices.list()],
    ['getInputVolume', () => devices.getInputVolume()],
    ['setInputVolume', () => devices.setInputVolume(5)],
    ['getInputMute', () => devices.getInputMute()],
    ['setInputMute', () => devices.setInputMute(true)],
    ['getVolume', () => devices.getVolume(sinkB)],
    ['setVolume', () => devices.setVolume(sinkB, 5)],
    ['getMute', () => devices.getMute(sinkB)],
    ['setMute', () => devices.setMute(sinkB, true)],
    ['setDefault', () => devices.setDefault(sinkB)],
  ];
  await serverGone();
  try {
    for (const [name, call] of cases) {
      assert.throws(call, { name: 'TypeError', message: 'The audio system cannot be reached', code: 'VOLKNOB_NO_SERVER' }, name);
    }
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
  // Once the child has opened its watcher and has nothing more to run, it
  // is killed `ms` later if it is still there (a minute after its start if
  // it never gets there).
  const run = (env, ms) =>
    new Promise((resolve) => {
      const child = spawn(process.execPath, [path.join(__dirname, 'fixtures', 'devices-watch-exit.js')], {
        env: { ...process.env, ...env, VOLKNOB_MODULE: modulePath },
        stdio: ['ignore', 'pipe', 'inherit'],
      });
      let guard = setTimeout(() => child.kill('SIGKILL'), 60000);
      child.stdout.once('data', () => {
        clearTimeout(guard);
        guard = setTimeout(() => child.kill('SIGKILL'), ms);
      });
      child.on('exit', (code, signal) => {
        clearTimeout(guard);
        resolve(signal ?? code);
      });
    });
  // Unref()ed, it ends by itself: the time is a hang guard. Kept, it is
  // still alive after a while.
  assert.equal(await run({ UNREF: '1' }, 30000), 0);
  assert.equal(await run({}, 2000), 'SIGKILL');
});

test('a Worker terminated while it watches ends, and this thread goes on', { skip }, async () => {
  const worker = new Worker(
    `const { parentPort } = require('node:worker_threads');
     const { createDevices, loadNative } = require(${JSON.stringify(require.resolve('../../lib/devices'))});
     const devices = createDevices(loadNative(${JSON.stringify(modulePath)}));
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
