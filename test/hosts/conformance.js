'use strict';
// What every JavaScript host must see of the module, as a plain script for
// hosts without node:test (Bun, Deno) and for every Node.js: the export
// table, the fixed texts, the argument errors, volume and mute on the
// backend's device, volknob/devices from the same module file, a Worker,
// and a listener that takes one real press.
// Prints one "ok"/"not ok" line per check and exits with 1 when one failed.
// Runs against VOLKNOB_BACKEND and VOLKNOB_MODULE like the JS suite, or with
// VOLKNOB_SERVERS=outside against the servers its environment names.

const assert = require('node:assert/strict');
const path = require('node:path');
const rig = process.env.VOLKNOB_SERVERS === 'outside' ? require('./outside') : require('../harness');
const { backend, devicePercent, keyboard, loadDevices, loadModule, modulePath, root, truncatedPercent } = rig;
const { presses } = require('../harness/presses');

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
];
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

// Where a host is known to depart from Node.js, what it departs in.
const host = process.versions.bun ? 'bun' : process.versions.deno ? 'deno' : 'node';
// Bun gives a module that registers itself an extra own key `exports`, the
// first one, pointing at the exports object itself.
const extraKeys = host === 'bun' ? ['exports'] : [];

const ARGUMENT_ERRORS = [
  ['setVolume', [], 'Not enough arguments'],
  ['setVolume', ['50'], 'Invalid arguments'],
  ['setVolume', [-1], 'Argument should be: 0 - 100'],
  ['setVolume', [101], 'Argument should be: 0 - 100'],
  ['setMute', [], 'Not enough arguments'],
  ['setMute', [1], 'Invalid arguments'],
  ['setVolumeStep', [], 'Not enough arguments'],
  ['setVolumeStep', [{}], 'Invalid arguments'],
  ['setVolumeStep', [11], 'Argument should be: 0 - 10'],
];

const readBack = (percent) => (backend.caps.exactFloat ? truncatedPercent(percent / 100) : percent);

const checks = [];
const check = (name, body, skip = '') => checks.push({ name, body, skip });

const volknob = loadModule();

check('exports are plain unnamed functions, in order', () => {
  assert.deepEqual(Object.keys(volknob), [...extraKeys, ...EXPORTS]);
  for (const name of EXPORTS) {
    const descriptor = Object.getOwnPropertyDescriptor(volknob, name);
    assert.equal(typeof descriptor.value, 'function', name);
    assert.ok(descriptor.writable && descriptor.enumerable && descriptor.configurable, name);
    assert.equal(descriptor.value.name, '', name);
  }
  for (const name of extraKeys) assert.equal(volknob[name], volknob, name);
});

check(
  'the package entry hands a native module on unchanged',
  () => {
    // It may pick the local build or the prebuild; either way the exports
    // object is a native module's own.
    const entry = require(root);
    const native = Object.values(require.cache).filter((cached) => cached.filename?.endsWith('.node'));
    assert.ok(native.some((cached) => cached.exports === entry));
    assert.deepEqual(Object.keys(entry), Object.keys(volknob));
  },
  `${process.platform}-${process.arch}` !== 'linux-x64' &&
    // node-gyp-build tries a local build first, and this tree's is linux-x64.
    'the local build in build/ is for linux-x64 and shadows the prebuild',
);

check(
  'volknob/devices of the package acts on the module of the package entry',
  () => {
    const entry = require(root);
    const devices = require(path.join(root, 'devices.js'));
    const output = devices.list().find((device) => device.kind === 'output' && device.isDefault).id;
    assert.equal(entry.setVolume(33), 33);
    assert.equal(devices.getVolume(output), readBack(33));
  },
  `${process.platform}-${process.arch}` !== 'linux-x64' && 'the local build in build/ is for linux-x64 and shadows the prebuild',
);

check('version and copyright are fixed texts', () => {
  assert.equal(volknob.version(1, 2), '1.0.2');
  assert.match(volknob.copyright(), /^Copyright © \d{4}-\d{4} volknob's authors$/);
});

check('argument errors are TypeErrors with fixed messages', () => {
  for (const [name, args, message] of ARGUMENT_ERRORS) {
    const call = `${name}(${args.map(String)})`;
    assert.throws(
      () => volknob[name](...args),
      (error) => {
        assert.equal(error.constructor, TypeError, call);
        assert.equal(error.message, message, call);
        return true;
      },
    );
  }
});

check('set then get across the whole range', async () => {
  for (let percent = 0; percent <= 100; percent++) {
    assert.equal(volknob.setVolume(percent), percent);
    assert.equal(volknob.getVolume(), readBack(percent), `percent ${percent}`);
  }
  volknob.setVolume(37);
  assert.equal(await devicePercent(), readBack(37));
});

check('mute is set on the device and read back', async () => {
  assert.equal(volknob.setMute(true), true);
  assert.equal(await backend.muted(), true);
  assert.equal(volknob.getMute(), true);
  assert.equal(volknob.setMute(false), false);
  assert.equal(await backend.muted(), false);
  assert.equal(volknob.getMute(), false);
});

check('volknob/devices and volknob/apps come from the same module file, and the core exports stay as they are', () => {
  for (const [lib, names] of [
    ['../../lib/devices', DEVICE_EXPORTS],
    ['../../lib/apps', APP_EXPORTS],
  ]) {
    const native = require(lib).loadNative(modulePath);
    assert.deepEqual(Reflect.ownKeys(native), names);
    for (const name of names) assert.equal(native[name].name, name);
    assert.ok(Array.isArray(native.list()), `${lib} lists`);
  }
  assert.deepEqual(Object.keys(volknob), [...extraKeys, ...EXPORTS]);
  assert.deepEqual(Object.getOwnPropertyNames(volknob), [...extraKeys, ...EXPORTS]);
  // The way in is one symbol that no enumeration sees.
  const key = Symbol.for('volknob.api');
  assert.deepEqual(Object.getOwnPropertySymbols(volknob), [key]);
  assert.equal(Object.getOwnPropertyDescriptor(volknob, key).enumerable, false);
  assert.equal(require(modulePath), volknob);
});

check('a write through either API reads back through the other at once', () => {
  const devices = loadDevices();
  const output = devices.list().find((device) => device.kind === 'output' && device.isDefault).id;
  for (const percent of [23, 71, 46]) {
    assert.equal(volknob.setVolume(percent), percent);
    assert.equal(devices.getVolume(output), readBack(percent), `core ${percent}`);
    assert.equal(devices.setVolume(output, percent + 1), percent + 1);
    assert.equal(volknob.getVolume(), readBack(percent + 1), `devices ${percent + 1}`);
  }
  assert.equal(devices.setMute(output, true), true);
  assert.equal(volknob.getMute(), true);
  assert.equal(volknob.setMute(false), false);
  assert.equal(devices.getMute(output), false);
});

check('every API loads in a Worker', async () => {
  const { Worker } = require('node:worker_threads');
  const lib = (name) => JSON.stringify(require.resolve(`../../lib/${name}`));
  const source = `const { parentPort } = require('node:worker_threads');
    const volknob = require(${JSON.stringify(modulePath)});
    const native = require(${lib('devices')}).loadNative(${JSON.stringify(modulePath)});
    const apps = require(${lib('apps')}).loadNative(${JSON.stringify(modulePath)});
    parentPort.postMessage({ core: Object.keys(volknob), devices: Object.keys(native), apps: Object.keys(apps), appList: Array.isArray(apps.list()),
      volume: volknob.getVolume(), listed: native.list().some((device) => device.isDefault && device.volume === volknob.getVolume()) });`;
  const worker = new Worker(source, { eval: true });
  const message = await new Promise((resolve, reject) => {
    worker.once('message', resolve);
    worker.once('error', reject);
    worker.once('exit', (code) => reject(new Error(`worker exited with ${code} before answering`)));
  });
  assert.deepEqual(message.core, [...extraKeys, ...EXPORTS]);
  assert.deepEqual(message.devices, DEVICE_EXPORTS);
  assert.deepEqual(message.apps, APP_EXPORTS);
  assert.equal(message.appList, true);
  assert.equal(message.listed, true);
  await worker.terminate();
});

check('it loads in a Worker', async () => {
  const { Worker } = require('node:worker_threads');
  const source = `require('node:worker_threads').parentPort.postMessage(require(${JSON.stringify(modulePath)}).version());`;
  const worker = new Worker(source, { eval: true });
  const message = await new Promise((resolve, reject) => {
    worker.once('message', resolve);
    worker.once('error', reject);
    worker.once('exit', (code) => reject(new Error(`worker exited with ${code} before answering`)));
  });
  assert.equal(message, '1.0.2');
  await worker.terminate();
});

check('a listener takes a press, changes the device and ends when stopped', async () => {
  await keyboard.start();
  try {
    volknob.setVolume(50);
    volknob.setMute(false);
    const listener = { levels: [] };
    const ended = volknob.startVolumeKeyListen((level) => listener.levels.push(level));
    try {
      const keys = presses(volknob, keyboard);
      await keys.registered(listener);
      volknob.setVolumeStep(5);
      assert.deepEqual(await keys.pressEach(listener, 'up'), [55]);
      assert.deepEqual(listener.levels, [55]);
      assert.equal(await devicePercent(), readBack(55));
    } finally {
      volknob.setVolumeStep(1);
      volknob.stopVolumeKeyListen();
    }
    assert.equal(await ended, true);
  } finally {
    await keyboard.stop();
  }
});

async function main() {
  console.log(
    `# ${host} ${host === 'node' ? process.version : process.versions[host]} ${process.platform}-${process.arch}, ${path.basename(modulePath)} on ${backend.name}`,
  );
  let failed = 0;
  await backend.start();
  try {
    for (const { name, body, skip } of checks) {
      if (skip) {
        console.log(`ok - ${name} # SKIP ${skip}`);
        continue;
      }
      try {
        await body();
        console.log(`ok - ${name}`);
      } catch (error) {
        failed++;
        console.log(`not ok - ${name}\n  ${String(error?.stack ?? error).replace(/\n/g, '\n  ')}`);
      }
    }
  } finally {
    await backend.stop();
  }
  console.log(`# ${checks.length - failed} of ${checks.length} passed`);
  return failed === 0 ? 0 : 1;
}

main().then(
  (code) => process.exit(code),
  (error) => {
    console.error(error);
    process.exit(1);
  },
);
