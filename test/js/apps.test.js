'use strict';
// volknob/apps on the real sound system: one entry per application per
// output device, each the streams of that application there together; their
// volume and mute by id; and the watcher, with streams started, changed and
// ended from outside as applications and a user's mixer do.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');
const { execFileSync, spawn, spawnSync } = require('node:child_process');
const { Worker } = require('node:worker_threads');
const { isDeepStrictEqual } = require('node:util');
const { eventually, withoutPreload } = require('../harness/processes');
const { backend, modulePath, loadApps, loadModule, loadDevices } = require('../harness');

const skip = !backend.caps.apps && 'no applications on this backend';
const noCork = skip || (!backend.caps.appCork && 'no pausing of a stream from outside on this backend');
const noRestart = skip || (!backend.caps.serverRestart && 'no server to restart');
const noDeviceNames = skip || (!backend.caps.deviceNames && 'no device of a chosen id on this backend');
const noClients = skip || (!backend.caps.appClients && 'no sound server clients on this backend');
const noMove = skip || (!backend.caps.appMove && 'no moving a stream from outside on this backend');
const apps = skip ? null : loadApps();
const [sinkA, sinkB] = backend.sinks ?? [];
// The highest percent a write takes: as far as the system's own mixer goes.
const highest = backend.caps.boost ? 153 : 100;
const serverGone = () => (backend.serverGone ?? backend.deviceGone)();
const serverBack = () => (backend.serverBack ?? backend.deviceBack)();

// Names of applications that nothing else on the machine plays as.
const player = 'Volknob Player';
const radio = 'Volknob Radio';

// The entry of `name` on `device` in a fresh listing, or undefined.
const entryOf = (name, device) => apps.list().find((app) => app.name === name && app.device === device);
const isEntry = (name, device) => (app) => app?.name === name && app.device === device;

// The listing once the entry of `name` on `device` holds `check`.
async function listed(what, name, device, check = () => true) {
  await eventually(what, () => {
    const app = entryOf(name, device);
    return app !== undefined && check(app);
  });
  return entryOf(name, device);
}

// Applies watch events to a map of entries by id, as an application keeps
// its copy of the list; true when the copy is the list now.
function applyEvents(copy, events) {
  for (const event of events) {
    if (event.type === 'removed') copy.delete(event.app.id);
    else if (event.app) copy.set(event.app.id, event.app);
  }
  const byId = (a, b) => (a.id < b.id ? -1 : 1);
  try {
    assert.deepEqual([...copy.values()].sort(byId), apps.list().sort(byId));
    return true;
  } catch {
    return false;
  }
}

// A watcher that records its events, closed after each test.
const watchers = [];
function recorder() {
  const events = [];
  const watcher = apps.watch((event) => events.push(event));
  watchers.push(watcher);
  const find = (match) => events.findLast(match);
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
test.afterEach(async () => {
  for (const watcher of watchers.splice(0)) watcher.close();
  if (!skip) await backend.stopApps();
});

test('streams of one application on one device are one entry, and each device has its own', { skip }, async () => {
  const first = await backend.startApp({ name: player, sink: sinkA });
  const second = await backend.startApp({ name: player, sink: sinkA });
  const elsewhere = await backend.startApp({ name: player, sink: sinkB });
  const other = await backend.startApp({ name: radio, sink: sinkA });
  const app = await listed('both streams in one entry', player, sinkA, (entry) => entry.pids.length === 2);
  assert.deepEqual(Object.keys(app), ['id', 'name', 'pids', 'executable', 'icon', 'device', 'volume', 'muted', 'active']);
  assert.deepEqual(
    app.pids,
    [first.pid, second.pid].sort((a, b) => a - b),
  );
  assert.equal(typeof app.id, 'string');
  assert.ok(app.executable.includes(first.executable), `${app.executable} names ${first.executable}`);
  assert.ok(app.icon === null || (typeof app.icon === 'string' && app.icon !== ''), `icon ${app.icon}`);
  assert.equal(app.active, true);
  assert.equal(app.muted, false);
  assert.ok(Number.isInteger(app.volume) && app.volume >= 0 && app.volume <= 100, `volume ${app.volume}`);

  const list = apps.list();
  const mine = list.filter((entry) => entry.name === player || entry.name === radio);
  assert.equal(mine.length, 3, JSON.stringify(mine));
  const onB = mine.find(isEntry(player, sinkB));
  assert.deepEqual(onB.pids, [elsewhere.pid]);
  assert.notEqual(onB.id, app.id);
  assert.deepEqual(mine.find(isEntry(radio, sinkA)).pids, [other.pid]);
  assert.equal(new Set(list.map((entry) => entry.id)).size, list.length, 'ids are unique');
  // The id stands while the application plays there, whatever its streams do.
  await second.stop();
  assert.equal((await listed('one stream left', player, sinkA, (entry) => entry.pids.length === 1)).id, app.id);
  assert.equal(apps.getVolume(app.id), app.volume);
});

test('a paused stream is listed, as not active', { skip: noCork }, async () => {
  const paused = await backend.startApp({ name: player, sink: sinkA, corked: true });
  let app = await listed('the paused stream', player, sinkA);
  assert.equal(app.active, false);
  assert.deepEqual(app.pids, [paused.pid]);
  // A playing one makes the entry active; pausing it again, not.
  const playing = await backend.startApp({ name: player, sink: sinkA });
  app = await listed('both streams', player, sinkA, (entry) => entry.pids.length === 2);
  assert.equal(app.active, true);
  await playing.setCorked(true);
  await listed('the entry paused', player, sinkA, (entry) => !entry.active);
  await paused.setCorked(false);
  await listed('the entry playing again', player, sinkA, (entry) => entry.active);
});

test('setVolume and setMute by id reach every stream of the entry, and no other', { skip }, async () => {
  // Where a stream has two channels, one starts off balance and must stay so.
  const balance = backend.caps.appChannels ? [80, 40] : undefined;
  const first = await backend.startApp({ name: player, sink: sinkA, balance });
  const second = await backend.startApp({ name: player, sink: sinkA });
  const elsewhere = await backend.startApp({ name: player, sink: sinkB });
  await elsewhere.setVolume(90);
  const { id } = await listed('both streams', player, sinkA, (entry) => entry.pids.length === 2);
  const cases = backend.caps.appChannels
    ? // percent, the channels of the first stream, of the second
      [
        [50, [50, 25], [50, 50]],
        [100, [100, 50], [100, 100]],
        [0, [0, 0], [0, 0]],
      ]
    : [37, 53, 59, 100, 0].map((percent) => [percent, [percent], [percent]]);
  for (const [percent, firstVolumes, secondVolumes] of cases) {
    assert.equal(apps.setVolume(id, percent), percent);
    assert.equal(apps.getVolume(id), percent, `${percent} read back`);
    assert.deepEqual(await first.volumes(), firstVolumes, `the first stream at ${percent}`);
    assert.deepEqual(await second.volumes(), secondVolumes, `the second stream at ${percent}`);
    assert.equal(entryOf(player, sinkA).volume, percent);
  }
  assert.equal(apps.setMute(id, true), true);
  assert.equal(apps.getMute(id), true);
  assert.deepEqual([await first.muted(), await second.muted()], [true, true]);
  assert.equal(entryOf(player, sinkA).muted, true);
  assert.equal(apps.setMute(id, false), false);
  assert.equal(apps.getMute(id), false);
  assert.deepEqual([await first.muted(), await second.muted()], [false, false]);
  // The same application on the other device is another entry, untouched.
  assert.equal(entryOf(player, sinkB).volume, 90);
  assert.equal(await elsewhere.muted(), false);
});

// A boosted stream (the desktop's mixer goes to 153 %) reads as it stands and
// can be put back; every percent a write takes reads back as written.
test('every percent a write takes reads back as written, a boost too', { skip }, async () => {
  const handle = await backend.startApp({ name: player, sink: sinkA });
  const { id } = await listed('the player', player, sinkA);
  if (backend.caps.boost) {
    await handle.setVolume(150);
    await eventually('the player at 150', () => apps.getVolume(id) === 150);
    assert.equal(entryOf(player, sinkA).volume, 150);
    assert.equal(apps.setVolume(id, 100), 100);
    assert.equal(apps.setVolume(id, 150), 150);
    assert.equal(Math.max(...(await handle.volumes())), 150);
  }
  const wrong = [];
  for (let percent = 0; percent <= highest; percent++) {
    const applied = apps.setVolume(id, percent);
    const read = apps.getVolume(id);
    if (applied !== percent || read !== percent) wrong.push({ percent, applied, read });
  }
  assert.deepEqual(wrong, []);
  assert.throws(() => apps.setVolume(id, highest + 1), {
    name: 'TypeError',
    message: `Argument should be: 0 - ${highest}`,
    code: 'VOLKNOB_BAD_ARGUMENT',
  });
  // Left at the level a stream starts at: PipeWire's session manager may
  // give the application's next stream its last one.
  assert.equal(apps.setVolume(id, 100), 100);
});

test('an entry is its loudest stream, and muted only when every stream is', { skip }, async () => {
  const first = await backend.startApp({ name: player, sink: sinkA });
  const second = await backend.startApp({ name: player, sink: sinkA });
  const { id } = await listed('both streams', player, sinkA, (entry) => entry.pids.length === 2);
  await first.setVolume(30);
  await second.setVolume(70);
  await eventually('the entry at 70', () => apps.getVolume(id) === 70);
  await second.setVolume(20);
  await eventually('the entry at 30', () => apps.getVolume(id) === 30);
  await first.setMute(true);
  assert.equal(apps.getMute(id), false);
  await second.setMute(true);
  await eventually('the entry muted', () => apps.getMute(id) === true);
  // A stream that joins unmuted unmutes the entry.
  await backend.startApp({ name: player, sink: sinkA });
  await eventually('the entry unmuted by the new stream', () => apps.getMute(id) === false);
});

test('an application that ended is an unknown id to every call', { skip }, async () => {
  const handle = await backend.startApp({ name: radio, sink: sinkB });
  const { id } = await listed('the radio', radio, sinkB);
  await handle.stop();
  assert.equal(entryOf(radio, sinkB), undefined);
  const unknown = { name: 'TypeError', message: `No application with id "${id}"`, code: 'VOLKNOB_UNKNOWN_APP' };
  const cases = [
    ['getVolume', () => apps.getVolume(id)],
    ['setVolume', () => apps.setVolume(id, 40)],
    ['getMute', () => apps.getMute(id)],
    ['setMute', () => apps.setMute(id, true)],
  ];
  for (const [name, call] of cases) assert.throws(call, unknown, name);
  // The same application on the same device again: the same id, found afresh.
  const again = await backend.startApp({ name: radio, sink: sinkB });
  assert.equal((await listed('the radio again', radio, sinkB)).id, id);
  assert.equal(apps.setMute(id, true), true);
  assert.equal(await again.muted(), true);
});

test('an "@" in an application\'s name or a device\'s never makes two entries one id', { skip: noDeviceNames }, async () => {
  // "evil@x" on sinkA and "evil" on "x@sinkA" read alike joined by "@".
  // PipeWire keeps an "@" in a sink's name; PulseAudio writes it "_".
  const odd = await backend.addDevice('output', `x@${sinkA}`);
  const { events } = recorder();
  try {
    const near = await backend.startApp({ name: 'evil@x', sink: sinkA });
    const far = await backend.startApp({ name: 'evil', sink: odd });
    const one = await listed('evil@x on sinkA', 'evil@x', sinkA);
    const other = await listed(`evil on ${odd}`, 'evil', odd);
    assert.notEqual(one.id, other.id);
    assert.deepEqual([one.pids, other.pids], [[near.pid], [far.pid]]);
    const farVolumes = await far.volumes();
    assert.equal(apps.setVolume(one.id, 20), 20);
    assert.equal(Math.max(...(await near.volumes())), 20);
    assert.deepEqual(await far.volumes(), farVolumes);
    assert.equal(apps.setMute(other.id, true), true);
    assert.deepEqual([await near.muted(), await far.muted()], [false, true]);
    assert.deepEqual([apps.getVolume(one.id), apps.getMute(one.id), apps.getMute(other.id)], [20, false, true]);
    // The watcher tells of each under its own id.
    await eventually(
      'both added, each with its own stream',
      () =>
        events.some((e) => e.type === 'added' && e.app.id === one.id && e.app.pids.length === 1) &&
        events.some((e) => e.type === 'added' && e.app.id === other.id && e.app.pids.length === 1),
    );
  } finally {
    await backend.stopApps();
    await backend.removeDevice(odd);
  }
});

test('clients without a name are an entry per process, named by their binary, else their media name, else their pid', {
  skip: noClients,
}, async () => {
  const media = 'Volknob Nameless';
  const first = await backend.startApp({ name: player, sink: sinkA, noName: true, noBinary: true, media });
  const second = await backend.startApp({ name: player, sink: sinkA, noName: true, noBinary: true, media });
  const withBinary = await backend.startApp({ name: player, sink: sinkA, noName: true });
  const bare = await backend.startApp({ name: player, sink: sinkA, noName: true, noBinary: true, media: '' });
  const handles = [first, second, withBinary, bare];
  // As pactl has them: clients with no application.name (PulseAudio lists
  // none, PipeWire an empty one), and but one with a binary.
  for (const handle of handles) {
    const { properties } = await handle.client();
    assert.ok(!properties['application.name'], JSON.stringify(properties));
    assert.equal(!properties['application.process.binary'], handle !== withBinary, JSON.stringify(properties));
  }
  const byPid = (pid) => apps.list().find((app) => app.pids.includes(pid));
  await eventually('an entry for each', () => handles.every((handle) => byPid(handle.pid)));
  const entries = handles.map((handle) => byPid(handle.pid));
  assert.deepEqual(
    entries.map((app) => app.pids),
    handles.map((handle) => [handle.pid]),
  );
  assert.deepEqual(
    entries.map((app) => app.name),
    [media, media, withBinary.executable, `pid ${bare.pid}`],
  );
  assert.equal(new Set(entries.map((app) => app.id)).size, handles.length);
  assert.equal(apps.list().filter((app) => app.name === '(null)').length, 0);
  // A write by one's id reaches that process only.
  assert.equal(apps.setVolume(entries[0].id, 30), 30);
  assert.deepEqual(await first.volumes(), [30, 30]);
  assert.deepEqual(await second.volumes(), [100, 100]);
  assert.equal(apps.setMute(entries[1].id, true), true);
  assert.deepEqual(await Promise.all(handles.map((handle) => handle.muted())), [false, true, false, false]);
});

test("event sounds are their device's System Sounds entry, whichever application plays them", { skip: noClients }, async () => {
  const music = await backend.startApp({ name: player, sink: sinkA });
  const beep = await backend.startApp({ name: player, sink: sinkA, role: 'event' });
  const chime = await backend.startApp({ name: radio, sink: sinkA, role: 'event' });
  const elsewhere = await backend.startApp({ name: radio, sink: sinkB, role: 'event' });
  const sounds = await listed('the system sounds on sinkA', 'System Sounds', sinkA, (app) => app.pids.length === 2);
  assert.deepEqual(
    sounds.pids,
    [beep.pid, chime.pid].sort((a, b) => a - b),
  );
  assert.deepEqual([sounds.executable, sounds.icon], [null, null]);
  assert.deepEqual(entryOf(player, sinkA).pids, [music.pid]);
  assert.equal(entryOf(radio, sinkA), undefined);
  const onB = entryOf('System Sounds', sinkB);
  assert.deepEqual(onB.pids, [elsewhere.pid]);
  assert.notEqual(onB.id, sounds.id);
  assert.equal(apps.setMute(sounds.id, true), true);
  assert.deepEqual(await Promise.all([music, beep, chime, elsewhere].map((handle) => handle.muted())), [false, true, true, false]);
});

test('an application that renames itself is told, and its id follows the name', { skip: noClients }, async () => {
  const { waitFor } = recorder();
  const handle = await backend.startApp({ name: player, sink: sinkA });
  const { app: before } = await waitFor('the player added', (e) => e.type === 'added' && isEntry(player, sinkA)(e.app));
  await handle.rename(radio);
  assert.equal((await handle.client()).properties['application.name'], radio);
  await waitFor('the old name removed', (e) => e.type === 'removed' && e.app.id === before.id);
  const { app: after } = await waitFor('the new name added', (e) => e.type === 'added' && isEntry(radio, sinkA)(e.app));
  assert.deepEqual(after.pids, [handle.pid]);
  assert.deepEqual(after, entryOf(radio, sinkA));
  assert.equal(entryOf(player, sinkA), undefined);
  assert.equal(apps.setVolume(after.id, 40), 40);
  assert.deepEqual(await handle.volumes(), [40, 40]);
  assert.throws(() => apps.getVolume(before.id), { code: 'VOLKNOB_UNKNOWN_APP' });
});

// A write after a write keeps what the first one found of the streams; a
// change from outside between the two, with no listing between, still
// counts. Before the second write, a read of the default device on this
// thread's connection takes in what the server told it of the change.
test('a write after the streams changed from outside reaches the streams that carry the id now', { skip: noMove }, async (t) => {
  const core = loadModule();
  const cases = [
    {
      change: 'a new stream of the application starts',
      async run(first, id) {
        const second = await backend.startApp({ name: player, sink: sinkA });
        core.getVolume();
        assert.equal(apps.setVolume(id, 60), 60);
        assert.deepEqual(await first.volumes(), [60, 60]);
        assert.deepEqual(await second.volumes(), [60, 60]);
      },
    },
    {
      change: 'its only stream moves to another device',
      async run(first, id) {
        await first.moveTo(sinkB);
        core.getVolume();
        assert.throws(() => apps.setVolume(id, 45), { code: 'VOLKNOB_UNKNOWN_APP' });
        assert.deepEqual(await first.volumes(), [20, 20]);
        assert.equal(apps.setMute(entryOf(player, sinkB).id, true), true);
        assert.equal(await first.muted(), true);
      },
    },
    {
      change: 'it renames itself',
      async run(first, id) {
        await first.rename(radio);
        core.getVolume();
        assert.throws(() => apps.setMute(id, true), { code: 'VOLKNOB_UNKNOWN_APP' });
        assert.equal(await first.muted(), false);
        assert.equal(apps.setVolume(entryOf(radio, sinkA).id, 45), 45);
        assert.deepEqual(await first.volumes(), [45, 45]);
      },
    },
    {
      // The device call shares the connection's subscription for its wait on
      // PipeWire, and gives its part back after.
      change: 'the default device changes on this thread, then it renames itself',
      async run(first, id) {
        const devices = loadDevices();
        try {
          devices.setDefault(sinkB);
          await first.rename(radio);
          core.getVolume();
          assert.throws(() => apps.setMute(id, true), { code: 'VOLKNOB_UNKNOWN_APP' });
          assert.equal(await first.muted(), false);
        } finally {
          devices.setDefault(sinkA);
        }
      },
    },
    {
      change: 'it ends, and another application starts',
      async run(first, id) {
        await first.stop();
        const other = await backend.startApp({ name: radio, sink: sinkA });
        core.getVolume();
        assert.throws(() => apps.setVolume(id, 45), { code: 'VOLKNOB_UNKNOWN_APP' });
        assert.notDeepEqual(await other.volumes(), [45, 45]);
      },
    },
  ];
  for (const { change, run } of cases) {
    await t.test(change, async () => {
      try {
        const first = await backend.startApp({ name: player, sink: sinkA });
        const { id } = await listed('the player', player, sinkA);
        assert.equal(apps.setVolume(id, 20), 20);
        await run(first, id);
      } finally {
        await backend.stopApps();
      }
    });
  }
});

// PulseAudio refuses a volume write to a filter's stream (module-virtual-sink's,
// whose volume is its sink's) with "Bad state": the entry is there, and
// said no.
test('a write that every stream refuses is refused, not an unknown application', {
  skip: skip || (backend.name !== 'pulse' && 'no stream that refuses a write on this backend'),
}, async () => {
  const module = (await backend.pactl('load-module', 'module-virtual-sink', `master=${sinkA}`, 'sink_name=volknobFilter')).stdout.trim();
  try {
    await eventually("the filter's stream", () => apps.list().some((app) => app.device === sinkA));
    const [entry] = apps.list().filter((app) => app.device === sinkA);
    const refused = { name: 'TypeError', message: `The application "${entry.id}" refused the change`, code: 'VOLKNOB_WRITE_REFUSED' };
    assert.throws(() => apps.setVolume(entry.id, 30), refused);
    assert.equal(apps.getVolume(entry.id), entry.volume, 'read right after');
    // Its mute it takes.
    assert.equal(apps.setMute(entry.id, true), true);
    assert.equal(apps.getMute(entry.id), true);
  } finally {
    await backend.pactl('unload-module', module);
  }
});

test('a thread lets go of what it keeps between calls once they have rested a second, and nothing waits on that', async () => {
  const { createApps } = require('../../lib/apps');
  const names = ['list', 'getVolume', 'setVolume', 'getMute', 'setMute'];
  const forgotten = [];
  const native = Object.fromEntries(
    names.map((name) => [
      name,
      (...args) => {
        if (args[0] === 'refused') throw new TypeError('refused');
        return [name, ...args];
      },
    ]),
  );
  native.watch = () => {};
  native.forgetKept = () => forgotten.push(true);
  const resting = createApps(native);
  for (const name of names) {
    assert.equal(resting[name].name, name);
    assert.equal(resting[name].length, 0);
  }
  const before = process.getActiveResourcesInfo().filter((kind) => kind === 'Timeout').length;
  for (let round = 1; round <= 2; round++) {
    assert.deepEqual(resting.setVolume('id', 5), ['setVolume', 'id', 5]);
    assert.throws(() => resting.getMute('refused'), { name: 'TypeError', message: 'refused' });
    assert.equal(process.getActiveResourcesInfo().filter((kind) => kind === 'Timeout').length, before, 'a timer keeps the process up');
    assert.equal(forgotten.length, round - 1, 'let go during the calls');
    await eventually('what the thread keeps let go', () => forgotten.length === round, 5000);
  }
});

// The receive queues, in bytes by socket inode, of this process's sockets
// to the sound server: what the server sent that no thread read yet.
function queuedForThisProcess(serverPath) {
  // Tools run without a sanitizer's runtime, which a sanitized suite preloads.
  // ss lists every unix socket of the machine: on a busy one, megabytes.
  const rows = execFileSync('ss', ['-x', '-p', '-H'], { encoding: 'utf8', env: withoutPreload(), maxBuffer: 256 * 1024 * 1024 })
    .split('\n')
    .map((line) => line.trim().split(/\s+/))
    .filter((fields) => fields.length >= 8);
  const serverEnds = new Set(rows.filter((fields) => fields[4] === serverPath).map((fields) => fields[5]));
  const ours = rows.filter((fields) => serverEnds.has(fields[7]) && fields.slice(8).join(' ').includes(`pid=${process.pid},`));
  return new Map(ours.map((fields) => [fields[5], Number(fields[2])]));
}

const noSocketQueues =
  skip ||
  (!['pulse', 'pipewire'].includes(backend.name) && 'no sound server socket on this backend') ||
  (spawnSync('ss', ['-V']).error && 'no ss to read socket queues with');

test("an idle thread's connection is sent no more of the server's events once its calls have rested", {
  skip: noSocketQueues,
}, async () => {
  const serverPath = process.env.PULSE_SERVER.replace(/^unix:/, '');
  const handle = await backend.startApp({ name: player, sink: sinkA });
  // Another client that hears the changes of the stream: once it heard one,
  // the server has sent that change to its subscribers (PipeWire's to each
  // as its view of the change comes, within a moment of the others).
  const hearer = spawn('pactl', ['subscribe'], { stdio: ['ignore', 'pipe', 'ignore'], env: withoutPreload() });
  let heard = 0;
  readline.createInterface({ input: hearer.stdout }).on('line', (line) => {
    if (line === `Event 'change' on sink-input #${handle.index}`) heard++;
  });
  let percent = 50;
  const nextPercent = () => (percent = percent === 50 ? 60 : 50);
  const changeFromOutside = async () => {
    const was = heard;
    await handle.setVolume(nextPercent());
    await eventually('the change heard by another client', () => heard > was);
  };
  // A thread of its own, whose connection is the one new socket. Its calls
  // straight to the native module start no rest; those through the package
  // do, and it says when it has let go.
  const worker = new Worker(
    `const { parentPort } = require('node:worker_threads');
     const { createApps, loadNative } = require(${JSON.stringify(require.resolve('../../lib/apps'))});
     const native = loadNative(${JSON.stringify(modulePath)});
     const forgetKept = () => {
       native.forgetKept();
       parentPort.postMessage('let go');
     };
     const apps = createApps(Object.assign(Object.create(native), { forgetKept }));
     parentPort.on('message', (how) => parentPort.postMessage((how === 'native' ? native : apps).list().length));`,
    { eval: true },
  );
  const messages = [];
  worker.on('message', (message) => messages.push(message));
  const errors = [];
  worker.on('error', (error) => errors.push(error));
  const listed = async (how) => {
    const count = messages.length;
    worker.postMessage(how);
    await eventually(`a listing ${how} in the Worker`, () => messages.length > count || errors.length > 0);
    assert.deepEqual(errors, []);
    assert.ok(messages[count] >= 1, `listed ${messages[count]}`);
  };
  // Without shared memory PulseAudio sends all on the socket, where its
  // queue shows, instead of in a ring of shared memory (PipeWire's server
  // has none): the Worker's connection is made so.
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'volknob-idle-'));
  const clientConfig = path.join(folder, 'client.conf');
  fs.writeFileSync(clientConfig, 'enable-shm = no\n');
  try {
    await eventually('the other client to hear changes', async () => {
      if (heard === 0) await handle.setVolume(nextPercent());
      return heard > 0;
    });
    const before = new Set(queuedForThisProcess(serverPath).keys());
    process.env.PULSE_CLIENTCONFIG = clientConfig;
    try {
      await listed('native');
    } finally {
      delete process.env.PULSE_CLIENTCONFIG;
    }
    const [socket, ...others] = [...queuedForThisProcess(serverPath).keys()].filter((inode) => !before.has(inode));
    assert.ok(socket !== undefined && others.length === 0, "the Worker's one connection");
    const queued = () => queuedForThisProcess(serverPath).get(socket);

    // Subscribed and idle, the thread is sent each change and reads none.
    const subscribed = queued();
    await changeFromOutside();
    await eventually('the change queued for the idle thread', () => queued() > subscribed);

    // Once calls through the package have rested, no change is sent.
    await listed('through the package');
    await eventually('the Worker to let go', () => messages.includes('let go'));
    const rested = queued();
    for (let change = 1; change <= 3; change++) {
      await changeFromOutside();
      assert.equal(queued(), rested, `queued after change ${change}`);
    }
  } finally {
    hearer.kill();
    await worker.terminate();
    fs.rmSync(folder, { recursive: true, force: true });
  }
  assert.deepEqual(errors, []);
});

test('argument errors are TypeErrors that say what is wrong', { skip }, async () => {
  await backend.startApp({ name: player, sink: sinkA });
  const { id } = await listed('the player', player, sinkA);
  const bad = 'VOLKNOB_BAD_ARGUMENT';
  const cases = [
    [() => apps.getVolume(), 'Not enough arguments', bad],
    [() => apps.getVolume(7), 'Invalid arguments', bad],
    [() => apps.getMute(null), 'Invalid arguments', bad],
    [() => apps.setVolume(id), 'Not enough arguments', bad],
    [() => apps.setVolume(id, '5'), 'Invalid arguments', bad],
    [() => apps.setVolume(id, highest + 1), `Argument should be: 0 - ${highest}`, bad],
    [() => apps.setVolume(id, -1), `Argument should be: 0 - ${highest}`, bad],
    [() => apps.setMute(id), 'Not enough arguments', bad],
    [() => apps.setMute(id, 1), 'Invalid arguments', bad],
    [() => apps.setMute(id, 'on'), 'Invalid arguments', bad],
    [() => apps.getVolume(''), 'No application with id ""', 'VOLKNOB_UNKNOWN_APP'],
    [() => apps.setVolume('nosuch', 5), 'No application with id "nosuch"', 'VOLKNOB_UNKNOWN_APP'],
    [() => apps.watch(42), 'Invalid arguments', bad],
  ];
  for (const [call, message, code] of cases) {
    assert.throws(call, (error) => error instanceof TypeError && error.message === message && error.code === code, message);
  }
  // None of them changed the entry.
  const app = entryOf(player, sinkA);
  assert.equal(app.muted, false);
  assert.equal(apps.getVolume(id), app.volume);
});

test("streams that start, change and end arrive as events with the entry's state", { skip }, async () => {
  const { events, waitFor } = recorder();
  // The entry as the events tell it comes to the entry as listed: PipeWire
  // may tell of a stream before it runs, and its activity follows.
  const agreeWithTheList = (what) =>
    eventually(`${what}: the events to agree with the list`, () =>
      isDeepStrictEqual(events.findLast((e) => isEntry(player, sinkA)(e.app))?.app, entryOf(player, sinkA)),
    );
  const first = await backend.startApp({ name: player, sink: sinkA });
  let event = await waitFor('the player added', (e) => e.type === 'added' && isEntry(player, sinkA)(e.app));
  assert.deepEqual(event.app.pids, [first.pid]);
  await agreeWithTheList('one stream');
  const second = await backend.startApp({ name: player, sink: sinkA });
  event = await waitFor(
    'the second stream joining',
    (e) => e.type === 'changed' && isEntry(player, sinkA)(e.app) && e.app.pids.length === 2,
  );
  await agreeWithTheList('two streams');
  await first.setVolume(100);
  await second.setVolume(41);
  await first.setVolume(41);
  event = await waitFor('the entry at 41', (e) => e.type === 'changed' && isEntry(player, sinkA)(e.app) && e.app.volume === 41);
  assert.equal(event.app.id, entryOf(player, sinkA).id);
  await first.setMute(true);
  await second.setMute(true);
  await waitFor('the entry muted', (e) => e.type === 'changed' && isEntry(player, sinkA)(e.app) && e.app.muted);
  await first.stop();
  event = await waitFor('one stream left', (e) => e.type === 'changed' && isEntry(player, sinkA)(e.app) && e.app.pids.length === 1);
  assert.deepEqual(event.app.pids, [second.pid]);
  await second.stop();
  event = await waitFor('the player removed', (e) => e.type === 'removed' && isEntry(player, sinkA)(e.app));
  assert.deepEqual(event.app.pids, [second.pid]);
  assert.equal(event.app.muted, true);
  assert.equal(entryOf(player, sinkA), undefined);
});

test('pausing and resuming a stream from outside arrives as a change of activity', { skip: noCork }, async () => {
  const { events, waitFor } = recorder();
  // The events from `from` on that match.
  const since = (from, match) => (e) => events.indexOf(e) >= from && match(e);
  const radioEntry = (e) => isEntry(radio, sinkB)(e.app);
  const handle = await backend.startApp({ name: radio, sink: sinkB });
  // PipeWire may tell of a stream before it runs: its activity can follow
  // the addition as a change.
  await waitFor('the radio playing', (e) => (e.type === 'added' || e.type === 'changed') && radioEntry(e) && e.app.active);
  let from = events.length;
  await handle.setCorked(true);
  await waitFor(
    'the radio paused',
    since(from, (e) => e.type === 'changed' && radioEntry(e) && !e.app.active),
  );
  from = events.length;
  await handle.setCorked(false);
  await waitFor(
    'the radio playing again',
    since(from, (e) => e.type === 'changed' && radioEntry(e) && e.app.active),
  );
  assert.equal(events.find(radioEntry)?.type, 'added');
});

test('a run of changes from outside ends on its last state, in order', { skip }, async () => {
  const { events, waitFor } = recorder();
  const handle = await backend.startApp({ name: player, sink: sinkB });
  await waitFor('the player added', (e) => e.type === 'added' && isEntry(player, sinkB)(e.app));
  // The run starts from a level of its own: PipeWire may tell of a stream
  // before it runs, and its start then follows as a change, at times to
  // another volume. Events come in the server's order, so those of the
  // start all come before the one of this level.
  const sent = events.length;
  await handle.setVolume(57);
  await eventually('the player at 57', () => events.slice(sent).some((e) => isEntry(player, sinkB)(e.app) && e.app.volume === 57));
  const from = events.length;
  for (let percent = 1; percent <= 40; percent++) await handle.setVolume(percent);
  const last = await waitFor('the player at 40', (e) => isEntry(player, sinkB)(e.app) && e.app.volume === 40);
  const mine = events.slice(from).filter((e) => isEntry(player, sinkB)(e.app));
  assert.equal(mine.at(-1), last);
  // The volumes that the events of the run brought, one per change.
  const volumes = mine.map((e) => e.app.volume).filter((volume, i, all) => i === 0 || volume !== all[i - 1]);
  assert.deepEqual(
    volumes,
    [...volumes].sort((a, b) => a - b),
  );
  assert.equal(entryOf(player, sinkB).volume, 40);
});

test('a copy of the list that applies every event stays the list', { skip }, async () => {
  const { events } = recorder();
  // Taken once the watcher is subscribed, so no event after it is missed.
  const copy = new Map(apps.list().map((app) => [app.id, app]));
  let applied = 0;
  const matches = () => {
    const fresh = events.slice(applied);
    applied = events.length;
    return applyEvents(copy, fresh);
  };
  const first = await backend.startApp({ name: player, sink: sinkA });
  const second = await backend.startApp({ name: player, sink: sinkA });
  const other = await backend.startApp({ name: radio, sink: sinkB });
  const steps = [
    ['both players and the radio', () => {}],
    ['the first player at 25', () => first.setVolume(25)],
    ['the radio muted', () => other.setMute(true)],
    ['the second player ended', () => second.stop()],
    ['a player on sinkB', () => backend.startApp({ name: player, sink: sinkB })],
    ['the radio ended', () => other.stop()],
  ];
  for (const [what, step] of steps) {
    await step();
    await eventually(`the copy with ${what}`, matches);
  }
});

test('a server restart is told, and a stream after it arrives as added', { skip: noRestart }, async () => {
  const { events, waitFor } = recorder();
  await backend.startApp({ name: player, sink: sinkA });
  await waitFor('the player added', (e) => e.type === 'added' && isEntry(player, sinkA)(e.app));
  await serverGone();
  const lost = await waitFor('the loss', (e) => e.type === 'disconnected');
  assert.deepEqual(lost, { type: 'disconnected' });
  await serverBack();
  await waitFor('the return', (e) => e.type === 'reconnected');
  const back = events.findIndex((e) => e.type === 'reconnected');
  await backend.startApp({ name: radio, sink: sinkB });
  const added = await waitFor('the radio added', (e) => e.type === 'added' && isEntry(radio, sinkB)(e.app));
  assert.ok(events.indexOf(added) > back);
  // PipeWire may tell of a stream before it runs, and its start then
  // follows as a change: the list check below takes in its state.
  assert.equal(added.app.id, entryOf(radio, sinkB).id);
  // What came after the return, applied to nothing, is the list: the
  // entries there were then, as added, and none from before.
  await eventually('the events since the return to make the list', () => applyEvents(new Map(), events.slice(back + 1)));
});

test('without the audio system, every call names it in the same words', { skip: noRestart }, async () => {
  await backend.startApp({ name: player, sink: sinkA });
  const { id } = await listed('the player', player, sinkA);
  const cases = [
    ['list', () => apps.list()],
    ['getVolume', () => apps.getVolume(id)],
    ['setVolume', () => apps.setVolume(id, 5)],
    ['getMute', () => apps.getMute(id)],
    ['setMute', () => apps.setMute(id, true)],
  ];
  await serverGone();
  try {
    for (const [name, call] of cases) {
      assert.throws(
        call,
        (error) =>
          error instanceof TypeError && error.message === 'The audio system cannot be reached' && error.code === 'VOLKNOB_NO_SERVER',
        name,
      );
    }
  } finally {
    await serverBack();
  }
  // Left as the other tests expect it: the server answers again.
  await eventually('the list again', () => {
    try {
      return Array.isArray(apps.list());
    } catch {
      return false;
    }
  });
});

test('watchers run side by side; a closed one says so and gets nothing more', { skip }, async () => {
  const first = recorder();
  const second = recorder();
  const closed = new Promise((resolve) => first.watcher.once('close', resolve));
  assert.equal(first.watcher.close(), first.watcher);
  assert.equal(first.watcher.close(), first.watcher);
  await closed;
  assert.equal(second.watcher.unref(), second.watcher);
  assert.equal(second.watcher.ref(), second.watcher);
  const handle = await backend.startApp({ name: radio, sink: sinkA });
  await second.waitFor('the radio added', (e) => e.type === 'added' && isEntry(radio, sinkA)(e.app));
  await handle.setMute(true);
  await second.waitFor('the radio muted', (e) => e.type === 'changed' && isEntry(radio, sinkA)(e.app) && e.app.muted);
  assert.deepEqual(first.events, []);
});

test('a watcher keeps the process alive until closed, unless unref()ed', { skip }, async () => {
  // Once the child has opened its watcher and has nothing more to run, it
  // is killed `ms` later if it is still there (a minute after its start if
  // it never gets there).
  const run = (env, ms) =>
    new Promise((resolve) => {
      const child = spawn(process.execPath, [path.join(__dirname, 'fixtures', 'apps-watch-exit.js')], {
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

test('a Worker lists, sets and watches the applications, and ends when terminated', { skip }, async () => {
  const worker = new Worker(
    `const { parentPort } = require('node:worker_threads');
     const { createApps, loadNative } = require(${JSON.stringify(require.resolve('../../lib/apps'))});
     const apps = createApps(loadNative(${JSON.stringify(modulePath)}));
     apps.watch((event) => parentPort.postMessage(event));
     parentPort.on('message', (name) => {
       const app = apps.list().find((each) => each.name === name);
       parentPort.postMessage({ set: apps.setVolume(app.id, 33), muted: apps.setMute(app.id, true) });
     });
     parentPort.postMessage('watching');`,
    { eval: true },
  );
  const messages = [];
  worker.on('message', (message) => messages.push(message));
  const errors = [];
  worker.on('error', (error) => errors.push(error));
  try {
    await eventually('the worker to watch', () => messages.includes('watching'));
    const handle = await backend.startApp({ name: player, sink: sinkB });
    await eventually('the player added in the worker', () => messages.some((m) => m.type === 'added' && isEntry(player, sinkB)(m.app)));
    worker.postMessage(player);
    await eventually("the worker's writes", () => messages.some((m) => m.set !== undefined));
    assert.deepEqual(
      messages.find((m) => m.set !== undefined),
      { set: 33, muted: true },
    );
    await eventually('the change in the worker', () =>
      messages.some((m) => m.type === 'changed' && isEntry(player, sinkB)(m.app) && m.app.muted),
    );
    assert.deepEqual(await handle.volumes(), backend.caps.appChannels ? [33, 33] : [33]);
  } finally {
    // A Worker left running would keep this file's process alive.
    assert.equal(await worker.terminate(), 1);
  }
  assert.deepEqual(errors, []);
  assert.equal(entryOf(player, sinkB).muted, true);
});
