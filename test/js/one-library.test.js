'use strict';
// The core functions and volknob/devices as one library with one state: one
// sound-server connection per thread serves both, Workers that use both
// connect as one client each, and a read through either API right after a
// write through the other sees the write, from this thread or another.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { execFile, spawn } = require('node:child_process');
const { Worker } = require('node:worker_threads');
const { backend, loadDevices, loadModule, modulePath } = require('../harness');

const skip = !backend.caps.devices && 'no device list on this backend';
const volknob = loadModule();
const devices = skip ? null : loadDevices();
const fixtures = path.join(__dirname, 'fixtures');
const readBack = (percent) => (backend.caps.exactFloat ? Math.trunc(Math.fround(Math.fround(percent / 100) * 100)) : percent);
const defaultOutput = () => devices.list().find((device) => device.kind === 'output' && device.isDefault).id;

test.before(async () => {
  if (skip) return;
  await backend.start();
});
test.after(async () => {
  if (skip) return;
  await backend.stop();
});

test('both APIs map the one module file', { skip: (skip || process.platform !== 'linux') && 'reads /proc/self/maps' }, () => {
  devices.list();
  const mapped = new Set(
    fs
      .readFileSync('/proc/self/maps', 'utf8')
      .split('\n')
      .map((line) => line.split(/\s+/).slice(5).join(' '))
      .filter((file) => file.endsWith('.node')),
  );
  assert.deepEqual([...mapped], [fs.realpathSync(modulePath)]);
});

// A child process, so that no connection of this one counts.
test('one connection per thread serves both APIs', { skip: (skip || !backend.pactl) && 'pactl lists the clients' }, async () => {
  const lib = require.resolve('../../lib/devices');
  const source = `const volknob = require(${JSON.stringify(modulePath)});
    const devices = require(${JSON.stringify(lib)}).createDevices(require(${JSON.stringify(lib)}).loadNative(${JSON.stringify(modulePath)}));
    volknob.getVolume(); devices.list(); devices.getMute(devices.list()[0].id); volknob.setMute(volknob.getMute());
    process.stdout.write('used both\\n');
    process.stdin.resume();`;
  const child = spawn(process.execPath, ['-e', source], { env: { ...process.env, ...backend.env }, stdio: ['pipe', 'pipe', 'inherit'] });
  try {
    await new Promise((resolve, reject) => {
      child.stdout.once('data', resolve);
      child.once('exit', (code) => reject(new Error(`the child exited with ${code}`)));
    });
    const { stdout } = await backend.pactl('list', 'clients');
    const ofChild = stdout.split(/\n(?=Client #)/).filter((client) => client.includes(`application.process.id = "${child.pid}"`));
    assert.equal(ofChild.length, 1, stdout);
  } finally {
    child.kill();
  }
});

// Same thread: the calls share one connection. From a Worker: each thread
// has its own, and PipeWire shows one's write to another up to milliseconds
// later, so a read waits for the writes of this process of either API.
// On PipeWire two connections of one thread read stale about once in 1,000
// rounds, so a stale read takes thousands to show; elsewhere the reads of
// every connection follow the writes, and a few hundred rounds tell that the
// APIs agree (a round costs milliseconds under Wine).
const lagging = backend.name === 'pipewire';
const crossCases = [
  // writer, write API, read API, rounds
  ['this thread', 'devices', 'core', lagging ? 5000 : 200],
  ['this thread', 'core', 'devices', lagging ? 5000 : 200],
  ['a Worker', 'devices', 'core', lagging ? 500 : 100],
  ['a Worker', 'core', 'devices', lagging ? 500 : 100],
];

for (const [writer, writeApi, readApi, rounds] of crossCases) {
  test(`a ${readApi} read right after a ${writeApi} write from ${writer} sees it`, { skip }, async () => {
    const id = defaultOutput();
    const read = () => (readApi === 'core' ? volknob.getVolume() : devices.getVolume(id));
    const stale = [];
    let write;
    let worker = null;
    if (writer === 'this thread') {
      write = async (level) => (writeApi === 'core' ? volknob.setVolume(level) : devices.setVolume(id, level));
    } else {
      worker = new Worker(path.join(fixtures, 'cross-api-writer.js'), {
        workerData: { lib: require.resolve('../../lib/devices'), modulePath },
      });
      const answers = [];
      let waiting = null;
      worker.on('message', (message) => (waiting ? waiting(message) : answers.push(message)));
      const answer = () =>
        answers.length
          ? Promise.resolve(answers.shift())
          : new Promise((resolve) => {
              waiting = (message) => {
                waiting = null;
                resolve(message);
              };
            });
      const failed = new Promise((_resolve, reject) => worker.once('error', reject));
      assert.equal(await Promise.race([answer(), failed]), 'ready');
      write = async (level) => {
        worker.postMessage({ api: writeApi, id, level });
        assert.equal(await Promise.race([answer(), failed]), 'wrote');
      };
    }
    try {
      for (let round = 0; round < rounds; round++) {
        const level = 20 + (round % 2) * 40 + (round % 7);
        await write(level);
        const seen = read();
        if (seen !== readBack(level)) stale.push({ round, level, seen });
      }
    } finally {
      await worker?.terminate();
    }
    console.log(`${writer}, ${writeApi} write then ${readApi} read: ${stale.length} stale of ${rounds}`);
    assert.deepEqual(stale, []);
  });
}

// Each thread takes one turn at the server's handshake for both APIs, so
// the server's backlog holds them all.
test('48 Workers whose first calls of both APIs come at one moment all succeed, 5 rounds', { skip, timeout: 300000 }, async () => {
  await backend.setLevel(0.5);
  const failed = [];
  for (let round = 0; round < 5; round++) {
    const stdout = await new Promise((resolve, reject) => {
      execFile(
        process.execPath,
        [path.join(fixtures, 'both-apis-at-once.js'), '48'],
        {
          env: { ...process.env, VOLKNOB_MODULE: modulePath },
          timeout: 120000,
          maxBuffer: 1 << 24,
        },
        (error, out) => (error ? reject(error) : resolve(out)),
      );
    });
    const calls = JSON.parse(stdout);
    assert.equal(calls.length, 96);
    failed.push(...calls.filter((call) => call.error !== undefined || call.result !== 50).map((call) => ({ round, ...call })));
  }
  console.log(`48 Workers using both APIs: ${failed.length} of 480 calls failed`);
  assert.deepEqual(failed, []);
});
