'use strict';
// What the benchmarks share: timing, the table they print, and the floor
// programs that the build makes in build/bench/.

const { execFile, spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const readline = require('node:readline');

function summarize(samplesNs) {
  const sorted = [...samplesNs].sort((a, b) => a - b);
  const at = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
  return { n: sorted.length, medianMs: at(0.5) / 1e6, p99Ms: at(0.99) / 1e6 };
}

function timeEach(count, fn) {
  const samples = [];
  for (let i = 0; i < count; i++) {
    const start = process.hrtime.bigint();
    fn(i);
    samples.push(Number(process.hrtime.bigint() - start));
  }
  return summarize(samples);
}

const delay = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Each call after `gapMs` of idle, as an application makes them.
async function timeSpaced(count, gapMs, fn) {
  const samples = [];
  for (let i = 0; i < count; i++) {
    await delay(gapMs);
    const start = process.hrtime.bigint();
    fn(i);
    samples.push(Number(process.hrtime.bigint() - start));
  }
  return summarize(samples);
}

const format = (name, s) =>
  `${name.padEnd(44)} n=${String(s.n).padStart(5)}  median ${s.medianMs.toFixed(4)} ms  p99 ${s.p99Ms.toFixed(4)} ms`;

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const ms = (value) => value.toPrecision(3);

// One table row per operation: the median of the rounds' medians of each
// client, with every round's median in brackets, and volknob / floor taken
// round by round, as a median with its range. A closing note names the rows
// whose rounds disagree too much to judge by.
function table(rows) {
  const cell = (rounds) => (rounds ? `${ms(median(rounds))} [${rounds.map(ms).join(' ')}]` : '-');
  const lines = [['operation', 'volknob', 'floor', 'ratio [range]', 'pactl']];
  const noisy = [];
  for (const row of rows) {
    const ratio = ratioSpread(row.volknob, row.floor);
    if (ratio.noisy) noisy.push(row.name);
    lines.push([row.name, cell(row.volknob), cell(row.floor), ratio.text, cell(row.pactl)]);
  }
  const widths = lines[0].map((_, column) => Math.max(...lines.map((line) => line[column].length)));
  const text = lines.map((line) =>
    line
      .map((value, column) => value.padEnd(widths[column]))
      .join(' | ')
      .trimEnd(),
  );
  if (noisy.length > 0) {
    text.push(`too noisy to judge (the rounds' ratios spread wider than half their median): ${noisy.join('; ')}; run again`);
  }
  return text.join('\n');
}

// Ratios taken round by round, from rounds that interleave the clients so
// that a change in the machine's load falls on all of them alike: the
// median with the range, and whether the rounds disagree too much for the
// median to judge by (the range wider than half the median).
function ratioSpread(volknobRounds, floorRounds) {
  const ratios = volknobRounds.map((value, i) => value / floorRounds[i]).sort((a, b) => a - b);
  const mid = median(ratios);
  const low = ratios[0];
  const high = ratios[ratios.length - 1];
  const noisy = high - low > mid / 2;
  return {
    median: mid,
    low,
    high,
    noisy,
    text: `${mid.toFixed(2)} [${low.toFixed(2)}-${high.toFixed(2)}]${noisy ? ' too noisy to judge' : ''}`,
  };
}

// A program of build/bench/, which `node scripts/build.js --tests` makes.
function floorProgram(name) {
  const file = path.resolve(__dirname, '..', 'build', 'bench', name);
  if (!fs.existsSync(file)) throw new Error(`${file} is missing: run \`node scripts/build.js --tests\` first`);
  return file;
}

// Runs a program of build/bench/ to its end in the given environment: its output.
function runFloor(name, args, env) {
  const program = floorProgram(name);
  return new Promise((resolve, reject) => {
    // A hang guard only: the programs take a few minutes at most.
    execFile(program, args, { env, timeout: 600000 }, (error, stdout, stderr) => {
      if (error) reject(new Error(`${error.message}\n${stderr}`));
      else resolve(stdout);
    });
  });
}

// A floor client of build/bench/ that takes one command a line and answers
// each with one line: `ok` and the per-operation times, in ns.
function startFloorClient(name, args, env) {
  const child = spawn(floorProgram(name), args, { env, stdio: ['pipe', 'pipe', 'inherit'] });
  const waiting = [];
  const lines = readline.createInterface({ input: child.stdout });
  lines.on('line', (line) => waiting.shift()?.resolve(line));
  child.once('exit', (code, signal) => {
    for (const next of waiting.splice(0)) next.reject(new Error(`${name} ended (${signal || code})`));
  });
  // Resolves with the next line; a hang guard, far beyond any block's time.
  const next = () =>
    new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`${name} did not answer in 120 s`)), 120_000);
      waiting.push({
        resolve: (line) => {
          clearTimeout(timer);
          resolve(line);
        },
        reject: (error) => {
          clearTimeout(timer);
          reject(error);
        },
      });
    });
  const ready = next().then((line) => {
    if (line !== 'ready') throw new Error(`${name}: ${line}`);
  });
  return {
    ready,
    // The per-operation times, in ns, of one command.
    async request(command) {
      const answer = next();
      child.stdin.write(`${command}\n`);
      const line = await answer;
      if (!line.startsWith('ok')) throw new Error(`${name} ${command}: ${line}`);
      return line.split(' ').slice(1).map(Number);
    },
    end() {
      child.stdin.end();
      return new Promise((resolve) => (child.exitCode !== null ? resolve() : child.once('exit', resolve)));
    },
  };
}

module.exports = { median, ratioSpread, summarize, timeEach, timeSpaced, delay, format, table, floorProgram, runFloor, startFloorClient };
