'use strict';
// volknob/devices on Windows Core Audio, through the double registered in
// the Wine prefix: endpoint ids and friendly names, devices that are not
// active, what each call leaves alive, the caller's COM apartment, and the
// watcher's whole path inside node.exe, from a change made in another
// process through the double's callbacks and the watcher thread to the
// JavaScript event, across a restart of the audio service, a failed
// unregistering and a registration that does not return. Runs inside
// node.exe, started by test/win/run.js.

const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync, spawnSync } = require('node:child_process');
const { Worker } = require('node:worker_threads');
const { eventually } = require('../harness/processes');
const { backend, modulePath, loadDevices } = require('../harness');

const devices = loadDevices();
const [speakers, headphones, microphone, usbHeadset] = backend.table;
const idle = { enumerator: 0, device: 0, volume: 0, collection: 0, store: 0, policy: 0, client: 0, volumeCallback: 0, releasedCalls: 0 };
const probePath = process.env.VOLKNOB_COM_PROBE;
const unknown = (id) => ({ name: 'TypeError', message: `No audio device with id "${id}"`, code: 'VOLKNOB_UNKNOWN_DEVICE' });

const watchers = [];
function recorder() {
  const events = [];
  const watcher = devices.watch((event) => events.push(event));
  watchers.push(watcher);
  const waitFor = async (what, match) => {
    await eventually(what, () => events.some(match));
    return events.find(match);
  };
  return { watcher, events, waitFor };
}
// The watcher's registrations are in place once the double counts them.
async function registered(expected) {
  await eventually('the registrations', async () => {
    const live = await backend.liveObjects();
    return live.client === expected.client && live.volumeCallback === expected.volumeCallback;
  });
}

test.beforeEach(() => backend.start());
test.afterEach(() => {
  for (const watcher of watchers.splice(0)) watcher.close();
});

test('endpoints by their Windows ids, with friendly names in UTF-8', async () => {
  await backend.setLevel(0.25, headphones.id);
  await backend.setMute(true, microphone.id);
  const list = devices.list();
  assert.deepEqual(list, [
    { id: speakers.id, name: 'Lautsprecher', kind: 'output', isDefault: true, volume: 50, muted: false },
    { id: headphones.id, name: 'Kopfh\u00f6rer', kind: 'output', isDefault: false, volume: 25, muted: false },
    { id: microphone.id, name: 'Mikrofon-\u00dc', kind: 'input', isDefault: true, volume: 50, muted: true },
  ]);
  assert.deepEqual(await backend.liveObjects(), idle, 'the list releases every object it opened');

  await backend.setDefault(headphones.id);
  await backend.renameDevice(speakers.id, '\u97f3\u58f0 \u{1f50a}');
  const byId = Object.fromEntries(devices.list().map((device) => [device.id, device]));
  assert.equal(byId[headphones.id].isDefault, true);
  assert.equal(byId[speakers.id].isDefault, false);
  assert.equal(byId[speakers.id].name, '\u97f3\u58f0 \u{1f50a}', 'outside the BMP too');
});

test('a device that is not active is not listed and not found', async () => {
  // DEVICE_STATE_DISABLED, NOTPRESENT, UNPLUGGED, and not installed.
  for (const state of [2, 4, 8, 0]) {
    await backend.setDeviceState(headphones.id, state);
    assert.deepEqual(
      devices.list().map((device) => device.id),
      [speakers.id, microphone.id],
      `state ${state}`,
    );
    assert.throws(() => devices.getVolume(headphones.id), unknown(headphones.id), `state ${state}`);
    assert.throws(() => devices.setMute(headphones.id, true), unknown(headphones.id), `state ${state}`);
  }
  assert.equal(await backend.muteValue(headphones.id), 0, 'nothing was written');
  await backend.setDeviceState(microphone.id, 8);
  assert.throws(() => devices.getInputVolume(), { name: 'TypeError', message: 'No default audio input', code: 'VOLKNOB_NO_DEVICE' });
  assert.deepEqual(await backend.liveObjects(), idle);
});

test('ids that name no endpoint', async () => {
  for (const id of ['', 'speakers', `${speakers.id}\u0000`, `${speakers.id} `, speakers.id.toUpperCase().replace('{0.0.0', '{1.0.0')]) {
    assert.throws(() => devices.getVolume(id), unknown(id), JSON.stringify(id));
  }
  assert.deepEqual(await backend.liveObjects(), idle);
});

// The double keeps the float written as it is: a write of p / 100 alone
// would read one less for 53 and 59.
test("every percent a write takes reads back as written, the range is the mixer's", async () => {
  const wrong = [];
  for (let percent = 0; percent <= 100; percent++) {
    const applied = devices.setVolume(headphones.id, percent);
    const read = devices.getVolume(headphones.id);
    const held = await backend.devicePercent(headphones.id);
    if (applied !== percent || read !== percent || held !== percent) wrong.push({ percent, applied, read, held });
  }
  assert.deepEqual(wrong, []);
  assert.equal(devices.setInputVolume(53), 53);
  assert.equal(devices.getInputVolume(), 53);
  const range = { name: 'TypeError', message: 'Argument should be: 0 - 100', code: 'VOLKNOB_BAD_ARGUMENT' };
  assert.throws(() => devices.setVolume(headphones.id, 101), range);
  assert.throws(() => devices.setInputVolume(101), range);
  assert.deepEqual(await backend.liveObjects(), idle);
});

test('set by id reaches that endpoint alone, and every call releases what it opened', async () => {
  assert.equal(devices.setVolume(headphones.id, 30), 30);
  assert.equal(await backend.level(headphones.id), Math.fround(0.3));
  assert.equal(await backend.level(speakers.id), 0.5);
  assert.equal(devices.setInputMute(true), true);
  assert.equal(await backend.muteValue(microphone.id), 1);
  assert.equal(await backend.muted(speakers.id), false);
  for (let i = 0; i < 100; i++) devices.getVolume(headphones.id);
  assert.deepEqual(await backend.liveObjects(), idle);
});

// Wine's own endpoint refuses every write (E_NOTIMPL): the device is there,
// and says no.
test('a write the device refuses has a code of its own, and the device reads on', async (t) => {
  await backend.setLevel(0.25, headphones.id);
  await backend.writesRefused(true);
  t.after(() => backend.writesRefused(false));
  const refused = (which) => ({ name: 'TypeError', message: `${which} refused the change`, code: 'VOLKNOB_WRITE_REFUSED' });
  const byId = refused(`The audio device "${headphones.id}"`);
  assert.throws(() => devices.setVolume(headphones.id, 30), byId);
  assert.throws(() => devices.setMute(headphones.id, true), byId);
  assert.throws(() => devices.setInputVolume(30), refused('The default audio input'));
  assert.throws(() => devices.setInputMute(true), refused('The default audio input'));
  assert.equal(devices.getVolume(headphones.id), 25);
  assert.equal(devices.getMute(headphones.id), false);
  assert.deepEqual(await backend.liveObjects(), idle);
});

test("the caller's COM apartment is left as it was", async () => {
  const source = `
    const { parentPort, workerData } = require('node:worker_threads');
    const probe = require(workerData.probePath);
    const { createDevices, loadNative } = require(workerData.lib);
    const devices = createDevices(loadNative(workerData.modulePath));
    const r = {};
    if (workerData.mode !== 'none') r.initialize = probe.initialize(workerData.mode);
    r.before = probe.apartment();
    r.count = devices.list().length;
    devices.setVolume(workerData.id, 30);
    r.volume = devices.getVolume(workerData.id);
    r.madeDefault = devices.setDefault(workerData.id);
    const watcher = devices.watch(() => {});
    watcher.close();
    r.after = probe.apartment();
    if (workerData.mode !== 'none') probe.uninitialize();
    r.afterUninitialize = probe.apartment();
    parentPort.postMessage(r);
  `;
  for (const mode of ['none', 'sta', 'mta']) {
    await backend.start();
    const r = await new Promise((resolve, reject) => {
      const worker = new Worker(source, {
        eval: true,
        workerData: { probePath, modulePath, lib: require.resolve('../../lib/devices'), mode, id: headphones.id },
      });
      worker.once('message', resolve);
      worker.once('error', reject);
    });
    if (mode !== 'none') assert.equal(r.initialize, 0, `${mode}: the probe initialised COM`);
    assert.equal(r.count, 3, mode);
    assert.equal(r.volume, 30, mode);
    assert.equal(r.madeDefault, headphones.id, mode);
    assert.equal(r.after, r.before, `${mode}: the apartment is unchanged`);
    assert.equal(r.afterUninitialize, 'none', `${mode}: initialisation count as before`);
    assert.deepEqual(await backend.liveObjects(), idle, `${mode}: nothing left alive`);
  }
});

test('the watcher registers with every active endpoint and lets go of all on close', async () => {
  const { watcher } = recorder();
  await registered({ client: 1, volumeCallback: 3 });
  const second = recorder();
  await registered({ client: 2, volumeCallback: 6 });
  second.watcher.close();
  // The watcher holds its enumerator and a volume control per endpoint.
  assert.deepEqual(
    await backend.liveObjects(),
    { ...idle, enumerator: 1, volume: 3, client: 1, volumeCallback: 3 },
    'close waits for the unregistering',
  );
  watcher.close();
  assert.deepEqual(await backend.liveObjects(), idle);
});

test('outside changes reach the event with the new state, in order', async () => {
  const { events, waitFor } = recorder();
  await registered({ client: 1, volumeCallback: 3 });

  await backend.setDeviceVolume(headphones.id, 41);
  let event = await waitFor('headphones at 41', (e) => e.type === 'changed' && e.device.id === headphones.id);
  assert.deepEqual(event.device, { id: headphones.id, name: 'Kopfh\u00f6rer', kind: 'output', isDefault: false, volume: 41, muted: false });

  await backend.setDeviceMute(microphone.id, true);
  event = await waitFor('microphone muted', (e) => e.type === 'changed' && e.device.id === microphone.id);
  assert.deepEqual(event.device, { id: microphone.id, name: 'Mikrofon-\u00dc', kind: 'input', isDefault: true, volume: 50, muted: true });

  await backend.renameDevice(speakers.id, 'Lautsprecher (Kopfh\u00f6rerbuchse)');
  event = await waitFor('the new name', (e) => e.type === 'changed' && e.device.id === speakers.id);
  assert.equal(event.device.name, 'Lautsprecher (Kopfh\u00f6rerbuchse)');

  await backend.setDefault(headphones.id);
  event = await waitFor('headphones the default', (e) => e.type === 'default');
  assert.deepEqual(event.device, { id: headphones.id, name: 'Kopfh\u00f6rer', kind: 'output', isDefault: true, volume: 41, muted: false });

  assert.deepEqual(
    events.map((e) => [e.type, e.device.id]),
    [
      ['changed', headphones.id],
      ['changed', microphone.id],
      ['changed', speakers.id],
      ['changed', speakers.id],
      ['default', headphones.id],
    ],
    'each change once: the double calls OnDefaultDeviceChanged for two roles, the console one counts',
  );
  // The device that was the default comes first, no longer the default.
  assert.equal(events.at(-2).device.isDefault, false);
});

test('a change through the module itself is told too', async () => {
  const { waitFor } = recorder();
  await registered({ client: 1, volumeCallback: 3 });
  devices.setVolume(headphones.id, 64);
  await waitFor('headphones at 64', (e) => e.type === 'changed' && e.device.id === headphones.id && e.device.volume === 64);
  require(process.env.VOLKNOB_MODULE).setMute(true);
  await waitFor('speakers muted by the core module', (e) => e.type === 'changed' && e.device.id === speakers.id && e.device.muted);
});

test('setDefault goes through the policy configuration for every role, and the watcher tells it', async () => {
  const { watcher, events, waitFor } = recorder();
  await registered({ client: 1, volumeCallback: 3 });
  const lineIn = await backend.addDevice('input');
  await registered({ client: 1, volumeCallback: 4 });
  for (const [id, kind] of [
    [headphones.id, 'output'],
    [lineIn, 'input'],
  ]) {
    assert.equal(devices.setDefault(id), id);
    assert.deepEqual(await backend.defaultsByRole(kind), { console: id, multimedia: id, communications: id }, kind);
    await waitFor(`${id} the default`, (e) => e.type === 'default' && e.device.id === id && e.device.isDefault);
  }
  assert.deepEqual(
    events.filter((e) => e.type === 'default' && e.device.isDefault).map((e) => e.device.id),
    [headphones.id, lineIn],
  );
  // A device that is there but not active is refused before the policy
  // configuration is asked, and so is one of no id the double has.
  await backend.setDeviceState(speakers.id, 2);
  for (const id of [speakers.id, speakers.id.replace('0001}', '0009}')]) {
    assert.throws(() => devices.setDefault(id), unknown(id));
  }
  assert.deepEqual(await backend.defaultsByRole('output'), {
    console: headphones.id,
    multimedia: headphones.id,
    communications: headphones.id,
  });
  watcher.close();
  assert.deepEqual(await backend.liveObjects(), idle, 'every object released');
});

test('devices come and go: events, and the volume callbacks follow', async () => {
  const { events, waitFor } = recorder();
  await registered({ client: 1, volumeCallback: 3 });

  const added = await backend.addDevice();
  assert.equal(added, usbHeadset.id);
  let event = await waitFor('the headset added', (e) => e.type === 'added');
  assert.deepEqual(event.device, { id: usbHeadset.id, name: 'USB-Headset', kind: 'output', isDefault: false, volume: 50, muted: false });
  await registered({ client: 1, volumeCallback: 4 });
  await backend.setDeviceVolume(usbHeadset.id, 15);
  await waitFor('a change on the new device', (e) => e.type === 'changed' && e.device.id === usbHeadset.id && e.device.volume === 15);

  // Unplugged, then plugged in again: a state change, not an uninstall.
  await backend.setDeviceState(headphones.id, 8);
  event = await waitFor('headphones removed', (e) => e.type === 'removed' && e.device.id === headphones.id);
  assert.equal(event.device.name, 'Kopfh\u00f6rer', 'its last known state');
  await registered({ client: 1, volumeCallback: 3 });
  await backend.setDeviceState(headphones.id, 1);
  await waitFor('headphones back', (e) => e.type === 'added' && e.device.id === headphones.id);

  await backend.removeDevice(usbHeadset.id);
  await waitFor('the headset removed', (e) => e.type === 'removed' && e.device.id === usbHeadset.id);
  await registered({ client: 1, volumeCallback: 3 });
  assert.deepEqual(
    events.map((e) => [e.type, e.device.id]),
    [
      ['added', usbHeadset.id],
      ['changed', usbHeadset.id],
      ['removed', headphones.id],
      ['added', headphones.id],
      ['removed', usbHeadset.id],
    ],
  );
});

test('a new default that was not there before comes as added, then default', async () => {
  const { events, waitFor } = recorder();
  await registered({ client: 1, volumeCallback: 3 });
  // Installed and made the default in one step.
  await backend.setDefault(usbHeadset.id);
  await backend.setDeviceState(usbHeadset.id, 1);
  await waitFor('the headset the default', (e) => e.type === 'default');
  assert.deepEqual(
    events.map((e) => [e.type, e.device.id, e.device.isDefault]),
    [
      ['changed', speakers.id, false],
      ['added', usbHeadset.id, true],
      ['default', usbHeadset.id, true],
    ],
  );
  assert.equal(devices.list().find((device) => device.id === speakers.id).isDefault, false);
});

test('close from inside the listener, and unref', async () => {
  const { watcher, events, waitFor } = recorder();
  await registered({ client: 1, volumeCallback: 3 });
  watcher.on('change', () => watcher.close());
  await backend.setDeviceVolume(headphones.id, 20);
  await waitFor('the first change', (e) => e.device?.volume === 20);
  await backend.setDeviceVolume(headphones.id, 21);
  await new Promise((resolve) => setTimeout(resolve, 300));
  assert.deepEqual(
    events.map((e) => e.device.volume),
    [20],
    'nothing after the close',
  );
  assert.deepEqual(await backend.liveObjects(), idle);

  const unrefd = devices.watch(() => {}).unref();
  watchers.push(unrefd);
  await registered({ client: 1, volumeCallback: 3 });
});

test('a Worker that watches and is terminated lets go of every registration', async () => {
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
  await registered({ client: 1, volumeCallback: 3 });
  await backend.setDeviceVolume(microphone.id, 12);
  await eventually('the event in the worker', () => messages.some((m) => m.device?.id === microphone.id && m.device.volume === 12));
  assert.equal(await worker.terminate(), 1);
  assert.deepEqual(await backend.liveObjects(), idle);
  assert.equal(devices.getInputVolume(), 12);
});

test('without an enumerator: list throws, the watcher tells it once and closes', async (t) => {
  // A server that cannot load stands in for a system where CoCreateInstance fails.
  const key = 'HKLM\\Software\\Classes\\CLSID\\{BCDE0395-E52F-467C-8E3D-C4579291692E}\\InprocServer32';
  const current = execFileSync('reg', ['query', key, '/ve'], { encoding: 'utf8' }).match(/REG_SZ\s+(.*\S)/)[1];
  const register = (server) => execFileSync('reg', ['add', key, '/ve', '/d', server, '/f'], { stdio: 'ignore' });
  register('Z:\\nonexistent\\no_server.dll');
  t.after(() => register(current));
  const source = `
    const { createDevices, loadNative } = require(${JSON.stringify(require.resolve('../../lib/devices'))});
    const devices = createDevices(loadNative(${JSON.stringify(modulePath)}));
    const volknob = require(${JSON.stringify(modulePath)});
    const calls = [() => devices.list(), () => devices.getVolume('x'), () => devices.getInputMute(), () => devices.setDefault('x'), () => volknob.getVolume()].map((f) => {
      try { return f(); } catch (e) { return e.constructor.name + ' ' + e.code + ': ' + e.message; }
    });
    const events = [];
    const report = () => { watcher.close(); clearTimeout(guard); console.log(JSON.stringify({ calls, events })); };
    // Once the first event came, a moment for a repeat to show; 20 s without
    // one: the report, with no event.
    const guard = setTimeout(report, 20000);
    const watcher = devices.watch((event) => { if (events.push(event) === 1) setTimeout(report, 200); });
  `;
  const result = spawnSync(process.execPath, ['-e', source], { encoding: 'utf8', timeout: 60000 });
  assert.equal(result.status, 0, result.stderr);
  assert.deepEqual(JSON.parse(result.stdout), {
    calls: [
      'TypeError VOLKNOB_NO_SERVER: The audio system cannot be reached',
      'TypeError VOLKNOB_NO_SERVER: The audio system cannot be reached',
      'TypeError VOLKNOB_NO_SERVER: The audio system cannot be reached',
      'TypeError VOLKNOB_NO_SERVER: The audio system cannot be reached',
      'TypeError VOLKNOB_NO_SERVER: No default audio endpoint',
    ],
    events: [{ type: 'disconnected' }],
  });
});

// The double's audio service restarted at once, or stopped and started
// again: every object and registration from before is dead and no callback
// of theirs comes, so the watcher finds out by itself.
test('a restart of the audio service is told, then every device again, and changes are told as before', async () => {
  const cases = [
    ['restarted at once', async () => backend.restartService()],
    [
      'stopped, then started',
      async (waitFor) => {
        await backend.serverGone();
        await waitFor('the loss while stopped', (e) => e.type === 'disconnected');
        await backend.serverBack();
      },
    ],
  ];
  for (const [how, restart] of cases) {
    await backend.start();
    const { watcher, events, waitFor } = recorder();
    await registered({ client: 1, volumeCallback: 3 });
    await restart(waitFor);
    await waitFor(`${how}: the return`, (e) => e.type === 'reconnected');
    for (const { id } of [speakers, headphones, microphone]) {
      await waitFor(`${how}: ${id} again`, (e) => e.type === 'added' && e.device.id === id);
    }
    await registered({ client: 1, volumeCallback: 3 });
    await backend.setDeviceVolume(headphones.id, 44);
    await waitFor(`${how}: a change after the restart`, (e) => e.type === 'changed' && e.device.volume === 44);
    assert.deepEqual(
      events.map((e) => [e.type, e.device?.id]),
      [
        ['disconnected', undefined],
        ['reconnected', undefined],
        ['added', speakers.id],
        ['added', headphones.id],
        ['added', microphone.id],
        ['changed', headphones.id],
      ],
      how,
    );
    assert.equal(events.find((e) => e.device?.id === speakers.id).device.isDefault, true, `${how}: with its state`);
    watcher.close();
    assert.deepEqual(await backend.liveObjects(), idle, `${how}: the new registrations are given back on close`);
  }
});

// Windows takes no reference to a notification client, and neither does the
// double: a client freed after its unregistering failed would be called in
// freed memory. In a child process, which ends with whatever it leaked.
test('a notification client whose unregistering failed stays alive for the calls that still come', async () => {
  const source = `
    const backend = require(${JSON.stringify(require.resolve('../harness/backends/com-double'))});
    const { eventually } = require(${JSON.stringify(require.resolve('../harness/processes'))});
    const { createDevices, loadNative } = require(${JSON.stringify(require.resolve('../../lib/devices'))});
    const devices = createDevices(loadNative(${JSON.stringify(modulePath)}));
    (async () => {
      const events = [];
      const watcher = devices.watch((event) => events.push(event));
      await eventually('the registration', async () => (await backend.liveObjects()).client === 1);
      await backend.unregisterFails(true);
      watcher.close();
      const live = await backend.liveObjects();
      for (const [i, name] of ['Eins', 'Zwei', 'Drei'].entries()) {
        await backend.renameDevice(${JSON.stringify(speakers.id)}, name);
        await eventually('the double calls the client', async () => (await backend.clientCalls()) > i);
      }
      console.log(JSON.stringify({ client: live.client, calls: await backend.clientCalls(), events }));
    })();
  `;
  const result = spawnSync(process.execPath, ['-e', source], { encoding: 'utf8', timeout: 60000 });
  assert.equal(result.status, 0, `the child ended with ${result.status}: ${result.stderr}`);
  assert.deepEqual(JSON.parse(result.stdout), { client: 1, calls: 3, events: [] }, 'still registered, called three times, nothing told');
});

test('a registration that does not return: watch() returns, tells disconnected, and goes on once it returns', async () => {
  await backend.registrationHangs(true);
  const started = Date.now();
  const { events, waitFor } = recorder();
  // The bound is the watcher's; the margin here is for a loaded machine.
  assert.ok(Date.now() - started < 10000, `watch() returned after ${Date.now() - started} ms`);
  await waitFor('the loss', (e) => e.type === 'disconnected');
  await backend.registrationHangs(false);
  await waitFor('the return', (e) => e.type === 'reconnected');
  await waitFor('the microphone again', (e) => e.type === 'added' && e.device.id === microphone.id);
  await registered({ client: 1, volumeCallback: 3 });
  await backend.setDeviceVolume(headphones.id, 44);
  await waitFor('a change', (e) => e.type === 'changed' && e.device.volume === 44);
  assert.deepEqual(
    events.map((e) => [e.type, e.device?.id]),
    [
      ['disconnected', undefined],
      ['reconnected', undefined],
      ['added', speakers.id],
      ['added', headphones.id],
      ['added', microphone.id],
      ['changed', headphones.id],
    ],
  );
});

test('close does not wait for a registration that does not return, and what it made is given back once it does', async () => {
  await backend.registrationHangs(true);
  const started = Date.now();
  const watcher = devices.watch(() => {});
  watcher.close();
  assert.ok(Date.now() - started < 10000, `watch() and close() returned after ${Date.now() - started} ms`);
  await backend.registrationHangs(false);
  await eventually('everything given back', async () => JSON.stringify(await backend.liveObjects()) === JSON.stringify(idle));
});
