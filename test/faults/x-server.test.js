'use strict';
// The X server stops answering before or during a listener's start, or
// while it listens, refuses the client, and dies while presses are on their
// way. A stop always ends the listener, a stop gives no warning, a refusal
// is told with the server's reason, and the process stays up.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const s = require('./support');

const { backend, keyboard, random } = s;
const volknob = s.loadModule();
const canPause = typeof keyboard?.pause === 'function';

test.before(async () => {
  await backend.start();
  await keyboard.start();
});
test.after(async () => {
  keyboard.resume?.();
  await s.stopAll(volknob);
  await keyboard.stop();
  await backend.stop();
});
test.afterEach(() => s.stopAll(volknob));
test.beforeEach(() => {
  s.warnings.length = 0;
  volknob.setVolumeStep(1);
  volknob.setVolume(50);
});

// Holds this thread for `us` microseconds: shorter and sharper than a timer.
function spin(us) {
  const until = process.hrtime.bigint() + BigInt(us) * 1000n;
  while (process.hrtime.bigint() < until);
}

// A stop on a server that does not answer ends the listener within a
// quarter of a second, whatever wait it cuts short; 200 ms more for a
// loaded machine. Two of those waits one after the other take 500 ms.
const STOP_BOUND_MS = 250 + 200;

// With the X server stopped `pauseAfterUs` after the start (null: before
// it), a stop ends the listener without a warning, within the bound.
async function stopWhileServerStopped(pauseAfterUs) {
  if (pauseAfterUs === null) keyboard.pause();
  const listener = s.listen(volknob);
  let tookMs;
  try {
    if (pauseAfterUs !== null) {
      spin(pauseAfterUs);
      keyboard.pause();
    }
    await s.delay(200);
    const stoppedAt = process.hrtime.bigint();
    listener.promise.then(() => (tookMs = Number(process.hrtime.bigint() - stoppedAt) / 1e6));
    volknob.stopVolumeKeyListen();
    // A guard against a hang only; the bound is checked below.
    assert.equal(await s.within('the end of the listener', listener.promise, 30000), true);
  } finally {
    keyboard.resume();
  }
  assert.deepEqual(listener.levels, []);
  return tookMs;
}

async function listenerWorks() {
  volknob.setVolume(50);
  const listener = s.listen(volknob);
  await s.keys.registered(listener);
  assert.deepEqual(await s.keys.pressEach(listener, 'up'), [51]);
  assert.deepEqual(listener.levels, [51]);
  volknob.stopVolumeKeyListen();
  assert.equal(await s.within('the end of the listener', listener.promise), true);
}

test('a listener started while the X server is stopped ends at a stop', { skip: !canPause && 'cannot stop the input server' }, async () => {
  const tookMs = await stopWhileServerStopped(null);
  assert.ok(tookMs < STOP_BOUND_MS, `the stop took ${tookMs.toFixed(1)} ms`);
  assert.deepEqual(s.warnings, []);
  await listenerWorks();
});

test('the X server stopped during the start: a stop ends the listener within its bound, with no warning', {
  skip: !canPause && 'cannot stop the input server',
}, async () => {
  // The connection and the grabs take a few milliseconds: stop the server
  // somewhere in them.
  const delays = Array.from({ length: 30 }, () => random.int(4000));
  console.log(`server stopped ${delays.join(', ')} us after each start`);
  const slow = [];
  for (const pauseAfterUs of delays) {
    const tookMs = await stopWhileServerStopped(pauseAfterUs);
    assert.deepEqual(s.warnings, [], `stopped ${pauseAfterUs} us after the start`);
    if (tookMs >= STOP_BOUND_MS) slow.push(`${tookMs.toFixed(1)} ms (stopped ${pauseAfterUs} us after the start)`);
  }
  assert.deepEqual(slow, [], 'stops over the bound');
  await listenerWorks();
});

test('the X server stopped and going on again under a listener: presses work after', {
  skip: !canPause && 'cannot stop the input server',
}, async () => {
  const listener = s.listen(volknob);
  await s.keys.registered(listener);
  keyboard.pause();
  await s.delay(500);
  keyboard.resume();
  assert.deepEqual(await s.keys.pressEach(listener, 'up', 'up'), [51, 52]);
  assert.deepEqual(listener.levels, [51, 52]);
  volknob.stopVolumeKeyListen();
  assert.equal(await s.within('the end of the listener', listener.promise), true);
  assert.deepEqual(s.warnings, []);
});

test("an X server that refuses the client: the listener ends with a warning in the server's words", {
  skip: !keyboard?.caps.display && 'no X server',
}, async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'volknob-cookie-'));
  const wrongCookie = path.join(dir, 'Xauthority');
  const field = (bytes) => Buffer.concat([Buffer.from([bytes.length >> 8, bytes.length & 0xff]), bytes]);
  fs.writeFileSync(
    wrongCookie,
    Buffer.concat([
      Buffer.from([0xff, 0xff]),
      field(Buffer.alloc(0)),
      field(Buffer.alloc(0)),
      field(Buffer.from('MIT-MAGIC-COOKIE-1')),
      field(Buffer.alloc(16, 7)),
    ]),
  );
  const cases = [
    ['no cookie', '/dev/null', 'Authorization required, but no authorization protocol specified'],
    ['a wrong cookie', wrongCookie, 'Invalid MIT-MAGIC-COOKIE-1 key'],
  ];
  const saved = process.env.XAUTHORITY;
  try {
    for (const [what, authority, reason] of cases) {
      s.warnings.length = 0;
      // The listener reads XAUTHORITY when it starts.
      process.env.XAUTHORITY = authority;
      const listener = s.listen(volknob);
      process.env.XAUTHORITY = saved;
      assert.equal(await s.within('the end of the listener', listener.promise), true, what);
      await s.eventually('the warning', () => s.warnings.length > 0);
      assert.deepEqual(
        s.warnings,
        [`RegisterHotKey VK_VOLUME_UP failed: the X server at ${process.env.DISPLAY} refused the connection: ${reason}`],
        what,
      );
    }
  } finally {
    process.env.XAUTHORITY = saved;
    fs.rmSync(dir, { recursive: true, force: true });
  }
  s.warnings.length = 0;
  await listenerWorks();
});

test('an X server that resets as its last client leaves: every start takes the keys', {
  skip: !keyboard?.caps.display && 'no X server',
  timeout: 120000,
}, async () => {
  await keyboard.stop();
  await keyboard.start({ resetting: true });
  try {
    for (let round = 0; round < 40; round++) {
      // The listener starts as the server's only client, right after the
      // last one left: the server may be resetting, and resets again if
      // the listener leaves it for a moment.
      await keyboard.endInjector();
      const listener = s.listen(volknob);
      const registering = s.keys.registered(listener).then(
        () => 'registered',
        (error) => error,
      );
      const outcome = await Promise.race([registering, listener.promise.then(() => 'ended')]);
      if (outcome instanceof Error) throw outcome;
      assert.equal(outcome, 'registered', `round ${round}: ${s.warnings.join('; ')}`);
      volknob.stopVolumeKeyListen();
      assert.equal(await s.within('the end of the listener', listener.promise), true);
    }
    assert.deepEqual(s.warnings, []);
  } finally {
    await keyboard.stop();
    await keyboard.start();
  }
});

test('the X server killed while presses arrive ends the listener with one warning', {
  skip: !keyboard?.caps.serverDeath && 'cannot kill the input server',
}, async () => {
  const listener = s.listen(volknob, () => {
    const until = Date.now() + 5;
    while (Date.now() < until);
  });
  await s.keys.registered(listener);
  let pressing = true;
  const presses = (async () => {
    while (pressing) await keyboard.press('up').catch(() => s.delay(5));
  })();
  await s.eventually('levels to flow', () => listener.levels.length >= 3);
  await keyboard.kill();
  assert.equal(await s.within('the end of the listener', listener.promise), true);
  pressing = false;
  await presses;
  await s.eventually('the warning', () => s.warnings.length > 0);
  await s.delay(50);
  assert.equal(s.warnings.length, 1, s.warnings.join('; '));
  await keyboard.start();
  await listenerWorks();
});
