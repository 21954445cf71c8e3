'use strict';
// volknob/apps against a private sound server (VOLKNOB_BACKEND, pulse unless
// set), with its applications played by one client that holds all their
// streams (bench/stream_player.c), in two parts.
//
// Calls: setVolume(id, n), setMute(id, m), getVolume(id) and list() with 1,
// 10 and 100 streams on the server, as one application with all of them and
// as that many applications of one stream each, beside their floor, a bare
// libpulse client on one kept connection that makes the same requests
// (bench/app_floor.c): the listing that every call starts from, and for a
// write, sent together, the write of each of the application's streams (a
// volume with the stream's channels scaled, or its mute). The two take
// turns block by block in each of nine rounds, so a change in the machine's
// load falls on both alike.
//
// Watcher: latency from an outside change of a stream's volume (a pactl
// write) to the watcher's JavaScript event, beside the floor: a bare libpulse
// subscriber to sink inputs (bench/pulse_subscriber.c) that receives the same
// change and reads the stream's state. Both run at once and stamp arrivals on
// CLOCK_MONOTONIC, the clock of process.hrtime.bigint(), so each change is
// timed for both from one start.

const { execFile, spawn } = require('node:child_process');
const readline = require('node:readline');
const { backend, modulePath } = require('../test/harness');
const { createApps, loadNative } = require('../lib/apps');
const { summarize, format, floorProgram, timeEach, table, startFloorClient, delay } = require('./stats');

const ROUNDS = 9;
const CHANGES = 1000;
const SINK = backend.sinks[1];
// The other sink, for streams beyond the 256 that PulseAudio takes on one.
const OTHER_SINK = backend.sinks[0];
const TARGET = 'bench-app-0';
// The module lists the clients and the sinks with the sink inputs, and so
// does the floor.
const FLOOR_LISTS = ['--clients', '--sinks'];

// The streams on the server while a row runs: `apps` applications of
// `streams` streams each; the first application is the one written. Fewer
// calls a block where each costs more, so that the two clients' blocks stay
// short and close in time.
const populations = [
  { label: '1 stream', apps: 1, streams: 1, calls: 400 },
  { label: '1 app x 10 streams', apps: 1, streams: 10, calls: 200 },
  { label: '10 apps x 1 stream', apps: 10, streams: 1, calls: 200 },
  { label: '1 app x 100 streams', apps: 1, streams: 100, calls: 40 },
  { label: '100 apps x 1 stream', apps: 100, streams: 1, calls: 40 },
  { label: '1 stream among 100 of another app', apps: 1, streams: 1, others: 99, calls: 40 },
  { label: '1 stream among 300 of another app', apps: 1, streams: 1, others: 99, elsewhere: 200, calls: 20 },
];

// For each operation: the floor's command, and volknob's i-th call from the
// application's state at the start of a block. Writes go one step up and
// down in turn, so none leaves the streams as they were.
const operations = [
  {
    name: 'setVolume(id, n)',
    floor: 'set',
    call: (apps, id) => {
      const level = Math.min(100, apps.getVolume(id));
      const other = level < 100 ? level + 1 : level - 1;
      return (i) => apps.setVolume(id, i % 2 === 0 ? other : level);
    },
  },
  {
    name: 'setMute(id, m)',
    floor: 'setmute',
    call: (apps, id) => {
      const muted = apps.getMute(id);
      return (i) => apps.setMute(id, i % 2 === 0 ? !muted : muted);
    },
  },
  // The same calls beside the work they need: the writes alone, and the
  // sink inputs with their clients.
  { name: 'setVolume(id, n) / the writes alone', floor: 'write', call: (apps, id) => operationCall('setVolume(id, n)', apps, id) },
  { name: 'setMute(id, m) / the writes alone', floor: 'writemute', call: (apps, id) => operationCall('setMute(id, m)', apps, id) },
  { name: 'list() / sink inputs and clients', floor: 'inputs', call: (apps) => () => apps.list() },
  // A read of one entry makes the listing that list() makes.
  { name: 'getVolume(id)', floor: 'list', call: (apps, id) => () => apps.getVolume(id) },
  { name: 'list()', floor: 'list', call: (apps) => () => apps.list() },
];

// The i-th call of the operation named `name`.
function operationCall(name, apps, id) {
  return operations.find((operation) => operation.name === name).call(apps, id);
}

// Starts the applications' streams on SINK, and the other application's
// `elsewhere` streams on OTHER_SINK; resolves once all play, with a stop for
// them all and the sink input index of each stream on SINK, in order.
async function play(population) {
  const args = [SINK];
  for (let app = 0; app < population.apps; app++) args.push(`bench-app-${app}`, String(population.streams));
  if (population.others) args.push('bench-other', String(population.others));
  const players = [await startPlayer(args)];
  const stop = () => Promise.all(players.map((player) => player.stop()));
  // PipeWire's pulse server times out a client's 200th stream: at most 100 each.
  try {
    for (let left = population.elsewhere ?? 0; left > 0; left -= 100) {
      players.push(await startPlayer([OTHER_SINK, 'bench-other', String(Math.min(left, 100))]));
    }
  } catch (error) {
    await stop();
    throw error;
  }
  return { indexes: players[0].indexes, stop };
}

// One stream_player with `args`; resolves once all its streams play.
async function startPlayer(args) {
  const child = spawn(floorProgram('stream_player'), args, { env: backend.env, stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = readline.createInterface({ input: child.stdout })[Symbol.asyncIterator]();
  const first = await Promise.race([
    lines.next(),
    new Promise((_, reject) => child.once('exit', (code) => reject(new Error(`stream_player ended (${code})`)))),
  ]);
  const [word, ...indexes] = String(first.value).split(' ');
  if (word !== 'ready') throw new Error(`stream_player: ${first.value}`);
  return {
    indexes: indexes.map(Number),
    // Closing its stdin ends it, and its streams with it.
    stop: () =>
      new Promise((resolve) => {
        if (child.exitCode !== null) return resolve();
        child.once('exit', resolve);
        child.stdin.end();
      }),
  };
}

// The target application's entry, once the module lists it with every stream.
async function entryOf(apps, population) {
  const deadline = Date.now() + 5000;
  for (;;) {
    const listed = apps.list().filter((app) => app.device === SINK && app.name.startsWith('bench-app-'));
    const entry = listed.find((app) => app.name === TARGET);
    if (entry && listed.length === population.apps) return entry;
    if (Date.now() > deadline) throw new Error(`${TARGET} on ${SINK} is not listed: ${JSON.stringify(apps.list())}`);
    await delay(10);
  }
}

async function calls(apps) {
  const rows = [];
  const unplayed = [];
  for (const population of populations) {
    let player;
    try {
      player = await play(population);
    } catch (error) {
      // A server that cannot play so many streams leaves out that row, not the rest.
      unplayed.push(`${population.label} (${error.message})`);
      continue;
    }
    const floor = startFloorClient('app_floor', [SINK, TARGET, ...FLOOR_LISTS], backend.env);
    try {
      await floor.ready;
      const { id } = await entryOf(apps, population);
      const block = operations.map((operation) => ({
        operation,
        name: `${operation.name}, ${population.label}`,
        volknob: [],
        floor: [],
        pactl: null,
      }));
      for (let round = 0; round < ROUNDS; round++) {
        for (const row of block) {
          row.volknob.push(timeEach(population.calls, row.operation.call(apps, id)).medianMs);
          row.floor.push(summarize(await floor.request(`${row.operation.floor} ${population.calls}`)).medianMs);
        }
      }
      rows.push(...block);
    } finally {
      await floor.end();
      await player.stop();
    }
  }
  console.log(`apps calls on ${backend.name}, ms per call: the median of ${ROUNDS} interleaved rounds [each round's median]`);
  console.log(
    `calls back to back on ${SINK}, the first application written; floor: a bare libpulse client on one kept connection ` +
      'asking for the sink inputs, clients and sinks together, then writing each stream (bench/app_floor.c); ' +
      'rows named "/ the writes alone" or "/ sink inputs and clients" have only that work as their floor',
  );
  console.log(table(rows));
  if (unplayed.length > 0) console.log(`not played on ${backend.name}, so not timed: ${unplayed.join('; ')}`);
}

// Resolves once the subscriber is subscribed, with the arrivals it reports
// by the stream's raw volume.
async function subscribe() {
  const child = spawn(floorProgram('pulse_subscriber'), ['sink-input'], { env: backend.env, stdio: ['ignore', 'pipe', 'inherit'] });
  const arrivals = new Map(); // raw volume -> arrival (ns)
  await new Promise((resolve, reject) => {
    child.once('exit', (code) => reject(new Error(`pulse_subscriber ended (${code})`)));
    readline.createInterface({ input: child.stdout }).on('line', (line) => {
      if (line === 'ready') return resolve();
      const [at, volume] = line.split(' ');
      arrivals.set(Number(volume), BigInt(at));
    });
  });
  return { arrivals, stop: () => child.kill() };
}

async function events(apps) {
  const player = await play({ apps: 1, streams: 1 });
  const [index] = player.indexes;
  const floor = await subscribe();
  const moduleArrivals = new Map(); // percent -> arrival (ns)
  let id = null;
  const watcher = apps.watch((change) => {
    if (change.type === 'changed' && change.app.id === id) moduleArrivals.set(change.app.volume, process.hrtime.bigint());
  });
  try {
    id = (await entryOf(apps, { apps: 1 })).id;
    await delay(200);
    // Alternate between two whole percents, so every write is a change; pactl
    // stores floor(p * 655.36) of a percent p.
    const write = (percent) => execFile('pactl', ['set-sink-input-volume', String(index), `${percent}%`], { env: backend.env }, () => {});
    const levels = [20, 21];
    const rawOf = (percent) => Math.floor(percent * 655.36);
    const toEvent = [];
    const floorToEvent = [];
    const gap = [];
    let lost = 0;
    for (let i = 0; i < CHANGES; i++) {
      const percent = levels[i % 2];
      floor.arrivals.delete(rawOf(percent));
      moduleArrivals.delete(percent);
      const start = process.hrtime.bigint();
      // Asynchronously: the event loop must be free to take the event as it comes.
      write(percent);
      const both = () => floor.arrivals.has(rawOf(percent)) && moduleArrivals.has(percent);
      const deadline = Date.now() + 2000;
      while (!both() && Date.now() < deadline) await delay(1);
      if (!both()) {
        lost++;
        continue;
      }
      toEvent.push(Number(moduleArrivals.get(percent) - start));
      floorToEvent.push(Number(floor.arrivals.get(rawOf(percent)) - start));
      gap.push(Number(moduleArrivals.get(percent) - floor.arrivals.get(rawOf(percent))));
    }
    const last = apps.getVolume(id);
    console.log(`application changes against ${backend.name}, ${CHANGES} pactl writes of one stream's volume`);
    console.log(format('pactl start -> watcher event (volknob)', summarize(toEvent)));
    console.log(format('pactl start -> bare subscriber (floor)', summarize(floorToEvent)));
    console.log(format('volknob event after the floor', summarize(gap)));
    console.log(`changes without both arrivals: ${lost}; final state ${last} % (wrote ${levels[(CHANGES - 1) % 2]} %)`);
  } finally {
    watcher.close();
    floor.stop();
    await player.stop();
  }
}

async function main() {
  await backend.start();
  try {
    const apps = createApps(loadNative(modulePath));
    apps.list(); // the first call opens this thread's connection, and fails at once without a server
    await calls(apps);
    await events(apps);
  } finally {
    await backend.stop();
  }
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
