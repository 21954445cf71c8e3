'use strict';
// The volume-key listener end to end: real key presses on a private X server
// (or the platform's own input), a real device, and the module's life cycle.

const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { Worker } = require('node:worker_threads');
const { eventually } = require('../harness/processes');
const { presses } = require('../harness/presses');
const { backend, keyboard, keyboardName, loadDevices, loadModule, modulePath, roundedPercent, devicePercent } = require('../harness');

const volknob = loadModule();
const devices = backend.caps.devices ? loadDevices() : null;
const { press, pressEach, pressApart, spaced, delivered, registered } = presses(volknob, keyboard);
const fixtures = path.join(__dirname, 'fixtures');

const warnings = [];
// Each warning's name and code, in the same order.
const warningCodes = [];
process.on('warning', (warning) => {
  warnings.push(warning.message);
  warningCodes.push(`${warning.name} ${warning.code}`);
});

const running = new Set();

function listen(callback = () => {}) {
  const levels = [];
  const promise = volknob.startVolumeKeyListen(function (...args) {
    levels.push(args[0]);
    callback.call(this, ...args);
  });
  running.add(promise);
  promise.then(() => running.delete(promise));
  return { levels, promise };
}

async function stopped(listener) {
  volknob.stopVolumeKeyListen();
  assert.equal(await listener.promise, true);
}

test.before(async () => {
  await backend.start();
  await keyboard.start();
});
test.after(async () => {
  await keyboard.stop();
  await backend.stop();
});
// A failed test must not leave its listener holding the keys for the next.
test.afterEach(async () => {
  while (running.size > 0) {
    volknob.stopVolumeKeyListen();
    await Promise.race([...running]);
  }
});
test.beforeEach(async () => {
  warnings.length = 0;
  volknob.setVolumeStep(1);
  volknob.setVolume(50);
  volknob.setMute(false);
});

test('each key changes the device and delivers its level', async () => {
  const calls = [];
  const listener = listen(function (...args) {
    calls.push({ receiver: this, args });
  });
  await registered(listener);
  calls.length = 0;
  const steps = [
    ['up', 51, 0.51, false],
    ['up', 52, 0.52, false],
    ['down', 51, 0.51, false],
    ['mute', -1, 0.51, true],
    ['mute', 51, 0.51, false],
  ];
  for (const [key, level, scalar, muted] of steps) {
    assert.deepEqual(await pressEach(listener, key), [level], key);
    assert.equal(calls.length, listener.levels.length, key);
    assert.equal(roundedPercent(await backend.level()), roundedPercent(scalar), key);
    assert.equal(await backend.muted(), muted, key);
  }
  assert.deepEqual(
    listener.levels,
    steps.map(([, level]) => level),
  );
  for (const { receiver, args } of calls) {
    assert.equal(receiver, undefined);
    assert.equal(args.length, 1);
    assert.equal(typeof args[0], 'number');
  }
  await stopped(listener);
});

test('the step set by setVolumeStep applies from the next press', async () => {
  const listener = listen();
  await registered(listener);
  volknob.setVolumeStep(5);
  await pressEach(listener, 'up');
  volknob.setVolumeStep(10);
  await pressEach(listener, 'down');
  volknob.setVolumeStep(0);
  await pressEach(listener, 'up');
  assert.deepEqual(listener.levels, [55, 45, 45]);
  await stopped(listener);
});

test('a press keeps the balance that another client set while listening', {
  skip: !backend.caps.multiChannel && 'one-channel device',
}, async () => {
  const listener = listen();
  await registered(listener);
  volknob.setVolumeStep(10);
  await backend.setChannels([0.8, 0.4]);
  assert.deepEqual(await pressEach(listener, 'down'), [70]);
  const [left, right] = await backend.channels();
  assert.ok(Math.abs(left - 0.7) < 0.001 && Math.abs(right - 0.35) < 0.001, `${left} ${right}`);
  await stopped(listener);
});

test('on a level above 100 %, up leaves it and delivers 100, down goes to 99', {
  skip: !backend.caps.boost && 'no level above 100 % on this backend',
}, async () => {
  const listener = listen();
  await registered(listener);
  await backend.setPercent(150);
  await pressApart('up');
  await eventually('a level after up', () => listener.levels.length === 1);
  assert.equal(listener.levels[0], 100);
  assert.equal(await backend.percent(), 150);
  await pressApart('down');
  await eventually('a level after down', () => listener.levels.length === 2);
  assert.equal(listener.levels[1], 99);
  assert.equal(await backend.percent(), 99);
  await stopped(listener);
});

test('the promise resolves only after every queued level reached the callback', async () => {
  // A slow callback lets levels pile up in the queue while the thread goes on.
  const listener = listen(() => {
    const until = Date.now() + 40;
    while (Date.now() < until);
  });
  await registered(listener);
  await pressApart('up', 'up', 'up', 'up', 'up');
  await eventually('the thread to handle all five presses', async () => roundedPercent(await backend.level()) === 55);
  volknob.stopVolumeKeyListen();
  assert.equal(await listener.promise, true);
  assert.deepEqual(listener.levels, [51, 52, 53, 54, 55]);
});

test('a stop from inside the callback ends the listener', async () => {
  const listener = listen((level) => {
    if (level === 51) volknob.stopVolumeKeyListen();
  });
  await registered(listener);
  await press('up');
  assert.equal(await listener.promise, true);
  assert.deepEqual(listener.levels, [51]);
});

test('stop, then start again takes the keys again', async () => {
  assert.equal(volknob.stopVolumeKeyListen(), undefined, 'no listener yet');
  for (let round = 0; round < 3; round++) {
    const listener = listen();
    await registered(listener);
    await pressEach(listener, 'down');
    volknob.stopVolumeKeyListen();
    volknob.stopVolumeKeyListen();
    assert.equal(await listener.promise, true);
  }
  assert.equal(volknob.stopVolumeKeyListen(), undefined, 'after the end');
  assert.deepEqual(warnings, []);
});

test('a start right after a stop takes the keys over as the old listener ends', async () => {
  let previous = listen();
  await registered(previous);
  for (let round = 0; round < 5; round++) {
    volknob.stopVolumeKeyListen();
    const next = listen();
    await registered(next);
    assert.deepEqual(warnings, [], `round ${round}`);
    assert.equal(await previous.promise, true);
    previous = next;
  }
  await stopped(previous);
});

// A press right behind a write of this process: PipeWire shows a write to
// its other clients, the listener's connection among them, only up to a few
// milliseconds after acknowledging it.
test('a press right after this process set the level or the mute starts from it', async () => {
  const listener = listen();
  await registered(listener);
  for (let round = 0; round < 40; round++) {
    const level = 20 + ((round * 7) % 60);
    // Odd rounds: muted here, so the mute key unmutes and delivers the level.
    const muting = round % 2 === 1;
    // The writes go right before the press, after the gap to the last one.
    await spaced();
    volknob.setVolume(level);
    if (muting) volknob.setMute(true);
    const [delivered] = await pressEach(listener, muting ? 'mute' : 'up');
    assert.equal(delivered, muting ? level : level + 1, `round ${round}: set ${level}${muting ? ' and muted' : ''}`);
  }
  await stopped(listener);
});

// volknob/devices writes to the default output by its id; the listener
// starts from such a write as from one of the core functions.
test('a press right after a volknob/devices write to the default output starts from it', {
  skip: !devices && 'no device list on this backend',
}, async () => {
  const output = devices.list().find((device) => device.kind === 'output' && device.isDefault).id;
  volknob.setMute(false);
  const listener = listen();
  await registered(listener);
  for (let round = 0; round < 40; round++) {
    const level = 20 + ((round * 7) % 60);
    devices.setVolume(output, level);
    // Odd rounds: muted there, so the mute key unmutes and delivers the level.
    const muting = round % 2 === 1;
    if (muting) devices.setMute(output, true);
    await pressApart(muting ? 'mute' : 'up');
    // The next press keeps clear of this one's level, as the listener took
    // it before: where a press has no stamp, it is timed as taken.
    await delivered(`the press after ${level}`, () => listener.levels.length === round + 1);
    assert.equal(listener.levels[round], muting ? level : level + 1, `round ${round}: set ${level}${muting ? ' and muted' : ''}`);
  }
  await stopped(listener);
});

// The level is delivered once the server acknowledged the write, so a read
// in the callback sees it. PipeWire's pulse server answers each client from
// a copy of its own that follows other clients' writes up to milliseconds
// late. Each press waits for the callback of the one before: a later press
// applied meanwhile would change what the callback reads.
test('reads in the callback see the press that called it', async () => {
  volknob.setVolume(40);
  volknob.setMute(false);
  const reads = [];
  const listener = listen((level) => reads.push({ level, volume: volknob.getVolume(), muted: volknob.getMute() }));
  await registered(listener);
  reads.length = 0;
  const keys = ['up', 'down', 'mute', 'mute'];
  await pressEach(listener, ...Array.from({ length: 120 }, (_, n) => keys[n % keys.length]));
  assert.equal(reads.length, 120);
  const wrong = reads.filter(({ level, volume, muted }) => (level === -1 ? !muted : volume !== level || muted));
  assert.deepEqual(wrong, []);
  await stopped(listener);
});

// A device that stores the level on a grid, as a pulse server does in
// 1/65536 of full scale, must not drift as each press rounds. A device that
// keeps the float does so on a grid of whole percents here; on that grid
// every pair is the same as the first, so a hundred show what a thousand do.
test('up and down pairs end where they started', {
  skip: backend.caps.exactFloat && !backend.quantise && 'the device keeps the float',
}, async (t) => {
  if (backend.caps.exactFloat) {
    await backend.quantise(100);
    t.after(() => backend.quantise());
  }
  const listener = listen();
  await registered(listener);
  volknob.setVolume(37);
  const start = { volume: volknob.getVolume(), device: await devicePercent() };
  const pairs = backend.caps.exactFloat ? 100 : 1000;
  for (let pair = 0; pair < pairs; pair++) await pressEach(listener, 'up', 'down');
  assert.deepEqual([...new Set(listener.levels)].sort(), [37, 38]);
  assert.deepEqual({ volume: volknob.getVolume(), device: await devicePercent() }, start);
  await stopped(listener);
});

test('a stop right after the start still ends the listener', async () => {
  for (let round = 0; round < 20; round++) {
    const { promise } = listen();
    volknob.stopVolumeKeyListen();
    assert.equal(await promise, true);
  }
});

test('a start without a function throws and starts nothing', async () => {
  for (const argument of [undefined, 42, 'callback', {}]) {
    assert.throws(() => volknob.startVolumeKeyListen(argument), { name: 'Error', code: 'VOLKNOB_BAD_ARGUMENT' });
    assert.equal(volknob.stopVolumeKeyListen(), undefined);
  }
  assert.throws(() => volknob.startVolumeKeyListen(), { name: 'Error', code: 'VOLKNOB_BAD_ARGUMENT' });
  const listener = listen();
  await registered(listener);
  await stopped(listener);
});

test('a key held by another program: a warning, a resolved promise, keys given back', async () => {
  const cases = [
    ['up', 'RegisterHotKey VK_VOLUME_UP failed'],
    ['down', 'RegisterHotKey VK_VOLUME_DOWN failed'],
    ['mute', 'RegisterHotKey VK_VOLUME_MUTE failed'],
  ];
  for (const [key, message] of cases) {
    warnings.length = 0;
    warningCodes.length = 0;
    const holder = await keyboard.hold(key);
    try {
      const listener = listen();
      assert.equal(await listener.promise, true, key);
      await eventually(`the warning for ${key}`, () => warnings.length > 0);
      // The portal's warning goes on to name the holder.
      assert.deepEqual(
        warnings.map((warning) => warning.split(': ')[0]),
        [message],
      );
      if (keyboardName === 'portal' || keyboardName === 'kwin')
        assert.match(warnings[0], /held by kglobalaccel component "volknob-test-holder"/);
      assert.deepEqual(warningCodes, ['Warning VOLKNOB_KEY_HELD']);
    } finally {
      await holder.release();
    }
    // Whatever the listener took before the failure is free again.
    const other = await keyboard.hold('up');
    await other.release();
  }
  const listener = listen();
  await registered(listener);
  await stopped(listener);
});

test('a replaced process.emitWarning never turns a diagnostic into an exception', async () => {
  const saved = process.emitWarning;
  const uncaught = [];
  const onUncaught = (error) => uncaught.push(error);
  process.on('uncaughtException', onUncaught);
  const holder = await keyboard.hold('up');
  try {
    for (const replacement of [
      42,
      undefined,
      () => {
        throw new Error('from the application');
      },
    ]) {
      process.emitWarning = replacement;
      const listener = listen();
      assert.equal(await listener.promise, true);
      await new Promise((resolve) => setTimeout(resolve, 20));
    }
  } finally {
    process.emitWarning = saved;
    process.off('uncaughtException', onUncaught);
    await holder.release();
  }
  assert.deepEqual(uncaught, []);
});

test('a second start while one runs fails and leaves the first in charge', async () => {
  warningCodes.length = 0;
  const first = listen();
  const second = listen();
  assert.equal(await second.promise, true);
  await eventually('the warning', () => warnings.length > 0);
  assert.deepEqual(warnings, ['RegisterHotKey VK_VOLUME_UP failed']);
  assert.deepEqual(warningCodes, ['Warning VOLKNOB_KEY_HELD']);
  await registered(first);
  await pressEach(first, 'up');
  assert.deepEqual(second.levels, []);
  await stopped(first);
});

test('a start that throws leaves a running listener in charge: the stop still ends it', { timeout: 30000 }, async () => {
  const first = listen();
  await registered(first);
  assert.throws(() => volknob.startVolumeKeyListen(5), { name: 'Error', code: 'VOLKNOB_BAD_ARGUMENT' });
  await pressEach(first, 'up');
  await stopped(first);
});

function runFixture(name, env = {}) {
  return new Promise((resolve) => {
    const child = spawn(process.execPath, [path.join(fixtures, name)], {
      env: { ...process.env, ...env, VOLKNOB_MODULE: modulePath },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (chunk) => (stdout += chunk));
    child.stderr.on('data', (chunk) => (stderr += chunk));
    const pressing = setInterval(() => keyboard.press('up').catch(() => {}), 50);
    const guard = setTimeout(() => child.kill('SIGKILL'), 20000);
    // 'close', not 'exit': the output may still be on its way at the exit.
    child.on('close', (code, signal) => {
      clearInterval(pressing);
      clearTimeout(guard);
      resolve({ code, signal, stdout, stderr });
    });
  });
}

test('a throwing callback is an uncaught exception, and the listener goes on if it is handled', async () => {
  const unhandled = await runFixture('throwing-callback.js');
  assert.notEqual(unhandled.code, 0);
  assert.equal(unhandled.signal, null, 'no abort or crash');
  assert.match(unhandled.stderr, /Error: thrown from the callback/);
  assert.doesNotMatch(unhandled.stderr, /terminate called|FATAL|Aborted/);

  // The stop comes with the third error; a press already queued by then is
  // still delivered, and throws too.
  const handled = await runFixture('throwing-callback.js', { HANDLE_UNCAUGHT: '1' });
  assert.equal(handled.code, 0, handled.stderr);
  const [, caught, promise] = /^caught (\d+) errors, promise (\w+)$/m.exec(handled.stdout) ?? [];
  assert.ok(Number(caught) >= 3, handled.stdout);
  assert.equal(promise, 'true');
});

test('process exit and Worker termination while a listener runs do not hang', async () => {
  const exiting = await runFixture('exit-while-listening.js');
  assert.equal(exiting.code, 0, exiting.stderr);
  assert.match(exiting.stdout, /listening/);

  const worker = new Worker(path.join(fixtures, 'worker-listener.js'), { workerData: { modulePath } });
  const levels = [];
  worker.on('message', (level) => levels.push(level));
  await eventually('a level from the worker', async () => {
    await keyboard.press('up');
    return levels.length > 0;
  });
  assert.equal(await worker.terminate(), 1);
  // The worker's thread has ended and its keys are free for this thread.
  const listener = listen();
  await registered(listener);
  await stopped(listener);
});

// TSan maps its shadow memory at the start of every thread, which a capped
// address space cannot hold: there the cap fails the runtime, not the module.
const underTsan = /libtsan/.test(process.env.LD_PRELOAD ?? '');
test('a thread that cannot start is an Error, and nothing is left open', {
  skip: (process.platform !== 'linux' && 'uses prlimit') || (underTsan && 'TSan cannot run in the capped address space'),
}, async () => {
  const { execFileSync } = require('node:child_process');
  const child = spawn(process.execPath, [path.join(fixtures, 'no-thread.js')], {
    env: { ...process.env, VOLKNOB_MODULE: modulePath },
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  let stdout = '';
  child.stdout.on('data', (chunk) => (stdout += chunk));
  await eventually('the child to report its size', () => stdout.includes('\n'));
  const sizeKb = Number(stdout.trim());
  // A few MiB above what it maps now: too little for an 8 MiB thread stack.
  execFileSync('prlimit', ['--pid', String(child.pid), `--as=${(sizeKb + 4096) * 1024}`]);
  child.stdin.write('go\n');
  const guard = setTimeout(() => child.kill('SIGKILL'), 10000);
  const [code, signal] = await new Promise((resolve) => child.on('exit', (...args) => resolve(args)));
  clearTimeout(guard);
  assert.equal(signal, null, 'the process ended by itself');
  assert.equal(code, 0);
  const lines = stdout.trim().split('\n').slice(1);
  assert.equal(lines.length, 3, stdout);
  for (const line of lines.slice(0, 2)) assert.match(line, /^Error VOLKNOB_NO_THREAD: volknob: cannot start the listener thread: /);
  assert.equal(lines[2], 'stop gives undefined');
});

// The listener reads where its input system is when it starts: an X display
// with no server, no DISPLAY at all, or (fake) no input server. The warning
// names what is missing where the input system tells it.
const displayTakenAway = {
  x11: [
    ['DISPLAY', ':9999', 'RegisterHotKey VK_VOLUME_UP failed: no X server answers at :9999'],
    ['DISPLAY', undefined, 'RegisterHotKey VK_VOLUME_UP failed: DISPLAY is not set'],
  ],
  // The portal's warning goes on to say why, in the bus library's words.
  portal: [['DBUS_SESSION_BUS_ADDRESS', 'unix:path=/nonexistent/bus', /^RegisterHotKey VK_VOLUME_UP failed: /]],
  kwin: [['DBUS_SESSION_BUS_ADDRESS', 'unix:path=/nonexistent/bus', /^RegisterHotKey VK_VOLUME_UP failed: /]],
  fake: [['VOLKNOB_FAKE_DIR', '/nonexistent', 'RegisterHotKey VK_VOLUME_UP failed']],
}[keyboardName];

test('without a display the listener warns and ends', { skip: !displayTakenAway && 'no display to take away' }, async () => {
  for (const [name, value, warning] of displayTakenAway) {
    warnings.length = 0;
    warningCodes.length = 0;
    const saved = process.env[name];
    if (value === undefined) delete process.env[name];
    else process.env[name] = value;
    try {
      const listener = listen();
      assert.equal(await listener.promise, true);
    } finally {
      if (saved === undefined) delete process.env[name];
      else process.env[name] = saved;
    }
    await eventually('the warning', () => warnings.length > 0);
    assert.equal(warnings.length, 1, `${name}=${value}: ${warnings.join('; ')}`);
    if (warning instanceof RegExp) assert.match(warnings[0], warning, `${name}=${value}`);
    else assert.equal(warnings[0], warning, `${name}=${value}`);
    assert.deepEqual(warningCodes, ['Warning VOLKNOB_NO_DISPLAY'], `${name}=${value}`);
  }
});

test('the input server dying ends the listener with a warning', {
  skip: !keyboard?.caps.serverDeath && 'cannot kill the input server',
}, async () => {
  const listener = listen();
  await registered(listener);
  warningCodes.length = 0;
  await keyboard.kill();
  assert.equal(await listener.promise, true);
  await eventually('the warning', () => warnings.length > 0);
  assert.equal(warnings.length, 1);
  assert.deepEqual(warningCodes, ['Warning VOLKNOB_DISPLAY_LOST']);
  await keyboard.start();
  const again = listen();
  await registered(again);
  await stopped(again);
});
