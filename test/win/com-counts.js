#!/usr/bin/env node
'use strict';
// Prints the table of COM calls per operation (getVolume, setVolume,
// getMute, setMute and the volume-key presses) as the module makes them
// against the Core Audio double, in node.exe under Wine.
//   node test/win/com-counts.js
// On Linux it builds the rig and runs itself in node.exe through
// test/win/run.js --report, which prints its own progress on stderr here;
// the table alone goes to stdout.

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

// Rows in the order the module makes the calls: the open, the operation,
// the release.
const order = [
  'CoInitialize',
  'CoCreateInstance',
  'enumerator.GetDefaultAudioEndpoint',
  'device.Activate',
  'enumerator.Release',
  'device.Release',
  'volume.GetMasterVolumeLevelScalar',
  'volume.SetMasterVolumeLevelScalar',
  'volume.GetMute',
  'volume.SetMute',
  'volume.Release',
  'CoUninitialize',
  'server.DllGetClassObject',
  'factory.CreateInstance',
  'factory.Release',
];
const rank = (name) => (order.includes(name) ? order.indexOf(name) : order.length);
const byOrder = (a, b) => rank(a) - rank(b) || a.localeCompare(b);

// Rows of call counts, one column per operation; a heading is a row with
// no cells.
function table(measured) {
  const { moduleCaller } = require('./com-calls');
  const counted = (counts) => {
    const names = [...new Set(counts.flatMap(Object.keys))].sort(byOrder);
    return [
      ...names.map((name) => [`  ${name}`, counts.map((c) => c[name] ?? '-')]),
      ['  total', counts.map((c) => Object.values(c).reduce((a, b) => a + b, 0))],
    ];
  };
  const callers = [...new Set(measured.flatMap(({ calls }) => Object.keys(calls.others)))].sort();
  const rows = [
    ['', measured.map((_, i) => i + 1)],
    [`by the module (${moduleCaller}): the COM runtime's functions and the double's methods`],
    ...counted(measured.map(({ calls }) => calls.module)),
    ...callers.flatMap((caller) => [
      [`by ${caller}, inside the module's CoCreateInstance and CoUninitialize`],
      ...counted(measured.map(({ calls }) => calls.others[caller] ?? {})),
    ]),
    ['objects of the double made, and references handed out / given back'],
    ...['enumerator', 'device', 'volume'].flatMap((kind) => [
      [`  ${kind} made`, measured.map(({ calls }) => calls.created[kind] ?? 0)],
      [`  ${kind} references`, measured.map(({ calls }) => `${calls.given[kind] ?? 0}/${calls.returned[kind] ?? 0}`)],
    ]),
    ['  calls on released objects', measured.map(({ calls }) => calls.releasedCalls)],
  ];
  const width = Math.max(...rows.filter(([, cells]) => cells).map(([label]) => label.length)) + 2;
  return [
    `COM calls per operation: node.exe ${process.version} under ${process.env.VOLKNOB_WINE_VERSION ?? 'Wine'}, against the Core Audio double`,
    '',
    ...measured.map(({ operation, calls }, i) => `${String(i + 1).padStart(4)}  ${operation.name}: gives ${JSON.stringify(calls.result)}`),
    '',
    ...rows.map(([label, cells]) => (cells ? label.padEnd(width) + cells.map((c) => String(c).padStart(5)).join('') : label)),
    '',
  ].join('\n');
}

async function measureHere() {
  const backend = require('../harness/backends/com-double');
  const { operations, startListener, callsOf } = require('./com-calls');
  await backend.start();
  const listener = await startListener();
  try {
    const measured = [];
    for (const operation of operations) measured.push({ operation, calls: await callsOf(operation, listener) });
    return table(measured);
  } finally {
    await listener.stop();
  }
}

function runUnderWine() {
  const { spawnSync } = require('node:child_process');
  const out = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'volknob-com-counts-')), 'table.txt');
  const result = spawnSync(process.execPath, [path.join(__dirname, 'run.js'), '--report', 'test/win/com-counts.js'], {
    stdio: ['ignore', 2, 2],
    env: {
      ...process.env,
      VOLKNOB_REPORT_FILE: `Z:${out.replace(/\//g, '\\')}`,
      VOLKNOB_WINE_VERSION: spawnSync('wine', ['--version'], { encoding: 'utf8' }).stdout.trim(),
    },
  });
  if (result.status !== 0 || !fs.existsSync(out)) {
    console.error(`com-counts: the run under Wine failed (exit ${result.status})`);
    process.exit(1);
  }
  process.stdout.write(fs.readFileSync(out, 'utf8'));
  fs.rmSync(path.dirname(out), { recursive: true, force: true });
}

if (process.platform === 'win32') {
  measureHere().then(
    (text) => {
      if (process.env.VOLKNOB_REPORT_FILE) fs.writeFileSync(process.env.VOLKNOB_REPORT_FILE, text);
      else process.stdout.write(text);
    },
    (error) => {
      console.error(error);
      process.exitCode = 1;
    },
  );
} else {
  runUnderWine();
}
