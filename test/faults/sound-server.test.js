'use strict';
// The sound server misbehaves under a running listener: it stops and goes
// on, dies and comes back, loses its default sink or every sink and gets
// them back. The listener lives through each, a press meanwhile gives what
// the README says, and presses after the recovery work as before.

const test = require('node:test');
const assert = require('node:assert/strict');
const s = require('./support');

const { backend, keyboard, random } = s;
const volknob = s.loadModule();
const pulseLike = backend.caps.serverRestart && backend.caps.serverHang && typeof backend.pactl === 'function';
const [mainSink, otherSink] = backend.sinks ?? [];

test.before(async () => {
  if (!pulseLike) return;
  await backend.start();
  await keyboard.start();
});
test.after(async () => {
  if (!pulseLike) return;
  await s.stopAll(volknob);
  await keyboard.stop();
  await backend.stop();
});

async function nullSinkModules(sink) {
  const { stdout } = await backend.pactl('list', 'short', 'modules');
  return stdout
    .split('\n')
    .filter((line) => /\tmodule-null-sink\t/.test(line) && (!sink || line.includes(`sink_name=${sink}`)))
    .map((line) => line.split('\t')[0]);
}

async function unloadSinks(...sinks) {
  for (const sink of sinks) {
    for (const index of await nullSinkModules(sink)) await backend.pactl('unload-module', index);
  }
  await s.eventually(`${sinks.join(' and ')} to go`, async () => {
    const { stdout } = await backend.pactl('list', 'short', 'sinks');
    return sinks.every((sink) => !stdout.includes(sink));
  });
}

async function loadSinks(...sinks) {
  for (const sink of sinks) await backend.pactl('load-module', 'module-null-sink', `sink_name=${sink}`);
  await backend.setDefault(mainSink);
}

// One press and the level it brings.
async function pressForLevel(listener, key = 'up') {
  const [level] = await s.keys.pressEach(listener, key);
  return level;
}

// Each fault: `start` brings it on, `during` presses meanwhile and checks
// the level, `end` takes it away again.
const FAULTS = {
  'stopped, then going on': {
    async start() {
      backend.hang();
    },
    async during(listener) {
      // The press waits for the server or gives up on it; either way the
      // listener goes on, and the sink is still there: the press tells the
      // level it wrote, or, if the server never answered it, the level read
      // once the server goes on.
      const level = pressForLevel(listener);
      await s.delay(700);
      backend.resume();
      const got = await level;
      assert.ok(got === 51 || got === 50, `level ${got}`);
    },
    async end() {},
  },
  'killed, then started again': {
    start: () => backend.kill(),
    async during(listener) {
      assert.equal(await pressForLevel(listener), 0, 'no device: level 0');
    },
    end: () => backend.deviceBack(),
  },
  'its default sink unloaded, then loaded back': {
    async start() {
      await backend.setLevel(0.3, otherSink);
      await unloadSinks(mainSink);
      await s.eventually(
        `the default to move to ${otherSink}`,
        async () => (await backend.pactl('get-default-sink')).stdout.trim() === otherSink,
      );
    },
    async during(listener) {
      assert.equal(await pressForLevel(listener), 31, `the press acts on ${otherSink}`);
      assert.equal(Math.round((await backend.level(otherSink)) * 100), 31);
    },
    end: () => loadSinks(mainSink),
  },
  'every sink unloaded, then loaded back': {
    start: () => unloadSinks(mainSink, otherSink),
    async during(listener) {
      const level = await pressForLevel(listener);
      // PipeWire falls back to a dummy sink of its own; PulseAudio has none.
      const { stdout } = await backend.pactl('list', 'short', 'sinks');
      if (stdout.trim() === '') assert.equal(level, 0, 'no sink: level 0');
      else assert.equal(level, Math.round((await backend.level()) * 100), `the press acts on the fallback sink: ${stdout}`);
    },
    end: () => loadSinks(mainSink, otherSink),
  },
};

test('the listener lives through sound-server faults, and presses after each recovery work', {
  skip: !pulseLike && 'no sound server to disturb',
  timeout: 180000,
}, async () => {
  volknob.setVolume(50);
  const listener = s.listen(volknob);
  await s.keys.registered(listener);
  // Two rounds of the faults in an order that the seed picks.
  const order = [...Object.keys(FAULTS), ...Object.keys(FAULTS)]
    .map((name) => [random.next(), name])
    .sort(([a], [b]) => a - b)
    .map(([, name]) => name);
  console.log(`faults in order: ${order.join('; ')}`);
  let ended = false;
  listener.promise.then(() => (ended = true));
  for (const name of order) {
    const fault = FAULTS[name];
    await backend.setLevel(0.5);
    await fault.start();
    await fault.during(listener);
    await fault.end();
    assert.equal(ended, false, `the listener ended on: ${name}`);
    await backend.setLevel(0.5);
    await backend.setMute(false);
    assert.equal(await pressForLevel(listener), 51, `a press after: ${name}`);
    assert.equal(Math.round((await backend.level()) * 100), 51, name);
    assert.equal(await pressForLevel(listener, 'mute'), -1, `mute after: ${name}`);
    assert.equal(await backend.muted(), true, name);
    assert.equal(volknob.getVolume(), 51, name);
    assert.equal(volknob.setMute(false), false, name);
  }
  assert.deepEqual(s.warnings, []);
  volknob.stopVolumeKeyListen();
  assert.equal(await s.within('the end of the listener', listener.promise), true);
});

// First calls, in one process and in Workers that queue for the handshake,
// to a server that cannot answer. A stopped one makes each fail within half
// a second (with a little room for a loaded machine), as a server that is
// there but silent; with no server, its socket left behind with nobody
// listening, or PULSE_SERVER naming a socket or port where none listens
// while the usual socket has one, they fail at once, far sooner than the
// 0.4 s for which a busy server's refusals are retried.
const nothing = async () => {};
const UNANSWERED = [
  // fault, start, end, each call fails within (ms), code, environment
  ['stopped', () => backend.hang(), async () => backend.resume(), 500 + 50, 'VOLKNOB_SERVER_TIMEOUT'],
  ['killed, its socket left', () => backend.kill(), () => backend.deviceBack(), 300, 'VOLKNOB_NO_SERVER'],
  ['gone, its socket too', () => backend.deviceGone(), () => backend.deviceBack(), 300, 'VOLKNOB_NO_SERVER'],
  [
    'named at a socket that does not exist',
    nothing,
    nothing,
    300,
    'VOLKNOB_NO_SERVER',
    { PULSE_SERVER: `unix:${s.fixtures}/no-such-socket` },
  ],
  ['named at a TCP port that refuses', nothing, nothing, 300, 'VOLKNOB_NO_SERVER', { PULSE_SERVER: 'tcp:127.0.0.1:1' }],
];

// Processes under a sanitizer run several times slower: their own work
// around a call's bound gets more room.
const sanitizerRoomMs = /lib[at]san\.so/.test(process.env.LD_PRELOAD ?? '') ? 250 : 0;

for (const [fault, start, end, within, code, env] of UNANSWERED) {
  test(`first calls to a server ${fault} fail within ${within} ms, with ${code}`, {
    skip: !pulseLike && 'no sound server to disturb',
    timeout: 60000,
  }, async () => {
    await start();
    try {
      for (const [mode, count] of [
        ['processes', 1],
        ['workers', 12],
      ]) {
        const calls = await s.callsAtOnce(mode, count, env);
        const longest = Math.max(...calls.map((call) => call.ms));
        console.log(`${fault}: ${count} ${mode}, the longest call ${longest.toFixed(1)} ms`);
        for (const call of calls) {
          assert.equal(call.error, 'No default audio endpoint', `${mode}: ${JSON.stringify(call)}`);
          assert.equal(call.code, code, `${mode}: ${JSON.stringify(call)}`);
          assert.ok(call.ms < within + sanitizerRoomMs, `${mode}: ${call.ms.toFixed(1)} ms`);
        }
      }
    } finally {
      await end();
    }
    await backend.setLevel(0.5);
    assert.equal(volknob.getVolume(), 50, `after ${fault}`);
  });
}

// A server stopped for longer than a call's bound, then going on. Each call
// meanwhile fails within the bound as a server that is there but silent,
// with its API's message; the ones after get the server's answers as they
// are then, not the late replies to the calls that gave up.
const devices = s.loadDevices();
const apps = s.loadApps();
const SILENT = 'The sound server did not answer in time';
const SILENT_CALLS = [
  // call, message
  ['getVolume()', () => volknob.getVolume(), 'No default audio endpoint'],
  ['setMute(true)', () => volknob.setMute(true), 'No default audio endpoint'],
  ['devices.list()', () => devices.list(), SILENT],
  ['devices.getVolume(id)', () => devices.getVolume(mainSink), SILENT],
  ['devices.setVolume(id, 30)', () => devices.setVolume(mainSink, 30), SILENT],
  ['apps.list()', () => apps.list(), SILENT],
];

test('calls to a server stopped for longer than their bound fail as unanswered, and the calls after get its answers', {
  skip: !pulseLike && 'no sound server to stop',
  timeout: 60000,
}, async () => {
  // Each API's connection is made before the stop.
  volknob.getVolume();
  devices.list();
  apps.list();
  for (const [name, call, message] of SILENT_CALLS) {
    await backend.setLevel(0.5);
    backend.hang();
    let tookMs;
    try {
      const started = performance.now();
      assert.throws(call, { name: 'TypeError', message, code: 'VOLKNOB_SERVER_TIMEOUT' }, name);
      tookMs = performance.now() - started;
    } finally {
      backend.resume();
    }
    assert.ok(tookMs < 500 + 50, `${name}: ${tookMs.toFixed(1)} ms`);
    // A write that gave up may still land when the server goes on: set the
    // level after it, then read.
    await backend.setLevel(0.42);
    assert.equal(volknob.getVolume(), 42, `getVolume() after ${name}`);
    assert.equal(devices.getVolume(mainSink), 42, `devices.getVolume() after ${name}`);
    assert.equal(volknob.getMute(), await backend.muted(), `getMute() after ${name}`);
    assert.ok(Array.isArray(apps.list()), `apps.list() after ${name}`);
  }
  await backend.setMute(false);
});

// A watcher started on a stopped server: the start ends within its bound
// and reports the server lost; once the server goes on, its return and
// every device, or application, it missed.
const WATCHED = [
  // API, the ids it reports when the server answers
  ['devices', devices, async () => devices.list().map((device) => device.id), (event) => event.device?.id],
  [
    'apps',
    apps,
    async () => {
      await backend.startApp({ name: 'volknob-unheard', sink: mainSink });
      return apps
        .list()
        .filter((app) => app.name === 'volknob-unheard')
        .map((app) => app.id);
    },
    (event) => event.app?.id,
  ],
];

for (const [name, api, subjects, idOf] of WATCHED) {
  test(`${name}.watch() on a stopped server reports it disconnected within 0.5 s, then reconnected with everything once it goes on`, {
    skip: !pulseLike && 'no sound server to stop',
    timeout: 60000,
  }, async () => {
    const ids = await subjects();
    assert.ok(ids.length > 0, `${name} to watch`);
    const events = [];
    let watcher;
    let lostMs;
    backend.hang();
    try {
      const started = performance.now();
      watcher = api.watch((event) => {
        if (event.type === 'disconnected') lostMs ??= performance.now() - started;
        events.push(event);
      });
      const tookMs = performance.now() - started;
      assert.ok(tookMs < 500 + 200, `the start took ${tookMs.toFixed(1)} ms`);
      await s.eventually('disconnected', () => lostMs !== undefined);
      console.log(`${name}.watch(): started in ${tookMs.toFixed(1)} ms, disconnected after ${lostMs.toFixed(1)} ms`);
      assert.ok(lostMs < 500 + 200, `disconnected after ${lostMs.toFixed(1)} ms`);
    } finally {
      backend.resume();
    }
    try {
      const back = () => events.findIndex((event) => event.type === 'reconnected');
      await s.eventually(
        `reconnected, and ${ids.join(', ')} added`,
        () => back() >= 0 && ids.every((id) => events.slice(back()).some((event) => event.type === 'added' && idOf(event) === id)),
      );
      assert.equal(events[0].type, 'disconnected', JSON.stringify(events));
    } finally {
      watcher.close();
      await backend.stopApps?.();
    }
  });
}
