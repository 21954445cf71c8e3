'use strict';
// The desktop portal's refusals and faults, on the real KDE chain over a
// private X server (test/harness/portal.js): each is told with its code and
// none can hold up a start or a stop.

const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { Worker } = require('node:worker_threads');
const { eventually } = require('../harness/processes');
const { presses } = require('../harness/presses');
const { backend, keyboard, keyboardName, loadModule, modulePath } = require('../harness');

const skip = keyboardName !== 'portal' && keyboardName !== 'kwin' && 'runs with VOLKNOB_KEYBOARD=portal or kwin';
// KDE's chain over X can run without its portal or its backend.
const fixedChain = keyboardName === 'kwin' && "the compositor's chain always has both";
const volknob = skip ? null : loadModule();
const { press, registered } = skip ? {} : presses(volknob, keyboard);

const warnings = [];
process.on('warning', (warning) => warnings.push(`${warning.code} ${warning.message}`));

function listen() {
  const levels = [];
  const promise = volknob.startVolumeKeyListen((level) => levels.push(level));
  running.add(promise);
  promise.then(() => running.delete(promise));
  return { levels, promise };
}

// Resolves with the listener's promise, or fails the case after `ms`.
function within(promise, ms, what) {
  let timer;
  const late = new Promise((_resolve, reject) => (timer = setTimeout(() => reject(new Error(`${what} took over ${ms} ms`)), ms)));
  return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}

test.before(async () => {
  if (skip) return;
  await backend.start();
});
test.after(async () => {
  if (skip) return;
  await keyboard.stop();
  await backend.stop();
});
test.beforeEach(() => {
  warnings.length = 0;
});
// A failed case must not leave its listener holding the keys for the next.
const running = new Set();
test.afterEach(async () => {
  while (running.size > 0) {
    volknob.stopVolumeKeyListen();
    await Promise.race([...running]);
  }
});

test('a session without a portal, or whose portal has no global shortcuts, is told what it lacks', {
  skip: skip || fixedChain,
}, async () => {
  const cases = [
    [
      { portal: false },
      /no desktop portal \(org\.freedesktop\.portal\.Desktop\) runs on the session bus; KDE Plasma 5\.27 and later and GNOME 48/,
    ],
    [
      { backend: false },
      /the session's desktop portal has no global shortcuts \(org\.freedesktop\.portal\.GlobalShortcuts\); KDE Plasma 5\.27 and later and GNOME 48/,
    ],
  ];
  for (const [chain, reason] of cases) {
    await keyboard.stop();
    await keyboard.start(chain);
    warnings.length = 0;
    assert.equal(await within(listen().promise, 10000, 'the refused start'), true);
    await eventually('the warning', () => warnings.length > 0);
    assert.equal(warnings.length, 1, warnings.join('\n'));
    assert.match(warnings[0], /^VOLKNOB_NO_DISPLAY RegisterHotKey VK_VOLUME_UP failed: /);
    assert.match(warnings[0], reason);
  }
  await keyboard.stop();
});

test('a held key repeats until it is released, as under X11', { skip }, async () => {
  await keyboard.start();
  volknob.setVolume(50);
  const listener = listen();
  await registered(listener);
  await press('+up');
  await eventually('three repeats of the held key', () => listener.levels.length >= 4);
  await press('-up');
  const released = listener.levels.length;
  // A press of another key after the release comes after the last repeat.
  await press('mute');
  await eventually('the mute', () => listener.levels.includes(-1));
  assert.ok(listener.levels.length <= released + 2, `${listener.levels.length - released} levels after the release`);
  const ups = listener.levels.slice(0, released);
  for (let i = 1; i < ups.length; i += 1) assert.equal(ups[i], ups[i - 1] + 1, ups.join(','));
  volknob.stopVolumeKeyListen();
  assert.equal(await within(listener.promise, 5000, 'the stop'), true);
});

test('a portal that stops answering holds up neither a start nor a stop', { skip }, async () => {
  await keyboard.start();
  keyboard.pause();
  try {
    // Unstopped, the start gives up by itself with a warning.
    const alone = listen();
    assert.equal(await within(alone.promise, 15000, 'the start against a stopped portal'), true);
    await eventually('the warning', () => warnings.length > 0);
    assert.match(warnings[0], /^VOLKNOB_NO_DISPLAY RegisterHotKey VK_VOLUME_UP failed: the desktop portal did not answer in time/);
    // Stopped meanwhile, it ends within the stop's grace.
    const stopped = listen();
    await new Promise((resolve) => setTimeout(resolve, 100));
    const asked = Date.now();
    volknob.stopVolumeKeyListen();
    assert.equal(await within(stopped.promise, 2000, 'the stop against a stopped portal'), true);
    assert.ok(Date.now() - asked < 2000);
  } finally {
    keyboard.resume();
  }
  // Once it answers again, the keys work.
  const listener = listen();
  await registered(listener);
  volknob.stopVolumeKeyListen();
  assert.equal(await within(listener.promise, 5000, 'the stop'), true);
});

test('an application id for a portal without the registry (before 1.20) still binds the keys', { skip }, async () => {
  await keyboard.start();
  process.env.VOLKNOB_APP_ID = 'org.example.VolknobTest';
  try {
    const listener = listen();
    await registered(listener);
    volknob.stopVolumeKeyListen();
    assert.equal(await within(listener.promise, 5000, 'the stop'), true);
  } finally {
    delete process.env.VOLKNOB_APP_ID;
  }
  assert.deepEqual(warnings, []);
});

test("a Worker's listener beside the main thread's takes nothing from it, even as it ends", { skip }, async () => {
  await keyboard.start();
  const listener = listen();
  await registered(listener);
  const worker = new Worker(path.join(__dirname, '..', 'js', 'fixtures', 'worker-listener.js'), { workerData: { modulePath } });
  const fromWorker = [];
  worker.on('message', (level) => fromWorker.push(level));
  // Its listener is refused (the keys are the main thread's), and with
  // nothing left to do the Worker ends by itself.
  const code = await within(new Promise((resolve) => worker.once('exit', resolve)), 10000, "the Worker's end");
  assert.equal(code, 0);
  // The main thread's listener still has the keys.
  const before = listener.levels.length;
  await press('up');
  await eventually('a press after the Worker ended', () => listener.levels.length > before);
  assert.deepEqual(fromWorker, []);
  volknob.stopVolumeKeyListen();
  assert.equal(await within(listener.promise, 5000, 'the stop'), true);
});

test('a start gives no way to the X display: the process has none', { skip }, () => {
  assert.equal(process.env.DISPLAY, undefined);
  assert.equal(process.env.XDG_SESSION_TYPE, 'wayland');
});
