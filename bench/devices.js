'use strict';
// Latency from an outside change of a device (a pactl write) to the
// watcher's JavaScript event, beside the floor: a bare libpulse subscriber
// (bench/pulse_subscriber.c) that receives the same change and reads the same
// state. Both run at once and stamp arrivals on CLOCK_MONOTONIC, the clock of
// process.hrtime.bigint(), so each change is timed for both from one start.

const { spawn, execFile } = require('node:child_process');
const readline = require('node:readline');
const { backend, loadDevices } = require('../test/harness');
const { summarize, format, floorProgram } = require('./stats');

const CHANGES = 1000;
const delay = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function main() {
  const floorPath = floorProgram('pulse_subscriber');
  await backend.start();
  try {
    const devices = loadDevices();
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
