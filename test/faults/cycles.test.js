'use strict';
// 1,000 listener starts and stops, each stop at a moment the seed picks:
// at once, after a turn of the event loop, after a few milliseconds, or once
// the keys are registered. Threads, file descriptors and memory go back to
// where they were.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const v8 = require('node:v8');
const vm = require('node:vm');
const s = require('./support');

const { backend, keyboard, random } = s;
const volknob = s.loadModule();

v8.setFlagsFromString('--expose-gc');
const gc = vm.runInNewContext('gc');

const CYCLES = 1000;
const WARM_UP = 100;
// RSS may end this much above its start: the JavaScript heap and the
// allocator keep some of what the cycles used. Under a sanitizer RSS is only
// printed: its runtime holds freed memory back on purpose (ASan's quarantine
// takes up to 256 MiB), and leaks are what LeakSanitizer reports there.
const RSS_TOLERANCE_KB = 8 * 1024;
const sanitized = /(?:asan|tsan)/.test(process.env.LD_PRELOAD || '');

test.before(async () => {
  await backend.start();
  await keyboard.start();
});
test.after(async () => {
  await s.stopAll(volknob);
  await keyboard.stop();
  await backend.stop();
});

// Each open descriptor as what it points at, so a difference names them.
function descriptors() {
  return fs.readdirSync('/proc/self/fd').map((fd) => {
    try {
      return `${fd} ${fs.readlinkSync(`/proc/self/fd/${fd}`)}`;
    } catch {
      return `${fd} (closed while read)`;
    }
  });
}

function figures() {
  const status = fs.readFileSync('/proc/self/status', 'utf8');
  return {
    threads: fs.readdirSync('/proc/self/task').length,
    fds: descriptors(),
    rssKb: Number(/VmRSS:\s+(\d+)/.exec(status)[1]),
  };
}

async function settled() {
  await s.delay(100);
  gc();
  await s.delay(100);
  return figures();
}

const STOPS = {
  'at once': async () => {},
  'after a turn of the loop': () => new Promise((resolve) => setImmediate(resolve)),
  'after a few ms': () => s.delay(1 + random.int(4)),
};

async function cycle(kind, listener) {
  if (kind === 'once registered') await s.keys.registered(listener);
  else await STOPS[kind]();
  volknob.stopVolumeKeyListen();
  assert.equal(await s.within(`the end of a listener stopped ${kind}`, listener.promise), true);
}

test(`${CYCLES} start and stop cycles leave threads, descriptors and memory as they were`, { timeout: 600000 }, async () => {
  // Warm-up: the libraries are loaded, the connections made, and the
  // allocator and the heap have grown to what a cycle needs.
  for (let round = 0; round < WARM_UP; round++) await cycle(round === 0 ? 'once registered' : 'at once', s.listen(volknob));
  const before = await settled();
  const kinds = { ...Object.fromEntries(Object.keys(STOPS).map((kind) => [kind, 0])), 'once registered': 0 };
  const started = Date.now();
  for (let round = 0; round < CYCLES; round++) {
    const kind = random.chance(0.01) ? 'once registered' : random.pick(Object.keys(STOPS));
    kinds[kind]++;
    await cycle(kind, s.listen(volknob));
  }
  const seconds = (Date.now() - started) / 1000;
  // The harness's own children (the key tool, pactl) come and go with
  // their pipes, and the runtime's threads end on their own time: a
  // difference must last to count.
  let after = await settled();
  const differs = () => after.fds.length !== before.fds.length || after.threads !== before.threads;
  for (let wait = 0; wait < 20 && differs(); wait++) after = await settled();
  console.log(`${CYCLES} cycles in ${seconds.toFixed(1)} s; stops ${JSON.stringify(kinds)}`);
  console.log(
    `threads ${before.threads} -> ${after.threads}, fds ${before.fds.length} -> ${after.fds.length}, ` +
      `RSS ${before.rssKb} -> ${after.rssKb} kB (${after.rssKb - before.rssKb >= 0 ? '+' : ''}${after.rssKb - before.rssKb} kB, ${sanitized ? 'not checked under a sanitizer' : `tolerance ${RSS_TOLERANCE_KB} kB`})`,
  );
  assert.equal(after.threads, before.threads, 'threads');
  const opened = after.fds.filter((fd) => !before.fds.includes(fd));
  assert.equal(after.fds.length, before.fds.length, `file descriptors; new: ${opened.join(', ')}`);
  if (!sanitized) assert.ok(after.rssKb - before.rssKb <= RSS_TOLERANCE_KB, `RSS grew by ${after.rssKb - before.rssKb} kB`);
  assert.deepEqual(s.warnings, []);
});
