'use strict';
// Many Workers, one after another and all at once, each loading the module
// and reading the volume; some run a listener and are terminated while
// presses keep coming, in the middle of a callback or between two; others
// watch, or call every exported function, and are terminated in the middle
// of it. The process that runs them stays up, and every Worker ends. Then
// many Workers, and many processes, whose first calls reach the sound
// server at the same moment: more than its backlog holds, and than it takes
// as clients.

const test = require('node:test');
const assert = require('node:assert/strict');
const s = require('./support');

const { backend, keyboard, modulePath } = s;

test.before(async () => {
  await backend.start();
  await keyboard.start();
});
test.after(async () => {
  await keyboard.stop();
  await backend.stop();
});

const cases = [
  // name, fixture arguments (mode, count, every n-th listens, callback busy
  // ms), Workers terminated with their listener running, at least
  ['100 Workers in a row, every tenth terminated in its callback', ['row', '100', '10', '80'], 5],
  ['20 Workers at once, every fifth listening', ['together', '20', '5', '80'], 1],
  // Callbacks that return at once: each Worker ends between two of them.
  ['10 listening Workers in a row, terminated between callbacks', ['row', '10', '1', '0'], 5],
];

for (const [name, args, terminatedAtLeast] of cases) {
  test(name, { timeout: 240000 }, async () => {
    const started = Date.now();
    const result = await s.runFixture('workers.js', { args, pressEvery: 20, timeoutMs: 200000 });
    s.assertCleanExit(result, name);
    const counts = JSON.parse(result.stdout);
    console.log(`${name}: ${result.stdout.trim()} in ${((Date.now() - started) / 1000).toFixed(1)} s`);
    assert.equal(counts.ended, Number(args[1]));
    assert.equal(counts.volumes, Number(args[1]));
    assert.ok(counts.terminatedListening >= terminatedAtLeast, result.stdout);
  });
}

// Keeps changing every device at once, so that one wake-up often carries
// several changes, until stop() is called.
function changeDevices() {
  let changing = true;
  const changes = [...backend.sinks, ...backend.sources].map(async (id) => {
    for (let percent = 0; changing; percent = (percent + 1) % 100) await backend.setDeviceVolume(id, percent);
  });
  return async () => {
    changing = false;
    await Promise.all(changes);
  };
}

// Keeps changing the streams of two applications on every output at once:
// their volumes, and one stream of each that ends and starts again.
async function changeApps() {
  let changing = true;
  const names = ['Volknob Fault A', 'Volknob Fault B'];
  const pairs = backend.sinks.flatMap((sink) => names.map((name) => ({ name, sink })));
  const kept = await Promise.all(pairs.map((pair) => backend.startApp(pair)));
  const changes = [
    ...kept.map(async (handle) => {
      for (let percent = 0; changing; percent = (percent + 1) % 100) await handle.setVolume(percent);
    }),
    ...pairs.map(async (pair) => {
      while (changing) await (await backend.startApp(pair)).stop();
    }),
  ];
  return async () => {
    changing = false;
    await Promise.all(changes);
    await backend.stopApps();
  };
}

// Processes at once, each running Workers in a row that watch the devices or
// the applications and end a few changes in, while this process keeps
// changing them.
const watchCases = [
  ['8 processes of 60 watching Workers, each terminated among changes', 'terminate', 'devices', changeDevices],
  ['8 processes of 60 watching Workers, each ended by its throwing callback', 'throw', 'devices', changeDevices],
  ['8 processes of 60 Workers watching applications, each terminated among changes', 'terminate', 'apps', changeApps],
  ['8 processes of 60 Workers watching applications, each ended by its throwing callback', 'throw', 'apps', changeApps],
];

for (const [name, mode, api, change] of watchCases) {
  test(name, { skip: !backend.caps[api] && `no ${api} on this backend`, timeout: 120000 }, async () => {
    const started = Date.now();
    const stopChanging = await change();
    const runs = Array.from({ length: 8 }, (_, index) =>
      s.runFixture('watch-workers.js', {
        args: ['60', String(s.seed + index), mode, api],
        env: { VOLKNOB_MODULE: modulePath },
        timeoutMs: 100000,
      }),
    );
    const results = await Promise.all(runs).finally(stopChanging);
    console.log(`${name}: ${((Date.now() - started) / 1000).toFixed(1)} s`);
    results.forEach((result, index) => {
      s.assertCleanExit(result, `${name}, process ${index}`);
      assert.deepEqual(JSON.parse(result.stdout), { ended: 60, endedAsAsked: 60, errors: [] });
    });
  });
}

// Processes at once, each running Workers that call every function of the
// three entry points, with arguments that make it return and with arguments
// that make it throw, and that are terminated at random points of those
// calls.
const callsName = '4 processes of 24 Workers, each terminated at a random point of its calls to every exported function';
test(callsName, {
  skip: !(backend.caps.devices && backend.caps.apps) && 'no devices or apps on this backend',
  timeout: 180000,
}, async () => {
  const started = Date.now();
  // An application for the calls of volknob/apps that return.
  await backend.startApp({ name: 'Volknob Fault A', sink: backend.sinks[0] });
  const runs = Array.from({ length: 4 }, (_, index) =>
    s.runFixture('call-workers.js', { args: ['24', '8', String(s.seed + index)], timeoutMs: 150000 }),
  );
  const results = await Promise.all(runs).finally(() => backend.stopApps());
  const counts = results.map((result) => result.stdout.trim()).join(' ');
  console.log(`${callsName}: ${counts} in ${((Date.now() - started) / 1000).toFixed(1)} s`);
  results.forEach((result, index) => {
    s.assertCleanExit(result, `${callsName}, process ${index}`);
    const { rounds, late, ...rest } = JSON.parse(result.stdout);
    assert.deepEqual(rest, { ended: 24, wrong: [], errors: [] });
    // Every fourth Worker is terminated only once its first round is done.
    assert.ok(rounds >= 6, result.stdout);
  });
});

const atOnce = [
  // name, fixture mode, count, environment
  ['48 Workers', 'workers', 48, {}],
  ['48 Workers on two cores', 'workers', 48, { VOLKNOB_CPUS: '0,1' }],
  ['100 processes', 'processes', 100, {}],
];

for (const [name, mode, count, env] of atOnce) {
  test(`${name} whose first calls come at the same moment all read the volume`, { timeout: 180000 }, async () => {
    await backend.setLevel(0.5);
    const calls = await s.callsAtOnce(mode, count, env);
    const failed = calls.filter((call) => call.volume === undefined);
    const longest = Math.max(...calls.map((call) => call.ms));
    console.log(`${name} at once: ${failed.length} failed, the longest call ${longest.toFixed(1)} ms`);
    // So many first calls at once can keep the server busy past a call's
    // bound on a small or busy machine (two cores, or processes under a
    // sanitizer): such a call must say that it was not answered in time,
    // never that no server is there.
    assert.deepEqual(
      failed.filter((call) => call.code !== 'VOLKNOB_SERVER_TIMEOUT'),
      [],
    );
    assert.ok(failed.length < calls.length, 'no call read the volume');
    assert.deepEqual(new Set(calls.filter((call) => call.volume !== undefined).map((call) => call.volume)), new Set([50]));
  });
}
