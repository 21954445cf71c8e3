'use strict';
// Volume-key presses that come right behind another program's change of the
// sound server: that program's change is acknowledged and read back, and 0
// to 1000 µs later a key is pressed. The listener must act on the state after the
// change (the new volume, mute or default sink), never on what it saw
// before. Each press is checked against a model of both sinks.

const test = require('node:test');
const assert = require('node:assert/strict');
const { isDeepStrictEqual } = require('node:util');
const { delay, eventually } = require('../harness/processes');
const { backend, keyboard, loadModule } = require('../harness');

// Needs a real sound server and X server: the other program talks to both.
const skip = backend.caps.keys !== 'x11' && `the ${backend.name} backend has no sound server and X server to race on`;

// A change counts as made once a second connection of the other program has
// read it back. On PulseAudio that read is answered only after the server
// has sent the change's event to every subscriber (it sends the event one
// turn of its loop after the acknowledgement, and reads no request while
// such work is pending), so the listener's socket holds the event when the
// press comes. PipeWire acknowledges a change before other clients read it,
// and each client's view catches up on its own: a read may see the old state
// a few hundred µs after another client's read saw the new one. There the
// press also waits a settle far beyond that spread. Then comes the gap.
const settleMicros = backend.name === 'pipewire' ? 20000 : 0;

// A seeded generator, so that a failure can be run again: VOLKNOB_RACE_SEED.
const seed = Number(process.env.VOLKNOB_RACE_SEED) || Math.floor(Math.random() * 2 ** 31);
function generator(start) {
  let s = start >>> 0;
  return () => {
    s = (s + 0x6d2b79f5) >>> 0;
    let t = Math.imul(s ^ (s >>> 15), 1 | s);
    t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t;
    return ((t ^ (t >>> 14)) >>> 0) / 2 ** 32;
  };
}
const random = generator(seed);
const pick = (items) => items[Math.floor(random() * items.length)];
const clamp = (percent) => Math.min(100, Math.max(0, percent));

// A whole percent more than `step` away from `avoid`: a press acting on the
// old level would then deliver another level than one acting on the new.
function percentAwayFrom(avoid, step) {
  for (;;) {
    const percent = Math.floor(random() * 101);
    if (Math.abs(percent - avoid) > step) return percent;
  }
}

// The gap from the change being made to the press, in µs: half at 0, where
// the change's event and the press reach the listener together, a quarter
// within 100 µs, the rest up to 1000 µs.
function gap() {
  const band = random();
  if (band < 0.5) return 0;
  if (band < 0.75) return 1 + Math.floor(random() * 100);
  return 101 + Math.floor(random() * 900);
}

// Nanoseconds as "min / median / max µs".
function spread(values) {
  const sorted = values.map((ns) => ns / 1000).sort((a, b) => a - b);
  const at = (index) => sorted[index].toFixed(0);
  return `${at(0)} / ${at(sorted.length >> 1)} / ${at(sorted.length - 1)} µs (min / median / max)`;
}

const other = (state) => (state.default === 'sinkA' ? 'sinkB' : 'sinkA');

// 120 presses in each of the four scenarios.
const pressesPerScenario = 120;

// Each scenario makes, per press, the other program's changes ([kind, sink,
// value], the sink possibly @DEFAULT_SINK@) and the key pressed after them.
const scenarios = [
  {
    name: 'another program sets the volume, then up or down',
    step: 5,
    make: (state) => ({
      changes: [['volume', '@DEFAULT_SINK@', percentAwayFrom(state.sinks[state.default].volume, 5)]],
      key: pick(['up', 'down']),
    }),
  },
  {
    name: 'another program switches the default sink, then up or down',
    step: 3,
    make(state) {
      const next = other(state);
      const changes = [];
      // Sinks far enough apart that a step on the old one delivers another level.
      if (random() < 0.5 || Math.abs(state.sinks[next].volume - state.sinks[state.default].volume) <= 3) {
        changes.push(['volume', next, percentAwayFrom(state.sinks[state.default].volume, 3)]);
      }
      changes.push(['default', next]);
      return { changes, key: pick(['up', 'down']) };
    },
  },
  {
    name: 'another program switches the default sink, then mute',
    step: 1,
    make(state) {
      const next = other(state);
      const changes = [];
      // The two sinks differ in mute, so a toggle on the old one shows.
      if (random() < 0.5 || state.sinks[next].muted === state.sinks[state.default].muted) {
        changes.push(['mute', next, !state.sinks[state.default].muted]);
      }
      if (random() < 0.5) changes.push(['volume', next, percentAwayFrom(state.sinks[state.default].volume, 1)]);
      changes.push(['default', next]);
      return { changes, key: 'mute' };
    },
  },
  {
    name: 'another program mutes or unmutes and sets the volume, then mute',
    step: 1,
    make(state) {
      const changes = [['mute', '@DEFAULT_SINK@', random() < 0.5]];
      // Unmuting by the key delivers the volume, which must be the new one.
      if (random() < 0.7) changes.push(['volume', '@DEFAULT_SINK@', percentAwayFrom(state.sinks[state.default].volume, 1)]);
      return { changes, key: 'mute' };
    },
  },
];

// The model: what the server holds after a change, and after a press.
function applyChange(state, [kind, sink, value]) {
  const target = sink === '@DEFAULT_SINK@' ? state.default : sink;
  if (kind === 'default') state.default = sink;
  else if (kind === 'volume') state.sinks[target].volume = value;
  else state.sinks[target].muted = value;
}
function applyPress(state, key, step) {
  const sink = state.sinks[state.default];
  if (key === 'mute') {
    sink.muted = !sink.muted;
    return sink.muted ? -1 : sink.volume;
  }
  sink.volume = clamp(sink.volume + (key === 'up' ? step : -step));
  return sink.volume;
}
const stepText = ([kind, sink, value]) => (kind === 'default' ? `default ${sink}` : `${kind} ${sink} ${Number(value)}`);

test.describe("presses right behind another program's change", { skip }, () => {
  let volknob;
  let client;
  let listener = null;

  test.before(async () => {
    volknob = loadModule();
    await backend.start();
    await keyboard.start();
    client = require('../harness/other-client').otherClient(keyboard.xkeysPath, { observed: true });
  });
  test.after(async () => {
    await client?.close();
    await keyboard.stop();
    await backend.stop();
  });
  test.afterEach(async () => {
    if (!listener) return;
    volknob.stopVolumeKeyListen();
    await listener.promise;
    listener = null;
  });

  async function serverState() {
    const [sinkA, sinkB, current] = [await client.read('sinkA'), await client.read('sinkB'), await client.read('@DEFAULT_SINK@')];
    return {
      default: current.name,
      sinks: { sinkA: { volume: sinkA.volume, muted: sinkA.muted }, sinkB: { volume: sinkB.volume, muted: sinkB.muted } },
    };
  }

  // The server's state matches the model; on PipeWire the listener's write
  // may reach this client's view a moment after its acknowledgement.
  async function serverHolds(expected, what) {
    let seen = null;
    const matches = async () => {
      seen = await serverState();
      return isDeepStrictEqual(seen, expected);
    };
    await eventually(() => `${what}: the server to hold ${JSON.stringify(expected)}, not ${JSON.stringify(seen)}`, matches, 2000);
  }

  // Starts the listener and presses until a level tells that the keys are
  // taken; the step is 0 meanwhile, so the volume stays. Then a press of
  // mute, which the listener takes after the presses still on their way,
  // marks their end, and the mute is given back. Presses go more than the
  // 10 ms debounce apart.
  async function startListener() {
    const levels = [];
    volknob.setVolumeStep(0);
    listener = { levels, promise: volknob.startVolumeKeyListen((level) => levels.push(level)) };
    await eventually('the keys to be registered', async () => {
      await client.run('press up 0');
      await delay(15);
      return levels.length > 0;
    });
    await client.run('press mute 0');
    await eventually('the mute press behind the presses on their way', () => levels.at(-1) === -1);
    volknob.setMute(false);
    await eventually('the default sink unmuted', async () => !(await client.read('@DEFAULT_SINK@')).muted);
    levels.length = 0;
    return levels;
  }

  for (const scenario of scenarios) {
    // The timeout is a hang guard: a scenario takes a few seconds.
    test(scenario.name, { timeout: 120000 }, async (t) => {
      await client.run('default sinkA', 'volume sinkA 50', 'mute sinkA 0', 'volume sinkB 20', 'mute sinkB 0');
      const levels = await startListener();
      volknob.setVolumeStep(scenario.step);
      const state = await serverState();
      const gapsNs = [];
      const visibleNs = [];
      // The mark of startListener was pressed before now.
      let lastPress = performance.now();
      for (let press = 0; press < pressesPerScenario; press++) {
        const { changes, key } = scenario.make(state);
        const micros = gap();
        const what = `press ${press} (seed ${seed}): ${changes.map(stepText).join('; ')}; ${key} after ${settleMicros + micros} µs`;
        for (const change of changes) applyChange(state, change);
        const expected = applyPress(state, key, scenario.step);
        // Presses more than the 10 ms debounce apart.
        await delay(Math.max(0, lastPress + 15 - performance.now()));
        const words = await client.run(...changes.map(stepText), `press ${key} ${settleMicros + micros}`);
        lastPress = performance.now();
        gapsNs.push(Number(words.at(-1)));
        visibleNs.push(
          ...words
            .slice(0, -1)
            .filter((word) => word !== '-')
            .map(Number),
        );
        await eventually(
          () => `the level of ${what}`,
          () => levels.length > press,
        );
        assert.equal(levels[press], expected, what);
        await serverHolds(state, what);
      }
      // No press delivered twice; pactl, a third client, sees the same.
      await delay(50);
      assert.equal(levels.length, pressesPerScenario);
      for (const sink of ['sinkA', 'sinkB']) {
        assert.equal(await backend.percent(sink), state.sinks[sink].volume, sink);
        assert.equal(await backend.muted(sink), state.sinks[sink].muted, sink);
      }
      assert.equal((await backend.pactl('get-default-sink')).stdout.trim(), state.default);
      t.diagnostic(
        `${pressesPerScenario} presses, change to press ${spread(gapsNs)}; changes read by a second connection ${spread(visibleNs)} after their acknowledgement; seed ${seed}`,
      );
    });
  }
});
