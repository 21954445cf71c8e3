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
  const registering = s.keys.registered(second).then(
    () => 'registered',
    (error) => error,
  );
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

// 40 presses of volume up 30 ms apart; the server stops after the fifth.
// Shorter than a press's deadline, the stop only holds the presses up: all
// count. Longer, a press whose write went out tells the level it wrote, and
// one that got no answer at all the level read once the server answers;
// none is 0, for the sink is there all along, and the last level is the
// server's.
for (const { stopMs, allCount } of [{ stopMs: 300, allCount: true }, { stopMs: 600 }, { stopMs: 1200 }, { stopMs: 3000 }]) {
  test(`presses under a sound server stopped for ${stopMs} ms: ${allCount ? 'all count once it goes on' : "never 0, and the last one is the server's"}`, {
    skip: !pulseLike && 'no sound server to stop',
  }, async () => {
    volknob.setVolume(20);
    const listener = s.listen(volknob);
    await s.keys.registered(listener);
    await s.keys.spaced();
    let resumed;
    // Each press 30 ms after the one before reached the X server: a schedule
    // fixed in advance would send the presses that a loaded machine held up
    // back to back, and the listener drops those as one.
    for (let press = 0, last = -Infinity; press < 40; press++) {
      await s.delay(Math.max(0, last + 30 - performance.now()));
      await keyboard.press('up');
      last = performance.now();
      if (press === 4) {
        backend.hang();
        resumed = s.delay(stopMs).then(() => backend.resume());
      }
    }
    await resumed;
    await s
      .eventually('40 levels', () => listener.levels.length >= 40)
      .catch((error) => {
        throw new Error(`${error.message}; levels ${listener.levels.join(' ')}`);
      });
    const levels = listener.levels.join(' ');
    assert.equal(listener.levels.length, 40, levels);
    assert.ok(!listener.levels.includes(0), `a 0 for a sink that is there: ${levels}`);
    assert.ok(
      listener.levels.every((level, i) => i === 0 || level >= listener.levels[i - 1]),
      `up presses went down: ${levels}`,
    );
    assert.equal(listener.levels.at(-1), await backend.percent(), levels);
    assert.equal(volknob.getVolume(), listener.levels.at(-1), levels);
    if (allCount) assert.equal(listener.levels.at(-1), 60, levels);
  });
}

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
