'use strict';
// The module as the host sees it: registration, export table, fixed texts,
// the call boundary and the argument errors of every exported function.

const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync, spawnSync } = require('node:child_process');
const path = require('node:path');
const { root, backend, modulePath, loadModule } = require('../harness');

const volknob = loadModule();

const EXPORTS = [
  'version',
  'copyright',
  'startVolumeKeyListen',
  'stopVolumeKeyListen',
  'setVolumeStep',
  'getVolume',
  'setVolume',
  'getMute',
  'setMute',
].filter((name) => name in volknob || !/VolumeKeyListen/.test(name));

test('exports are plain unnamed functions, in order', () => {
  assert.deepEqual(Object.keys(volknob), EXPORTS);
  for (const name of EXPORTS) {
    const descriptor = Object.getOwnPropertyDescriptor(volknob, name);
    assert.equal(typeof descriptor.value, 'function', name);
    assert.ok(descriptor.writable && descriptor.enumerable && descriptor.configurable, name);
    assert.equal(descriptor.value.name, '', name);
  }
});

test('the package entry hands a native module on unchanged', { skip: !backend.caps.elfSymbols && 'only the shipped Linux module' }, () => {
  const entry = require(root);
  // It may pick a shipped prebuild or the local build; either way the exports
  // object is the native module's own.
  const native = Object.values(require.cache).filter((cached) => cached.filename.endsWith('.node'));
  assert.ok(native.some((cached) => cached.exports === entry));
  assert.deepEqual(Object.keys(entry), EXPORTS);
});

test('version and copyright are fixed texts, whatever the call', () => {
  const { version, copyright } = volknob;
  for (const call of [() => volknob.version(), () => version(1, 2, 3), () => version.call(null)]) {
    assert.equal(call(), '1.0.2');
  }
  const notice = copyright();
  assert.match(notice, /^Copyright © \d{4}-\d{4} volknob's authors$/);
  assert.equal(Buffer.from(notice, 'utf8').includes(Buffer.from([0xc2, 0xa9])), true);
  assert.equal(copyright('ignored'), notice);
});

// volknob/devices and volknob/apps reach the same library through a function
// that the core exports keep under a registered symbol, out of their keys.
test('the core exports make the table of volknob/devices or volknob/apps under one hidden symbol, and nothing else changes', () => {
  const DEVICE_EXPORTS = [
    'list',
    'getVolume',
    'setVolume',
    'getMute',
    'setMute',
    'setDefault',
    'getInputVolume',
    'setInputVolume',
    'getInputMute',
    'setInputMute',
    'watch',
  ];
  const APP_EXPORTS = ['list', 'getVolume', 'setVolume', 'getMute', 'setMute', 'watch', 'forgetKept'];
  const key = Symbol.for('volknob.api');
  assert.deepEqual(Reflect.ownKeys(volknob), [...EXPORTS, key]);
  const { value: api, ...attributes } = Object.getOwnPropertyDescriptor(volknob, key);
  assert.deepEqual(attributes, { writable: false, enumerable: false, configurable: true });
  assert.deepEqual(Object.keys(volknob), EXPORTS);
  assert.equal(JSON.stringify(volknob), '{}');
  for (const [name, names] of [
    ['devices', DEVICE_EXPORTS],
    ['apps', APP_EXPORTS],
  ]) {
    const table = api(name);
    assert.deepEqual(Reflect.ownKeys(table), names);
    for (const each of names) assert.equal(table[each].name, each);
    assert.notEqual(api(name).list, table.list, 'each call makes a table of its own');
  }
  for (const name of ['core', '', 42, undefined]) {
    assert.throws(() => api(name), {
      name: 'TypeError',
      message: `volknob: the native module has no API named "${typeof name === 'string' ? name : ''}"`,
    });
  }
  // version() is the version text and nothing more, whatever it is given.
  const asking = Object.defineProperty({}, 'volknob:api', { value: 'devices', configurable: true });
  assert.equal(volknob.version(asking), '1.0.2');
  assert.deepEqual(Reflect.ownKeys(asking), ['volknob:api']);
  assert.deepEqual(Reflect.ownKeys(volknob), [...EXPORTS, key]);
  assert.equal(require(modulePath), volknob);
});

test("the one exported symbol is the host's init function", { skip: !backend.caps.elfSymbols && 'only the shipped Linux module' }, () => {
  const dynamic = execFileSync('nm', ['-D', '--defined-only', modulePath], { encoding: 'utf8' });
  assert.deepEqual(
    dynamic
      .trim()
      .split('\n')
      .map((line) => line.split(' ').slice(1).join(' ')),
    ['T napi_register_module_v1'],
  );
  const strings = execFileSync('strings', [modulePath], { encoding: 'utf8' });
  assert.match(strings, /^src\/addon\/addon\.cc$/m);
  assert.doesNotMatch(strings, new RegExp(path.join(root, 'src').replace(/[/\\.]/g, '\\$&')));
});

test('it loads in any number of Workers, one after another or side by side, and in the main thread after them', () => {
  for (const holdFirst of ['', '1']) {
    const output = execFileSync(process.execPath, [path.join(__dirname, 'fixtures', 'workers-load.js')], {
      env: { ...process.env, VOLKNOB_MODULE: modulePath, HOLD_FIRST: holdFirst },
      encoding: 'utf8',
      timeout: 60000,
    });
    const loads = output.trim().split('\n');
    assert.deepEqual(loads, Array(loads.length).fill('ok'), `main thread holding it first: ${Boolean(holdFirst)}`);
    assert.equal(loads.length, holdFirst ? 9 : 8);
  }
});

// The module starts loading the sound library on a thread of its own as it
// loads; a process or Worker that ends meanwhile neither waits for it nor
// crashes in its teardown.
const EARLY_ENDS = [
  ['exits right after loading it', 'require(m); process.exit(0)'],
  ['ends on its own right after loading it', 'require(m)'],
  ['calls at once, then exits', 'try { require(m).getMute(); } catch {} process.exit(0)'],
  [
    'ends a Worker right after the Worker loaded it',
    `
    const { Worker } = require('node:worker_threads');
    const w = new Worker("require(process.env.VOLKNOB_MODULE); require('node:worker_threads').parentPort.postMessage(0)", { eval: true });
    w.once('message', () => w.terminate());
    w.once('exit', () => process.exit(0));`,
  ],
  [
    'exits while a Worker loads it',
    `
    const { Worker } = require('node:worker_threads');
    new Worker('require(process.env.VOLKNOB_MODULE)', { eval: true });
    setImmediate(() => process.exit(0));`,
  ],
];

test('a process that ends while the module loads the sound library ends cleanly and at once', () => {
  for (const [name, body] of EARLY_ENDS) {
    for (let i = 0; i < 5; i++) {
      const script = `const m = process.env.VOLKNOB_MODULE; ${body}`;
      const run = spawnSync(process.execPath, ['-e', script], {
        env: { ...process.env, VOLKNOB_MODULE: modulePath },
        encoding: 'utf8',
        timeout: 30000,
      });
      assert.deepEqual([run.status, run.signal, run.stderr], [0, null, ''], name);
    }
  }
});

// Argument errors come before the device is touched, so they hold with or
// without one; the device file checks that they leave it alone.
const ARGUMENT_ERRORS = [
  ['setVolume', [], 'Not enough arguments'],
  ['setVolume', [undefined], 'Invalid arguments'],
  ['setVolume', ['50'], 'Invalid arguments'],
  ['setVolume', [null], 'Invalid arguments'],
  ['setVolume', [50n], 'Invalid arguments'],
  ['setVolume', [-1], 'Argument should be: 0 - 100'],
  ['setVolume', [101], 'Argument should be: 0 - 100'],
  ['setVolume', [2147483648], 'Argument should be: 0 - 100'],
  ['setVolume', [4294967295], 'Argument should be: 0 - 100'],
  ['setMute', [], 'Not enough arguments'],
  ['setMute', [1], 'Invalid arguments'],
  ['setMute', ['true'], 'Invalid arguments'],
  ['setMute', [undefined], 'Invalid arguments'],
  ['setVolumeStep', [], 'Not enough arguments'],
  ['setVolumeStep', ['5'], 'Invalid arguments'],
  ['setVolumeStep', [{}], 'Invalid arguments'],
  ['setVolumeStep', [-1], 'Argument should be: 0 - 10'],
  ['setVolumeStep', [11], 'Argument should be: 0 - 10'],
  ['setVolumeStep', [4294967307], 'Argument should be: 0 - 10'],
];

test('argument errors are TypeErrors with fixed messages', () => {
  for (const [name, args, message] of ARGUMENT_ERRORS) {
    assert.throws(
      () => volknob[name](...args),
      (error) => {
        assert.equal(error.constructor, TypeError, `${name}(${args.map(String)})`);
        assert.equal(error.message, message, `${name}(${args.map(String)})`);
        return true;
      },
    );
  }
});

test('setVolumeStep accepts the whole range and converts like the host', () => {
  for (const step of [0, 10, 2.7, -0.5, NaN, Infinity, 4294967301, 5, 1]) {
    assert.equal(volknob.setVolumeStep(step, 'ignored'), undefined, String(step));
  }
});
