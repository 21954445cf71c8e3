'use strict';
// getVolume, setVolume, getMute and setMute per call against a private sound
// server (VOLKNOB_BACKEND, pulse unless set), each beside its floor, a bare
// libpulse client that makes the same device operation on one kept connection
// (bench/pulse_floor.c), and beside the pactl process a script would spawn.
// Each operation runs back to back and spaced 20 ms apart; the three clients
// take turns block by block in each of three rounds, so a change in the
// machine's load falls on all of them alike. Writes go one step up and down
// in turn, so none leaves the device as it was.

const { execFileSync } = require('node:child_process');
const { backend, loadModule } = require('../test/harness');
const { summarize, timeEach, timeSpaced, table, startFloorClient } = require('./stats');

const ROUNDS = 3;
const SINK = '@DEFAULT_SINK@';
const modes = [
  { label: '', gapMs: 0, calls: 2000, pactlCalls: 100 },
  { label: ', 20 ms apart', gapMs: 20, calls: 100, pactlCalls: 30 },
];

// The level a write goes to on its i-th call: one step away from where the
// block started, then back.
const stepping = (level) => {
  const other = level < 100 ? level + 1 : level - 1;
  return (i) => (i % 2 === 0 ? other : level);
};
const toggling = (muted) => (i) => (i % 2 === 0 ? !muted : muted);

// For each operation, from the state at the start of a block: volknob's call
// and pactl's arguments for the i-th call, and the floor's command.
const operations = [
  {
    name: 'getVolume()',
    floor: 'get',
    volknob: (v) => () => v.getVolume(),
    pactl: () => () => ['get-sink-volume', SINK],
  },
  {
    name: 'setVolume(n)',
    floor: 'set',
    volknob: (v) => {
      const level = stepping(v.getVolume());
      return (i) => v.setVolume(level(i));
    },
    pactl: (v) => {
      const level = stepping(v.getVolume());
      return (i) => ['set-sink-volume', SINK, `${level(i)}%`];
    },
  },
  {
    name: 'getMute()',
    floor: 'getmute',
    volknob: (v) => () => v.getMute(),
    pactl: () => () => ['get-sink-mute', SINK],
  },
  {
    name: 'setMute(m)',
    floor: 'setmute',
    volknob: (v) => {
      const muted = toggling(v.getMute());
      return (i) => v.setMute(muted(i));
    },
    pactl: (v) => {
      const muted = toggling(v.getMute());
      return (i) => ['set-sink-mute', SINK, muted(i) ? '1' : '0'];
    },
  },
];

async function main() {
  await backend.start();
  const floor = startFloorClient('pulse_floor', [], backend.env);
  try {
    await floor.ready;
    const volknob = loadModule();
    volknob.getVolume(); // the first call opens this thread's connection

    const rows = [];
    for (const operation of operations) {
      for (const mode of modes) rows.push({ operation, mode, name: operation.name + mode.label, volknob: [], floor: [], pactl: [] });
    }
    for (let round = 0; round < ROUNDS; round++) {
      for (const row of rows) {
        const { operation, mode } = row;
        const call = operation.volknob(volknob);
        row.volknob.push((mode.gapMs ? await timeSpaced(mode.calls, mode.gapMs, call) : timeEach(mode.calls, call)).medianMs);

        await floor.request(`gap ${mode.gapMs}`);
        row.floor.push(summarize(await floor.request(`${operation.floor} ${mode.calls}`)).medianMs);

        const args = operation.pactl(volknob);
        const pactl = (i) => execFileSync('pactl', args(i), { env: backend.env, stdio: ['ignore', 'pipe', 'ignore'] });
        row.pactl.push((mode.gapMs ? await timeSpaced(mode.pactlCalls, mode.gapMs, pactl) : timeEach(mode.pactlCalls, pactl)).medianMs);
      }
    }

    const [backToBack, spaced] = modes;
    console.log(`volume on ${backend.name}, ms per call: the median of ${ROUNDS} interleaved rounds [each round's median]`);
    console.log(
      `${backToBack.calls} calls back to back (pactl ${backToBack.pactlCalls}), ${spaced.calls} calls ${spaced.gapMs} ms apart ` +
        `(pactl ${spaced.pactlCalls}); floor: a bare libpulse client on one kept connection`,
    );
    console.log(table(rows));
  } finally {
    await floor.end();
    await backend.stop();
  }
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
