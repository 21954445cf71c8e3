'use strict';
// volknob/devices against a private sound server (VOLKNOB_BACKEND, pulse
// unless set), in two parts.
//
// By id: getVolume(id), setVolume(id, n), getMute(id) and setMute(id, m) on
// a sink and on the source, each beside its floor, a bare libpulse client
// that makes the same device operation on one kept connection
// (bench/device_floor.c): one request, or for a volume write on a server
// that does not scale a mono volume (PipeWire) the read and the write that
// keeping the balance takes. The two take turns block by block in each of
// five rounds, so a change in the machine's load falls on both alike.
//
// Watcher: latency from an outside change of a device (a pactl write) to the
// watcher's JavaScript event, beside the floor: a bare libpulse subscriber
// (bench/pulse_subscriber.c) that receives the same change and reads the same
// state. Both run at once and stamp arrivals on CLOCK_MONOTONIC, the clock of
// process.hrtime.bigint(), so each change is timed for both from one start.

const { spawn, execFile } = require('node:child_process');
const readline = require('node:readline');
const { backend, loadDevices } = require('../test/harness');
const { summarize, format, floorProgram, timeEach, table, startFloorClient } = require('./stats');

const CHANGES = 1000;
const ROUNDS = 5;
const CALLS = 2000;
const delay = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// For each operation: the floor's command, and volknob's i-th call from the
// device's state at the start of a block. Writes go one step up and down in
// turn, so none leaves the device as it was.
const operations = [
  { name: 'getVolume(id)', floor: 'get', call: (d, id) => () => d.getVolume(id) },
  {
    name: 'setVolume(id, n)',
    floor: 'set',
    call: (d, id) => {
      const level = Math.min(100, d.getVolume(id));
      const other = level < 100 ? level + 1 : level - 1;
      return (i) => d.setVolume(id, i % 2 === 0 ? other : level);
    },
  },
  { name: 'getMute(id)', floor: 'getmute', call: (d, id) => () => d.getMute(id) },
  {
    name: 'setMute(id, m)',
    floor: 'setmute',
    call: (d, id) => {
      const muted = d.getMute(id);
      return (i) => d.setMute(id, i % 2 === 0 ? !muted : muted);
    },
  },
];

async function byId(devices) {
  const targets = [
    { id: backend.sinks[1], kind: 'sink' },
    { id: backend.sources[0], kind: 'source' },
  ];
  const rows = [];
  for (const target of targets) {
    target.floor = startFloorClient('device_floor', [target.id, target.kind], backend.env);
    await target.floor.ready;
    for (const operation of operations) rows.push({ target, operation, name: `${operation.name} ${target.kind}`, volknob: [], floor: [] });
  }
  try {
    // The first calls learn each id's kind, as an application's first call does.
    for (const target of targets) devices.getVolume(target.id);
    for (let round = 0; round < ROUNDS; round++) {
      for (const row of rows) {
        row.volknob.push(timeEach(CALLS, row.operation.call(devices, row.target.id)).medianMs);
        row.floor.push(summarize(await row.target.floor.request(`${row.operation.floor} ${CALLS}`)).medianMs);
      }
    }
  } finally {
    for (const target of targets) await target.floor.end();
  }
  console.log(`by-id calls on ${backend.name}, ms per call: the median of ${ROUNDS} interleaved rounds [each round's median]`);
  console.log(`${CALLS} calls back to back; floor: a bare libpulse client on one kept connection (bench/device_floor.c)`);
  console.log(table(rows.map((row) => ({ ...row, pactl: null }))));
}

async function main() {
  const floorPath = floorProgram('pulse_subscriber');
  await backend.start();
  try {
    const devices = loadDevices();
    await byId(devices);
    const floor = spawn(floorPath, [], { env: backend.env, stdio: ['ignore', 'pipe', 'inherit'] });
    const floorArrivals = new Map(); // sink volume -> arrival (ns)
    const floorReady = new Promise((resolve) => {
      readline.createInterface({ input: floor.stdout }).on('line', (line) => {
        if (line === 'ready') return resolve();
        const [at, volume] = line.split(' ');
        floorArrivals.set(Number(volume), BigInt(at));
      });
    });
    const moduleArrivals = new Map();
    const watcher = devices.watch((change) => {
      if (change.type === 'changed' && change.device.id === 'sinkB') moduleArrivals.set(change.device.volume, process.hrtime.bigint());
    });
    await floorReady;
    await delay(200);

    const toEvent = [];
    const floorToEvent = [];
    const gap = [];
    let lost = 0;
    for (let i = 0; i < CHANGES; i++) {
      // Alternate between two whole percents, so every write is a change.
      const percent = 20 + (i % 2);
      const raw = Math.floor(percent * 655.36);
      floorArrivals.delete(raw);
      moduleArrivals.delete(percent);
      const start = process.hrtime.bigint();
      // Asynchronously: the event loop must be free to take the event as it comes.
      execFile('pactl', ['set-sink-volume', 'sinkB', `${percent}%`], { env: backend.env }, () => {});
      const deadline = Date.now() + 2000;
      while ((!floorArrivals.has(raw) || !moduleArrivals.has(percent)) && Date.now() < deadline) await delay(1);
      if (!floorArrivals.has(raw) || !moduleArrivals.has(percent)) {
        lost++;
        continue;
      }
      toEvent.push(Number(moduleArrivals.get(percent) - start));
      floorToEvent.push(Number(floorArrivals.get(raw) - start));
      gap.push(Number(moduleArrivals.get(percent) - floorArrivals.get(raw)));
    }
    watcher.close();
    floor.kill();
    const last = devices.getVolume('sinkB');
    console.log(`device changes against ${backend.name}, ${CHANGES} pactl writes`);
    console.log(format('pactl start -> watcher event (volknob)', summarize(toEvent)));
    console.log(format('pactl start -> bare subscriber (floor)', summarize(floorToEvent)));
    console.log(format('volknob event after the floor', summarize(gap)));
    console.log(`changes without both arrivals: ${lost}; final state ${last} % (wrote ${20 + ((CHANGES - 1) % 2)} %)`);
  } finally {
    await backend.stop();
  }
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
