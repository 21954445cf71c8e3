'use strict';
// Faults the module once had, each reproduced the way it was found.

const test = require('node:test');
const assert = require('node:assert/strict');
const s = require('./support');

const { backend, keyboard } = s;
const volknob = s.loadModule();
const pulseLike = backend.caps.serverHang && typeof backend.pactl === 'function';

test.before(async () => {
  await backend.start();
  await keyboard.start();
});
test.after(async () => {
  await keyboard.stop();
  await backend.stop();
});
test.beforeEach(() => {
  s.warnings.length = 0;
  volknob.setVolumeStep(1);
  volknob.setVolume(50);
  volknob.setMute(false);
});
test.afterEach(() => s.stopAll(volknob));

test('the module loads in each of several Workers run one after another', async () => {
  // The fixture's main thread never loads the module, as when it was found.
  const result = await s.runFixture('workers.js', { args: ['row', '4', '0', '0'] });
  s.assertCleanExit(result, 'four Workers in a row');
  assert.deepEqual(JSON.parse(result.stdout).errors, []);
});

test('terminating a Worker while its callback runs leaves the process up', async () => {
  // Callbacks busy for 80 ms while presses keep coming, as it was found.
  const result = await s.runFixture('workers.js', { args: ['row', '5', '1', '80'], pressEvery: 20 });
  s.assertCleanExit(result, 'five Workers terminated in their callbacks');
  const counts = JSON.parse(result.stdout);
  assert.equal(counts.ended, 5);
  assert.ok(counts.terminatedListening >= 1, result.stdout);
});

// Blocks this thread, so that a listener's promise cannot resolve meanwhile,
// until nobody holds volume-up any more.
function waitUntilKeysFreeBlocking() {
  const sleep = (ms) => Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, ms);
  const deadline = Date.now() + 5000;
  while (Date.now() < deadline) {
    if (keyboard.canTakeSync('up')) return;
    sleep(10);
  }
  throw new Error('the stopped listener never gave volume-up back');
}

test('a start after the old listener gave its keys back, before its promise resolved, starts normally', async () => {
  const first = s.listen(volknob);
  await s.keys.registered(first);
  volknob.stopVolumeKeyListen();
  waitUntilKeysFreeBlocking();
  const second = s.listen(volknob);
  assert.equal(await s.within('the end of the stopped listener', first.promise), true);
  const registering = s.keys.registered(second).then(() => 'registered', (error) => error);
  const outcome = await Promise.race([registering, second.promise.then(() => 'ended')]);
  if (outcome instanceof Error) throw outcome;
  assert.equal(outcome, 'registered', 'the new listener ended at once');
  assert.deepEqual(await s.keys.pressEach(second, 'up'), [51]);
  assert.deepEqual(second.levels, [51]);
  assert.deepEqual(s.warnings, []);
});

test('a registration failure with process.emitWarning replaced throws nothing into the application', async () => {
  const holder = await keyboard.hold('up');
  try {
    const result = await s.runFixture('emit-warning-replaced.js');
    s.assertCleanExit(result, 'emitWarning replaced');
    assert.equal(result.stdout.trim(), 'ended 6 uncaught 0 warned RegisterHotKey VK_VOLUME_UP failed');
  } finally {
    await holder.release();
  }
});

test('presses held up by a stopped sound server all count once it goes on', { skip: !pulseLike && 'no sound server to stop' }, async () => {
  // 40 presses 30 ms apart; the server stops for 300 ms after the fifth.
  volknob.setVolume(20);
  const listener = s.listen(volknob);
  await s.keys.registered(listener);
  await s.keys.spaced();
  const started = Date.now();
  for (let press = 0; press < 40; press++) {
    await s.delay(Math.max(0, started + press * 30 - Date.now()));
    await keyboard.press('up');
    if (press === 4) {
      backend.hang();
      setTimeout(() => backend.resume(), 300);
    }
  }
  await s.eventually('40 levels', () => listener.levels.length >= 40).catch((error) => {
    throw new Error(`${error.message}; levels ${listener.levels.join(' ')}`);
  });
  await s.delay(100);
  assert.equal(listener.levels.length, 40);
  assert.equal(listener.levels.at(-1), 60);
  assert.equal(volknob.getVolume(), 60);
});

test('every whole percent reads as pactl set it, and is set as pactl shows it', { skip: !pulseLike && 'no pactl' }, async () => {
  const misread = [];
  const misset = [];
  for (let percent = 0; percent <= 100; percent++) {
    await backend.pactl('set-sink-volume', '@DEFAULT_SINK@', `${percent}%`);
    if (volknob.getVolume() !== percent) misread.push(`${percent} read ${volknob.getVolume()}`);
    volknob.setVolume(percent);
    const shown = await backend.percent();
    if (shown !== percent) misset.push(`${percent} shown ${shown}`);
  }
  assert.deepEqual({ misread, misset }, { misread: [], misset: [] });
});
