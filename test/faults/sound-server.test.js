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
  return stdout.split('\n').filter((line) => /\tmodule-null-sink\t/.test(line) && (!sink || line.includes(`sink_name=${sink}`)))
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
      await s.eventually(`the default to move to ${otherSink}`, async () =>
        (await backend.pactl('get-default-sink')).stdout.trim() === otherSink);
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

test('the listener lives through sound-server faults, and presses after each recovery work', { skip: !pulseLike && 'no sound server to disturb', timeout: 180000 }, async () => {
  volknob.setVolume(50);
  const listener = s.listen(volknob);
  await s.keys.registered(listener);
  // Two rounds of the faults in an order that the seed picks.
  const order = [...Object.keys(FAULTS), ...Object.keys(FAULTS)]
    .map((name) => [random.next(), name]).sort(([a], [b]) => a - b).map(([, name]) => name);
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
// a second (with a little room for a loaded machine); with no server, or
// its socket left behind with nobody listening, they fail at once, far
// sooner than the 0.4 s for which a busy server's refusals are retried.
const UNANSWERED = [
  // fault, start, end, each call fails within (ms)
  ['stopped', () => backend.hang(), async () => backend.resume(), 500 + 50],
  ['killed, its socket left', () => backend.kill(), () => backend.deviceBack(), 300],
  ['gone, its socket too', () => backend.deviceGone(), () => backend.deviceBack(), 300],
];

for (const [fault, start, end, within] of UNANSWERED) {
  test(`first calls to a server ${fault} fail within ${within} ms`, { skip: !pulseLike && 'no sound server to disturb', timeout: 60000 }, async () => {
    await start();
    try {
      for (const [mode, count] of [['processes', 1], ['workers', 12]]) {
        const calls = await s.callsAtOnce(mode, count);
        const longest = Math.max(...calls.map((call) => call.ms));
        console.log(`${fault}: ${count} ${mode}, the longest call ${longest.toFixed(1)} ms`);
        for (const call of calls) {
          assert.equal(call.error, 'No default audio endpoint', `${mode}: ${JSON.stringify(call)}`);
          assert.ok(call.ms < within, `${mode}: ${call.ms.toFixed(1)} ms`);
        }
      }
    } finally {
      await end();
    }
    await backend.setLevel(0.5);
    assert.equal(volknob.getVolume(), 50, `after ${fault}`);
  });
}
