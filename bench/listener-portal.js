'use strict';
// Latency from an injected key press to the listener's JavaScript callback
// through the desktop portal, on KDE's chain over X (XTest presses,
// test/harness/portal.js) or with VOLKNOB_KEYBOARD=kwin on kwin_wayland in
// its Debian 13 root (fake-input presses, test/harness/kwin.js), beside a floor: a bare libdbus client
// bound to the same keys in its own portal session (bench/portal_floor.c),
// timed to each Activated signal's arrival. The listener steps by 1, up and
// down in turn, so each press also makes its device write. The two take
// turns in each of three rounds.

const { spawn } = require('node:child_process');
const readline = require('node:readline');
const { backend, loadModule } = require('../test/harness');
const onKwin = process.env.VOLKNOB_KEYBOARD === 'kwin';
const keyboard = require(onKwin ? '../test/harness/kwin' : '../test/harness/portal');
const { summarize, delay, table, floorProgram } = require('./stats');

const ROUNDS = 3;
const PRESSES = 300;
const GAP_MS = 20; // twice the 10 ms debounce, so every press counts

// Pairs each arrival with the last press sent before it, so one lost press
// does not shift every later pairing; the latencies in ns.
function pair(sent, received) {
  const samples = [];
  let next = 0;
  for (const at of received) {
    while (next + 1 < sent.length && sent[next + 1] <= at) next++;
    samples.push(Number(at - sent[next]));
  }
  return samples;
}

async function pressAll(keysSent) {
  const keys = ['up', 'down'];
  for (let i = 0; i < PRESSES; i++) {
    const [at] = await keyboard.press(keys[i % 2]);
    keysSent.push(at);
    await delay(GAP_MS);
  }
  await delay(200);
}

// One block of presses to the bare client: the median latency and the presses it missed.
async function floorBlock() {
  const child = spawn(floorProgram('portal_floor'), [], { env: process.env, stdio: ['pipe', 'pipe', 'inherit'] });
  const exited = new Promise((resolve) => child.once('exit', resolve));
  const received = [];
  let ready;
  const isReady = new Promise((resolve, reject) => {
    ready = resolve;
    child.once('exit', (code) => reject(new Error(`portal_floor ended (${code})`)));
  });
  readline.createInterface({ input: child.stdout }).on('line', (line) => (line === 'ready' ? ready() : received.push(BigInt(line))));
  const sent = [];
  try {
    await isReady;
    await pressAll(sent);
  } finally {
    child.stdin.end();
    const timer = setTimeout(() => child.kill('SIGKILL'), 5000);
    await exited;
    clearTimeout(timer);
  }
  return { medianMs: summarize(pair(sent, received)).medianMs, lost: sent.length - received.length };
}

// One block of presses to the module's listener.
async function listenerBlock(volknob) {
  volknob.setVolume(50);
  const received = [];
  const ended = volknob.startVolumeKeyListen(() => received.push(process.hrtime.bigint()));
  const sent = [];
  try {
    const deadline = Date.now() + 10_000;
    while (received.length === 0) {
      if (Date.now() > deadline) throw new Error('the listener took no press in 10 s');
      await keyboard.press('up');
      await delay(50);
    }
    await delay(50);
    received.length = 0;
    await pressAll(sent);
  } finally {
    volknob.stopVolumeKeyListen();
  }
  let timer;
  const hung = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error('the listener did not end in 10 s')), 10_000);
  });
  await Promise.race([ended, hung]).finally(() => clearTimeout(timer));
  return { medianMs: summarize(pair(sent, received)).medianMs, lost: sent.length - received.length };
}

async function main() {
  await backend.start();
  await keyboard.start();
  try {
    const volknob = loadModule();
    volknob.setVolumeStep(1);
    const row = { name: 'press -> callback; floor: bare libdbus client, press -> Activated', volknob: [], floor: [] };
    let lost = 0;
    for (let round = 0; round < ROUNDS; round++) {
      const block = await listenerBlock(volknob);
      row.volknob.push(block.medianMs);
      lost += block.lost;
      const floor = await floorBlock();
      row.floor.push(floor.medianMs);
      lost += floor.lost;
    }
    console.log(
      `listener through the desktop portal (${onKwin ? 'kwin_wayland' : 'KDE chain over X'}), ms from an injected press: the median of ${ROUNDS} ` +
        `interleaved rounds [each round's median]; ${PRESSES} presses ${GAP_MS} ms apart a round, up and down in turn`,
    );
    console.log(table([row]));
    console.log(`presses without an arrival: ${lost} of ${2 * ROUNDS * PRESSES}`);
  } finally {
    await keyboard.stop();
    await backend.stop();
  }
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
