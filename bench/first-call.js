'use strict';
// The first getVolume() of a process, beside its floor: a C program that
// loads libpulse at run time, as the module must, connects and reads the
// default sink once (bench/first_call_floor.c). Measured as require() and
// the first call together, and as the first call alone in a process that
// required the module 50 ms earlier, where the library has been loaded in
// the background. Then the resident set of a process that requires the
// module and never calls, and the first key press after a listener's start.
// Each sample is a fresh process; the variants are interleaved, round by
// round.

const { execFileSync, spawn } = require('node:child_process');
const readline = require('node:readline');
const { backend, keyboard, modulePath } = require('../test/harness');
const { median, ratioSpread, floorProgram } = require('./stats');

const ROUNDS = 7;
const PER_ROUND = 5;

// Runs in the child: the time of require() and of the first call, after
// waiting `idleMs` in between as an application busy with its own start.
const child = (idleMs) => `
const t = () => Number(process.hrtime.bigint()) / 1e6;
let at = t();
const volknob = require(${JSON.stringify(modulePath)});
const required = t() - at;
const call = () => { at = t(); volknob.getVolume(); return t() - at; };
const report = () => { const first = call(); console.log(JSON.stringify({ required, first, second: call() })); };
${idleMs > 0 ? `setTimeout(report, ${idleMs});` : 'report();'}
`;

function sample(idleMs) {
  return JSON.parse(execFileSync(process.execPath, ['-e', child(idleMs)], { env: backend.env, encoding: 'utf8' }));
}

function floorSample() {
  const out = execFileSync(floorProgram('first_call_floor'), [], { env: backend.env, encoding: 'utf8' }).trim();
  if (!/^\d+$/.test(out)) throw new Error(`first_call_floor: ${out}`);
  return Number(out) / 1e6;
}

function idleRss() {
  const script = `require(${JSON.stringify(modulePath)}); setTimeout(() => console.log(process.memoryUsage().rss / 1048576), 50)`;
  return Number(execFileSync(process.execPath, ['-e', script], { env: process.env, encoding: 'utf8' }));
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

const range = (rounds) => `${median(rounds).toFixed(3)} ms [${Math.min(...rounds).toFixed(3)}-${Math.max(...rounds).toFixed(3)}]`;

async function main() {
  await backend.start();
  try {
    const rounds = { floor: [], together: [], required: [], later: [], second: [] };
    for (let round = 0; round < ROUNDS; round++) {
      const here = { floor: [], together: [], required: [], later: [], second: [] };
      for (let i = 0; i < PER_ROUND; i++) {
        here.floor.push(floorSample());
        const cold = sample(0);
        here.together.push(cold.required + cold.first);
        here.required.push(cold.required);
        const waited = sample(50);
        here.later.push(waited.first);
        here.second.push(waited.second);
      }
      for (const name of Object.keys(rounds)) rounds[name].push(median(here[name]));
    }
    console.log(
      `first calls against ${backend.name}: ${ROUNDS} rounds of ${PER_ROUND} fresh processes each, medians of the rounds' medians [range]`,
    );
    console.log(`floor: dlopen libpulse, connect, read      ${range(rounds.floor)}`);
    console.log(
      `require() + first getVolume()              ${range(rounds.together)}   ratio ${ratioSpread(rounds.together, rounds.floor).text}`,
    );
    console.log(`  of which require()                       ${range(rounds.required)}`);
    console.log(
      `first getVolume() 50 ms after require()    ${range(rounds.later)}   ratio ${ratioSpread(rounds.later, rounds.floor).text}`,
    );
    console.log(`  then the second call                     ${range(rounds.second)}`);
    const rss = [];
    for (let i = 0; i < 9; i++) rss.push(idleRss());
    console.log(`resident set of a process that requires the module and never calls: ${median(rss).toFixed(1)} MiB`);
    await keyboard.start();
    const presses = [];
    for (let i = 0; i < 15; i++) presses.push(await firstPress(i % 2 === 0 ? 'up' : 'down'));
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
