'use strict';
// volknob/apps on Windows Core Audio, through the double registered in the
// Wine prefix: the sessions of every active render endpoint as Windows
// describes them (the system-sounds session, inactive and expired ones, the
// image name from the pid), writes to every session of an entry, what each
// call leaves alive, and the watcher's whole path inside node.exe, from a
// session started or changed in another process through the double's
// notifications, raised on a thread of its own, to the JavaScript event,
// with the ways a session is disconnected. Runs inside node.exe, started by
// test/win/run.js.

const test = require('node:test');
const assert = require('node:assert/strict');
const { Worker } = require('node:worker_threads');
const { eventually } = require('../harness/processes');
const { backend, modulePath } = require('../harness');
const { createApps, loadNative } = require('../../lib/apps');

const apps = createApps(loadNative(modulePath));
const [speakers, headphones, , usbHeadset] = backend.table;
const idleSessions = { manager: 0, enumerator: 0, session: 0, notification: 0, events: 0 };
const idle = { enumerator: 0, device: 0, volume: 0, collection: 0, store: 0, policy: 0, client: 0, volumeCallback: 0, releasedCalls: 0 };
const probePath = process.env.VOLKNOB_COM_PROBE;
// The identity that app_session.exe gives the sessions of `app`.
const appKey = (app) => `\\Device\\HarddiskVolume1\\Apps\\${app}.exe%b{00000000-0000-0000-0000-000000000000}`;
const idOf = (app, device) => `${appKey(app)}@${device.id}`;

async function nothingAlive(what) {
  assert.deepEqual(await backend.liveSessionObjects(), idleSessions, `${what}: no session object is left`);
  assert.deepEqual(await backend.liveObjects(), idle, `${what}: no device object is left`);
}

const watchers = [];
function recorder() {
  const events = [];
  const watcher = apps.watch((event) => events.push(event));
  watchers.push(watcher);
  const waitFor = async (what, match) => {
    await eventually(what, () => events.some(match));
    return events.find(match);
  };
  return { watcher, events, waitFor };
}

test.beforeEach(() => backend.start());
test.afterEach(async () => {
  for (const watcher of watchers.splice(0)) watcher.close();
  await backend.stopApps();
});

test('the sessions of every active render endpoint, as Windows describes them', async () => {
  const system = await backend.startApp({
    name: 'system',
    sink: speakers.id,
    system: true,
    displayName: '@%SystemRoot%\\System32\\AudioSrv.Dll,-202',
  });
  const first = await backend.startApp({ name: 'Player', sink: speakers.id });
  const second = await backend.startApp({ name: 'Player', sink: speakers.id, corked: true });
  const paused = await backend.startApp({ name: 'Radio', sink: headphones.id, corked: true });
  const ended = await backend.startApp({ name: 'Gone', sink: speakers.id });
  await ended.stop();
  await first.setVolume(40);
  await second.setVolume(70);
  await second.setMute(true);

  const list = apps.list();
  const byName = Object.fromEntries(list.map((app) => [app.name, app]));
  assert.deepEqual(Object.keys(byName).sort(), ['Player', 'Radio', 'System Sounds'], 'the expired session is left out');
  assert.deepEqual(byName['System Sounds'], {
    id: `#%b{00000000-0000-0000-0000-000000000000}@${speakers.id}`,
    name: 'System Sounds',
    pids: [],
    executable: null,
    icon: null,
    device: speakers.id,
    volume: 100,
    muted: false,
    active: true,
  });
  const player = byName.Player;
  assert.equal(player.id, idOf('Player', speakers), 'the session identifier without its endpoint, and the endpoint');
  assert.deepEqual(
    player.pids,
    [first.pid, second.pid].sort((a, b) => a - b),
    'two sessions of one app on one endpoint are one entry',
  );
  assert.equal(player.volume, 70, 'the louder session');
  assert.equal(player.muted, false, 'one session is not muted');
  assert.equal(player.active, true, 'one session plays');
  assert.match(player.executable, /app_session\.exe$/i, 'the image of the pid');
  assert.deepEqual(
    { ...byName.Radio, executable: undefined },
    {
      id: idOf('Radio', headphones),
      name: 'Radio',
      pids: [paused.pid],
      executable: undefined,
      icon: null,
      device: headphones.id,
      volume: 100,
      muted: false,
      active: false,
    },
    'an inactive session on the second endpoint',
  );
  assert.ok(system.pid > 0);
  await nothingAlive('list');
});

test('a session on an endpoint that is not active is not listed', async () => {
  await backend.addDevice('output');
  await backend.startApp({ name: 'Headset', sink: usbHeadset.id });
  assert.deepEqual(
    apps.list().map((app) => app.device),
    [usbHeadset.id],
  );
  await backend.setDeviceState(usbHeadset.id, 8);
  assert.deepEqual(apps.list(), []);
  assert.throws(() => apps.getVolume(idOf('Headset', usbHeadset)), {
    name: 'TypeError',
    message: `No application with id "${idOf('Headset', usbHeadset)}"`,
    code: 'VOLKNOB_UNKNOWN_APP',
  });
  await nothingAlive('unplugged');
});

test('the name comes from the image of the pid when the display name is empty or a resource', async () => {
  for (const displayName of ['', '@%SystemRoot%\\System32\\player.dll,-101']) {
    await backend.start();
    const app = await backend.startApp({ name: 'Nameless', sink: speakers.id, displayName });
    const [entry] = apps.list();
    assert.equal(entry.name, 'app_session', JSON.stringify(displayName));
    assert.match(entry.executable, /\\app_session\.exe$/i);
    assert.deepEqual(entry.pids, [app.pid]);
    await backend.stopApps();
  }
  const named = await backend.startApp({ name: 'Named', sink: speakers.id });
  await named.setIcon('C:\\Apps\\named.ico');
  const [entry] = apps.list();
  assert.equal(entry.name, 'Named');
  assert.equal(entry.icon, 'C:\\Apps\\named.ico');
});

test('a write reaches every session of the entry and no other, and leaves nothing alive', async () => {
  const first = await backend.startApp({ name: 'Player', sink: speakers.id });
  const second = await backend.startApp({ name: 'Player', sink: speakers.id, corked: true });
  const elsewhere = await backend.startApp({ name: 'Player', sink: headphones.id });
  const other = await backend.startApp({ name: 'Other', sink: speakers.id });
  const id = idOf('Player', speakers);
  assert.equal(apps.setVolume(id, 30), 30);
  assert.deepEqual([await first.volumes(), await second.volumes()], [[30], [30]]);
  assert.deepEqual([await elsewhere.volumes(), await other.volumes()], [[100], [100]], 'the same app elsewhere, another app');
  assert.equal(apps.getVolume(id), 30);
  assert.equal(apps.setMute(id, true), true);
  assert.deepEqual([await first.muted(), await second.muted(), await elsewhere.muted()], [true, true, false]);
  assert.equal(apps.getMute(id), true);
  for (let i = 0; i < 50; i++) apps.getVolume(id);
  await nothingAlive('reads and writes');

  // Resolved afresh: a session that came since is set too, one that ended is not there.
  await first.stop();
  const third = await backend.startApp({ name: 'Player', sink: speakers.id });
  apps.setVolume(id, 55);
  assert.deepEqual([await second.volumes(), await third.volumes()], [[55], [55]]);
  await second.stop();
  await third.stop();
  assert.throws(() => apps.setVolume(id, 10), { code: 'VOLKNOB_UNKNOWN_APP' });
  await nothingAlive('after the sessions ended');
});

test('a write that every session of the entry refuses is refused, not an unknown application', async (t) => {
  await backend.startApp({ name: 'Player', sink: speakers.id });
  const id = idOf('Player', speakers);
  await backend.sessionWritesRefused(true);
  t.after(() => backend.sessionWritesRefused(false));
  const refused = { name: 'TypeError', message: `The application "${id}" refused the change`, code: 'VOLKNOB_WRITE_REFUSED' };
  assert.throws(() => apps.setVolume(id, 30), refused);
  assert.throws(() => apps.setMute(id, true), refused);
  assert.equal(apps.getVolume(id), 100);
  assert.equal(apps.getMute(id), false);
});

// A session keeps the float written as it is: a write of p / 100 alone
// would read one less for 53 and 59.
test("every percent a write takes reads back as written, the range is the mixer's", async () => {
  const session = await backend.startApp({ name: 'Player', sink: speakers.id });
  const id = idOf('Player', speakers);
  const wrong = [];
  for (let percent = 0; percent <= 100; percent++) {
    const applied = apps.setVolume(id, percent);
    const read = apps.getVolume(id);
    if (applied !== percent || read !== percent) wrong.push({ percent, applied, read });
  }
  assert.deepEqual(wrong, []);
  assert.deepEqual(await session.volumes(), [100]);
  assert.equal(apps.setVolume(id, 53), 53);
  assert.deepEqual(await session.volumes(), [53], 'as the session holds it');
  assert.throws(() => apps.setVolume(id, 101), { name: 'TypeError', message: 'Argument should be: 0 - 100', code: 'VOLKNOB_BAD_ARGUMENT' });
  await nothingAlive('every percent');
});

test('the service not running is the audio system out of reach', async () => {
  await backend.startApp({ name: 'Player', sink: speakers.id });
  await backend.serverGone();
  for (const call of [
    () => apps.list(),
    () => apps.getVolume(idOf('Player', speakers)),
    () => apps.setMute(idOf('Player', speakers), true),
  ]) {
    assert.throws(call, { name: 'TypeError', message: 'The audio system cannot be reached', code: 'VOLKNOB_NO_SERVER' });
  }
  await backend.serverBack();
  assert.equal(apps.list().length, 1);
  await nothingAlive('the service back');
});

test("the caller's COM apartment is left as it was", async () => {
  const source = `
    const { parentPort, workerData } = require('node:worker_threads');
    const probe = require(workerData.probePath);
    const { createApps, loadNative } = require(workerData.lib);
    const apps = createApps(loadNative(workerData.modulePath));
    const r = {};
    if (workerData.mode !== 'none') r.initialize = probe.initialize(workerData.mode);
    r.before = probe.apartment();
    r.count = apps.list().length;
    r.volume = apps.setVolume(workerData.id, 30);
    const watcher = apps.watch(() => {});
    watcher.close();
    r.after = probe.apartment();
    if (workerData.mode !== 'none') probe.uninitialize();
    r.afterUninitialize = probe.apartment();
    parentPort.postMessage(r);
  `;
  await backend.startApp({ name: 'Player', sink: speakers.id });
  for (const mode of ['none', 'sta', 'mta']) {
    const r = await new Promise((resolve, reject) => {
      const worker = new Worker(source, {
        eval: true,
        workerData: { probePath, modulePath, lib: require.resolve('../../lib/apps'), mode, id: idOf('Player', speakers) },
      });
      worker.once('message', resolve);
      worker.once('error', reject);
    });
    if (mode !== 'none') assert.equal(r.initialize, 0, `${mode}: the probe initialised COM`);
    assert.equal(r.count, 1, mode);
    assert.equal(r.volume, 30, mode);
    assert.equal(r.after, r.before, `${mode}: the apartment is unchanged`);
    assert.equal(r.afterUninitialize, 'none', `${mode}: initialisation count as before`);
    await nothingAlive(mode);
  }
});

test("sessions started and changed in another process reach the watcher, through the double's own thread", async () => {
  const before = await backend.startApp({ name: 'Early', sink: speakers.id });
  const { events, waitFor, watcher } = recorder();
  const player = idOf('Player', speakers);
  const first = await backend.startApp({ name: 'Player', sink: speakers.id });
  let added = await waitFor('the new session', (e) => e.type === 'added' && e.app.id === player);
  assert.deepEqual(added.app.pids, [first.pid]);
  assert.equal(added.app.name, 'Player');
  assert.match(added.app.executable, /app_session\.exe$/i);

  const changes = [
    [() => first.setVolume(40), (app) => app.volume === 40],
    [() => first.setMute(true), (app) => app.muted === true],
    [() => first.setCorked(true), (app) => app.active === false],
    [() => first.rename('Player Deluxe'), (app) => app.name === 'Player Deluxe'],
    [() => first.setIcon('C:\\Apps\\player.ico'), (app) => app.icon === 'C:\\Apps\\player.ico'],
  ];
  for (const [change, seen] of changes) {
    await change();
    await waitFor(String(change), (e) => e.type === 'changed' && e.app.id === player && seen(e.app));
  }
  await before.setVolume(20);
  await waitFor(
    'a session that was there before the watch',
    (e) => e.type === 'changed' && e.app.id === idOf('Early', speakers) && e.app.volume === 20,
  );

  const second = await backend.startApp({ name: 'Player', sink: speakers.id });
  await waitFor('a second session of the app', (e) => e.type === 'changed' && e.app.pids.length === 2);
  const elsewhere = await backend.startApp({ name: 'Player', sink: headphones.id });
  added = await waitFor('the app on the second endpoint', (e) => e.type === 'added' && e.app.id === idOf('Player', headphones));
  assert.equal(added.app.device, headphones.id);
  await first.stop();
  await waitFor('an expired session', (e) => e.type === 'changed' && e.app.id === player && e.app.pids.join() === String(second.pid));
  await second.stop();
  const removed = await waitFor('the last session gone', (e) => e.type === 'removed' && e.app.id === player);
  assert.deepEqual(removed.app.pids, [second.pid], 'the last state');
  assert.equal(events.filter((e) => e.type === 'added' && e.app.id === player).length, 1, 'added once');
  await elsewhere.stop();
  watcher.close();
  await nothingAlive('the watcher closed');
});

test('the watcher registers with every active render endpoint and each session, and lets go of all on close', async () => {
  await backend.startApp({ name: 'Player', sink: speakers.id });
  await backend.startApp({ name: 'Radio', sink: headphones.id });
  const { watcher, waitFor } = recorder();
  await eventually('the registrations', async () => {
    const live = await backend.liveSessionObjects();
    return live.manager === 2 && live.notification === 2 && live.events === 2;
  });
  // The watcher reads what it is told afresh: a write of its own is told too.
  apps.setVolume(idOf('Radio', headphones), 25);
  await waitFor("the module's own write", (e) => e.type === 'changed' && e.app.volume === 25);
  watcher.close();
  await nothingAlive('closed');
});

test('how a session is disconnected decides what the watcher tells', async () => {
  await backend.addDevice('output');
  const gone = await backend.startApp({ name: 'Headset', sink: usbHeadset.id });
  const kept = await backend.startApp({ name: 'Player', sink: speakers.id });
  const cut = await backend.startApp({ name: 'Cut', sink: headphones.id });
  const { events, waitFor } = recorder();
  await eventually('the registrations', async () => (await backend.liveSessionObjects()).events === 3);

  // The device removed: its sessions go, the others stay.
  await backend.removeDevice(usbHeadset.id);
  await waitFor("the removed device's app", (e) => e.type === 'removed' && e.app.id === idOf('Headset', usbHeadset));
  // Disconnected for another reason (DisconnectReasonSessionDisconnected).
  await cut.disconnect(4);
  await waitFor('the disconnected session', (e) => e.type === 'removed' && e.app.id === idOf('Cut', headphones));
  assert.ok(!events.some((e) => e.type === 'removed' && e.app.id === idOf('Player', speakers)));
  await gone.stop();

  // The service shut down: every session is disconnected for it.
  events.length = 0;
  await backend.serverGone();
  await waitFor('the disconnection', (e) => e.type === 'disconnected');
  await backend.serverBack();
  await waitFor('the return', (e) => e.type === 'reconnected');
  const back = await waitFor('the app again', (e) => e.type === 'added' && e.app.id === idOf('Player', speakers));
  assert.deepEqual(back.app.pids, [kept.pid]);
  assert.deepEqual(
    events.map((e) => e.type),
    ['disconnected', 'reconnected', 'added'],
  );
  await kept.setVolume(35);
  await waitFor('a change after the return', (e) => e.type === 'changed' && e.app.volume === 35);
});

test("a new endpoint's sessions are watched, and a watcher started while the service is down catches up", async () => {
  const { waitFor } = recorder();
  await eventually('the registrations', async () => (await backend.liveSessionObjects()).manager === 2);
  const id = await backend.addDevice('output');
  await eventually('the new endpoint', async () => (await backend.liveSessionObjects()).manager === 3);
  await backend.startApp({ name: 'Headset', sink: id });
  await waitFor('its session', (e) => e.type === 'added' && e.app.device === id);

  await backend.serverGone();
  const late = recorder();
  await late.waitFor("the late watcher's loss", (e) => e.type === 'disconnected');
  await backend.serverBack();
  await late.waitFor("the late watcher's app", (e) => e.type === 'added' && e.app.device === id);
});
