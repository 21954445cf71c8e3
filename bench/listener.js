'use strict';
// Latency from an injected key press (XTest) to the listener's JavaScript
// callback, beside two floors: the same press delivered to a plain X11 grab
// (`xkeys floor`), and to a bare client that makes the one device write a
// press needs on a kept libpulse connection (bench/key_write_floor.c), timed
// to the write's acknowledgement. The listener steps by 1, up and down in
// turn, so every press writes. The three take turns in each of three rounds.

const { execFile } = require('node:child_process');
const { promisify } = require('node:util');
const { backend, keyboard, loadModule } = require('../test/harness');
const { summarize, delay, table, floorProgram } = require('./stats');

const ROUNDS = 3;
const PRESSES = 400;
const GAP_MS = 20; // twice the 10 ms debounce, so every press counts

const run = promisify(execFile);

// Resolves with the median of a floor program's "median X ms" line.
async function floorMedian(program, ...mode) {
  const { stdout } = await run(program, [...mode, String(PRESSES), '--gap', String(GAP_MS)], { timeout: 120_000 });
  const match = /median ([\d.]+) ms/.exec(stdout);
  if (!match) throw new Error(`${program}: ${stdout}`);
  return Number(match[1]);
}

// One block of presses to the module's listener; resolves with the median
// latency, the presses that brought no callback and the callbacks that
// reported the level of the one before.
async function listenerBlock(volknob) {
  volknob.setVolume(50); // away from both ends, so every step changes the level
  const received = [];
  const levels = [];
  const ended = volknob.startVolumeKeyListen((level) => {
    received.push(process.hrtime.bigint());
    levels.push(level);
  });
  const keys = ['up', 'down'];
  let pressed = 0;
  const press = () => keyboard.press(keys[pressed++ % 2]).then(([at]) => at);
  const sent = [];
  try {
    // Wait until the keys are taken, then measure from a clean slate.
    const deadline = Date.now() + 10_000;
    while (received.length === 0) {
      if (Date.now() > deadline) throw new Error('the listener took no press in 10 s');
      await press();
      await delay(50);
    }
    await delay(50);
    received.length = 0;
    levels.length = 0;
    for (let i = 0; i < PRESSES; i++) {
      sent.push(await press());
      await delay(GAP_MS);
    }
    await delay(200);
  } finally {
    volknob.stopVolumeKeyListen();
  }
  let timer;
  const hung = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error('the listener did not end in 10 s')), 10_000);
  });
  await Promise.race([ended, hung]).finally(() => clearTimeout(timer));

  // Each callback belongs to the last press sent before it, so one lost
  // press does not shift every later pairing.
  const samples = [];
  let next = 0;
  for (const at of received) {
    while (next + 1 < sent.length && sent[next + 1] <= at) next++;
    samples.push(Number(at - sent[next]));
  }
  const unchanged = levels.filter((level, i) => i > 0 && level === levels[i - 1]).length;
  return { medianMs: summarize(samples).medianMs, lost: sent.length - received.length, unchanged };
}

async function main() {
  if (backend.caps.keys !== 'x11') throw new Error(`the listener bench presses X11 keys; ${backend.name} has none`);
  const writeFloor = floorProgram('key_write_floor');
  await backend.start();
  await keyboard.start();
  try {
    const volknob = loadModule();
    volknob.setVolumeStep(1);
    const grab = { name: 'press -> callback; floor: plain X grab', volknob: [], floor: [] };
    const write = { name: 'press -> callback; floor: grab + one write', volknob: [], floor: [] };
    let lost = 0;
    let unchanged = 0;
    for (let round = 0; round < ROUNDS; round++) {
      const block = await listenerBlock(volknob);
      grab.volknob.push(block.medianMs);
      write.volknob.push(block.medianMs);
      lost += block.lost;
      unchanged += block.unchanged;
      grab.floor.push(await floorMedian(keyboard.xkeysPath, 'floor'));
      write.floor.push(await floorMedian(writeFloor));
    }
    console.log(
      `listener on ${backend.name}, ms from an injected press: the median of ${ROUNDS} interleaved rounds ` +
        `[each round's median]; ${PRESSES} presses ${GAP_MS} ms apart a round, up and down in turn, step 1`,
    );
    console.log(table([grab, write]));
    console.log(`presses without a callback: ${lost} of ${ROUNDS * PRESSES}; callbacks without a change of level: ${unchanged}`);
  } finally {
    await keyboard.stop();
    await backend.stop();
  }
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
