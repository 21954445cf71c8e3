'use strict';
// Latency from an injected key press (XTest) to the listener's JavaScript
// callback, beside the floor: the same press delivered to a plain X11 grab.

const { spawn, execFileSync } = require('node:child_process');
const readline = require('node:readline');
const { backend, keyboard, loadModule } = require('../test/harness');
const { summarize, format } = require('./stats');

const PRESSES = 1000;
const GAP_MS = 20; // twice the 10 ms debounce, so every press counts

const delay = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function main() {
  await backend.start();
  await keyboard.start();
  try {
    const floor = execFileSync(keyboard.xkeysPath, ['floor', String(PRESSES), '--gap', String(GAP_MS)], {
      encoding: 'utf8',
    }).trim();

    const volknob = loadModule();
    volknob.setVolumeStep(0); // a full device operation per press, at a steady level
    const received = [];
    const listener = volknob.startVolumeKeyListen(() => received.push(process.hrtime.bigint()));

    const injector = spawn(keyboard.xkeysPath, ['serve'], { stdio: ['pipe', 'pipe', 'inherit'] });
    const sent = [];
    const lines = readline.createInterface({ input: injector.stdout });
    lines.on('line', (line) => sent.push(BigInt(line.trim())));
    const send = () => injector.stdin.write('up\n');

    // Wait until the keys are registered, then measure from a clean slate.
    while (received.length === 0) {
      send();
      await delay(50);
    }
    await delay(50);
    received.length = 0;
    sent.length = 0;

    for (let i = 0; i < PRESSES; i++) {
      send();
      await delay(GAP_MS);
    }
    await delay(200);
    injector.stdin.end();
    volknob.stopVolumeKeyListen();
    await listener;

    // Each callback belongs to the last press sent before it, so one lost
    // press does not shift every later pairing.
    const samples = [];
    let next = 0;
    for (const at of received) {
      while (next + 1 < sent.length && sent[next + 1] <= at) next++;
      samples.push(Number(at - sent[next]));
    }
    console.log(`listener latency on ${backend.name}, ${PRESSES} presses ${GAP_MS} ms apart`);
    console.log(format('injected press -> JS callback', summarize(samples)));
    console.log(`${'injected press -> plain X11 grab (floor)'.padEnd(44)} ${floor}`);
    console.log(`presses sent ${sent.length}, callbacks ${received.length}, lost ${sent.length - received.length}`);
  } finally {
    await keyboard.stop();
    await backend.stop();
  }
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
