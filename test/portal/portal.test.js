'use strict';
// The desktop portal's refusals and faults, on the real KDE chain over a
// private X server (test/harness/portal.js): each is told with its code and
// none can hold up a start or a stop.

const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const readline = require('node:readline');
const { execFile, spawn } = require('node:child_process');
const { Worker } = require('node:worker_threads');
const { eventually } = require('../harness/processes');
const { presses } = require('../harness/presses');
const { backend, keyboard, keyboardName, loadModule, modulePath, root } = require('../harness');

const skip = keyboardName !== 'portal' && keyboardName !== 'kwin' && 'runs with VOLKNOB_KEYBOARD=portal or kwin';
// KDE's chain over X can run without its portal or its backend.
const fixedChain = keyboardName === 'kwin' && "the compositor's chain always has both";
const volknob = skip ? null : loadModule();
const { press, registered, delivered } = skip ? {} : presses(volknob, keyboard);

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
// The command line, run in this process's environment: the chain's bus, a
// Wayland session, no DISPLAY.
const cliPath = path.join(root, 'bin', 'volknob.js');
const children = new Set();

// A failed case must not leave its listener, or a child running the command
// line, holding the keys for the next.
const running = new Set();
test.afterEach(async () => {
  while (running.size > 0) {
    volknob.stopVolumeKeyListen();
    await Promise.race([...running]);
  }
  for (const child of children) {
    child.kill('SIGKILL');
    await new Promise((resolve) => child.once('close', resolve));
  }
});

// A running `volknob listen`: its output lines as they arrive.
function startListen(...args) {
  const child = spawn(process.execPath, [cliPath, 'listen', ...args], { stdio: ['ignore', 'pipe', 'pipe'] });
  children.add(child);
  child.once('close', () => children.delete(child));
  const lines = [];
  let stderr = '';
  readline.createInterface({ input: child.stdout }).on('line', (line) => lines.push(line));
  child.stderr.on('data', (chunk) => (stderr += chunk));
  const exited = new Promise((resolve) => child.once('close', (code, signal) => resolve({ code, signal })));
  return { child, lines, exited, stderr: () => stderr };
}

// volknob doctor --json: its checks by part, in order, and its exit code.
function doctor() {
  return new Promise((resolve, reject) => {
    execFile(process.execPath, [cliPath, 'doctor', '--json'], { timeout: 30000 }, (error, stdout, stderr) => {
      if (error && typeof error.code !== 'number') return reject(error);
      assert.equal(stderr, '');
      const checks = stdout
        .trim()
        .split('\n')
        .map((line) => JSON.parse(line));
      resolve({
        code: error ? error.code : 0,
        parts: checks.map(({ part }) => part),
        checks: Object.fromEntries(checks.map(({ part, ...rest }) => [part, rest])),
      });
    });
  });
}

const PORTAL_PARTS = [
  'module',
  'libpulse',
  'sound server',
  'default sink',
  'libdbus',
  'session bus',
  'desktop portal',
  'volume keys',
  'session',
  'key source',
];
const PORTAL_SOURCE = /^the desktop portal's global shortcuts: a Wayland session \((WAYLAND_DISPLAY is set|XDG_SESSION_TYPE=wayland)\)/;
// The advice for a session without global shortcuts: a desktop that has
// them, or X11 grabs only as a choice, with their limit.
const PORTAL_ADVICE =
  /KDE Plasma 5\.27 and later or GNOME 48 and later.*xdg-desktop-portal-kde.*VOLKNOB_KEY_SOURCE=x11, which see the keys only while an X window has focus/;

// The listener prints nothing before the first press it handles: volume up,
// a press a quarter second as registered() does, until a line arrives; then
// volume down, whose line is the first lower than the one before it, goes
// behind the presses still on their way. Resolves with that line.
async function cliRegistered(listen) {
  let nextUp = -Infinity;
  await delivered(
    'the keys to be registered',
    async () => {
      if (listen.child.exitCode !== null) throw new Error(`volknob listen ended: ${listen.stderr()}`);
      if (performance.now() >= nextUp) {
        await press('up');
        nextUp = performance.now() + 250;
      }
      return listen.lines.length > 0;
    },
    25000,
  );
  await press('down');
  const down = () => listen.lines.findIndex((line, i) => i > 0 && Number(line) < Number(listen.lines[i - 1]));
  await delivered(
    () => `the line of the down press after ${JSON.stringify(listen.lines)}`,
    () => down() > 0,
  );
  const line = listen.lines[down()];
  assert.equal(listen.lines.length, down() + 1, `one line per press: ${listen.lines}`);
  listen.lines.length = 0;
  return line;
}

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

test('volknob doctor and listen in a session without global shortcuts: what it lacks, and the portal advice', {
  skip: skip || fixedChain,
  timeout: 90000,
}, async () => {
  const cases = [
    [{ portal: false }, /^no desktop portal \(org\.freedesktop\.portal\.Desktop\) runs on the session bus; /],
    [{ backend: false }, /^the session's desktop portal has no global shortcuts \(org\.freedesktop\.portal\.GlobalShortcuts\); /],
  ];
  for (const [chain, lacking] of cases) {
    await keyboard.stop();
    await keyboard.start(chain);
    const report = await doctor();
    const what = JSON.stringify(chain);
    assert.equal(report.code, 1, what);
    assert.deepEqual(report.parts, PORTAL_PARTS, what);
    assert.deepEqual(report.checks['session bus'], { status: 'ok', detail: keyboard.address, fix: null }, what);
    const portal = report.checks['desktop portal'];
    assert.equal(portal.status, 'problem', what);
    assert.match(portal.detail, lacking, what);
    assert.match(portal.fix, PORTAL_ADVICE, what);
    assert.doesNotMatch(portal.fix, /DISPLAY|X11 session/, what);
    assert.equal(report.checks['volume keys'].status, 'skipped', what);

    const listen = startListen();
    assert.deepEqual(await within(listen.exited, 15000, 'the refused volknob listen'), { code: 2, signal: null }, what);
    assert.deepEqual(listen.lines, [], what);
    const stderr = listen.stderr();
    assert.match(stderr, new RegExp(`^volknob: ${lacking.source.slice(1)}`), what);
    assert.match(
      stderr,
      /KDE Plasma 5\.27 and later and GNOME 48 and later offer it; VOLKNOB_KEY_SOURCE=x11 takes X11 grabs instead, which see the keys only while an X window has focus/,
      what,
    );
    assert.match(stderr, /\(RegisterHotKey VK_VOLUME_UP failed, VOLKNOB_NO_DISPLAY\)\n$/, what);
    assert.doesNotMatch(stderr, /DISPLAY is not set|X11 session/, what);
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

test('volknob listen through the portal prints the level of each press', { skip, timeout: 60000 }, async () => {
  await keyboard.start();
  volknob.setVolume(30);
  volknob.setMute(false);
  const listen = startListen();
  const level = Number(await cliRegistered(listen));
  for (const [key, line] of [
    ['up', String(level + 1)],
    ['up', String(level + 2)],
    ['down', String(level + 1)],
    ['mute', 'muted'],
  ]) {
    await press(key);
    await delivered(`the line of ${key} after ${JSON.stringify(listen.lines)}`, () => listen.lines.length > 0);
    assert.equal(listen.lines.shift(), line, key);
  }
  assert.equal(volknob.getVolume(), level + 1);
  assert.equal(volknob.getMute(), true);
  listen.child.kill('SIGINT');
  assert.deepEqual(await within(listen.exited, 5000, 'the end of volknob listen'), { code: 0, signal: null });
  assert.equal(listen.stderr(), '');
  volknob.setMute(false);
});

test('volknob doctor through the portal: the bus, the portal and whether the keys are free', { skip, timeout: 90000 }, async () => {
  await keyboard.start();
  const free = await doctor();
  assert.equal(free.code, 0, JSON.stringify(free.checks));
  assert.deepEqual(free.parts, PORTAL_PARTS);
  assert.deepEqual(free.checks['session bus'], { status: 'ok', detail: keyboard.address, fix: null });
  assert.deepEqual(free.checks['desktop portal'], {
    status: 'ok',
    detail: 'offers global shortcuts (org.freedesktop.portal.GlobalShortcuts)',
    fix: null,
  });
  assert.deepEqual(free.checks['volume keys'], { status: 'ok', detail: 'all three can be taken', fix: null });
  assert.match(free.checks['key source'].detail, PORTAL_SOURCE);

  const held = await keyboard.hold('down');
  try {
    const taken = await doctor();
    assert.equal(taken.code, 1);
    assert.equal(taken.checks['desktop portal'].status, 'ok');
    assert.equal(taken.checks['volume keys'].status, 'problem');
    assert.match(
      taken.checks['volume keys'].detail,
      /^another program holds one \(RegisterHotKey VK_VOLUME_DOWN failed: Volume Down is held by /,
    );
    assert.match(taken.checks['volume keys'].fix, /System Settings, Shortcuts/);
  } finally {
    await held.release();
  }
  // A portal that stops answering: the module gives up on it, and doctor
  // tells to restart it.
  keyboard.pause();
  try {
    const hung = await doctor();
    assert.equal(hung.code, 1);
    assert.deepEqual(hung.checks['session bus'], { status: 'ok', detail: keyboard.address, fix: null });
    assert.equal(hung.checks['desktop portal'].status, 'problem');
    assert.match(hung.checks['desktop portal'].detail, /^the desktop portal did not answer in time/);
    assert.match(hung.checks['desktop portal'].fix, /^restart the portal/);
  } finally {
    keyboard.resume();
  }
  // The keys were given back: a listener takes all three.
  const listener = listen();
  await registered(listener);
  volknob.stopVolumeKeyListen();
  assert.equal(await within(listener.promise, 5000, 'the stop'), true);
});

test('a start gives no way to the X display: the process has none', { skip }, () => {
  assert.equal(process.env.DISPLAY, undefined);
  assert.equal(process.env.XDG_SESSION_TYPE, 'wayland');
});
