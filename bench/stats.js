'use strict';
// Timing helpers shared by the benchmarks.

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

const format = (name, s) =>
  `${name.padEnd(44)} n=${String(s.n).padStart(5)}  median ${s.medianMs.toFixed(4)} ms  p99 ${s.p99Ms.toFixed(4)} ms`;

module.exports = { summarize, timeEach, format };
