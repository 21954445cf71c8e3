'use strict';
// The first getVolume() of a process: what it costs, what loading libpulse
// takes of it, and what having libpulse loaded ahead of time would cost a
// process that never calls (its resident memory). Then the first key press
// after a listener's start, which finds the listener's connection made.
// Each sample is a fresh node process; the variants are interleaved.

const { execFileSync, spawn } = require('node:child_process');
const readline = require('node:readline');
const { backend, keyboard, modulePath } = require('../test/harness');

const RUNS = 15;

// Runs in the child: the time of require(), of the first three calls, and
// the resident set before and after. LD_PRELOAD=libpulse stands for a
// library loaded ahead of time.
const child = `
const t = () => Number(process.hrtime.bigint()) / 1e6;
const rss = () => process.memoryUsage().rss / 1048576;
const rssBefore = rss();
let at = t();
const volknob = require(${JSON.stringify(modulePath)});
const required = t() - at;
const calls = [];
for (let i = 0; i < 3; i++) { at = t(); volknob.getVolume(); calls.push(t() - at); }
console.log(JSON.stringify({ required, calls, rssBefore, rssAfter: rss() }));
`;

function sample(preload) {
  const env = { ...backend.env };
  if (preload) env.LD_PRELOAD = 'libpulse.so.0';
  return JSON.parse(execFileSync(process.execPath, ['-e', child], { env, encoding: 'utf8' }));
}

function idleRss(preload) {
  const env = { ...process.env };
  if (preload) env.LD_PRELOAD = 'libpulse.so.0';
  const script = `require(${JSON.stringify(modulePath)}); console.log(process.memoryUsage().rss / 1048576)`;
  return Number(execFileSync(process.execPath, ['-e', script], { env, encoding: 'utf8' }));
}

// Runs in the child: starts a listener, says when it has had time to take
// the keys, and prints the time its first level arrives.
const pressChild = `
const volknob = require(${JSON.stringify(modulePath)});
volknob.setVolumeStep(1);
const done = volknob.startVolumeKeyListen(() => {
  console.log(String(process.hrtime.bigint()));
  volknob.stopVolumeKeyListen();
});
setTimeout(() => console.log('ready'), 300);
done.then(() => process.exit(0));
`;

// Nanoseconds from the injected press to the child's first callback.
async function firstPress(key) {
  const child = spawn(process.execPath, ['-e', pressChild], { env: process.env, stdio: ['ignore', 'pipe', 'inherit'] });
  const lines = readline.createInterface({ input: child.stdout })[Symbol.asyncIterator]();
  if ((await lines.next()).value !== 'ready') throw new Error('the listener child did not start');
  const [sent] = await keyboard.press(key);
  const received = BigInt((await lines.next()).value);
  await new Promise((resolve) => child.once('exit', resolve));
  return Number(received - sent) / 1e6;
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

async function main() {
  await backend.start();
  try {
    const runs = { cold: [], preloaded: [] };
    const idle = { cold: [], preloaded: [] };
    for (let i = 0; i < RUNS; i++) {
      runs.cold.push(sample(false));
      runs.preloaded.push(sample(true));
      idle.cold.push(idleRss(false));
      idle.preloaded.push(idleRss(true));
    }
    console.log(`first calls against ${backend.name}, ${RUNS} fresh processes each, medians`);
    console.log('variant                         require   1st call  2nd call  3rd call   idle RSS');
    for (const name of ['cold', 'preloaded']) {
      const r = runs[name];
      const cells = [
        median(r.map((s) => s.required)),
        ...[0, 1, 2].map((k) => median(r.map((s) => s.calls[k]))),
      ].map((ms) => `${ms.toFixed(3)} ms`.padStart(9));
      const label = name === 'cold' ? 'as shipped' : 'libpulse loaded ahead';
      console.log(`${label.padEnd(30)} ${cells.join(' ')} ${`${median(idle[name]).toFixed(1)} MiB`.padStart(10)}`);
    }
    await keyboard.start();
    const presses = [];
    for (let i = 0; i < RUNS; i++) presses.push(await firstPress(i % 2 === 0 ? 'up' : 'down'));
    console.log(`${'first press -> callback, 300 ms after start'.padEnd(44)} median ${median(presses).toFixed(3)} ms`);
  } finally {
    await keyboard.stop();
    await backend.stop();
  }
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
