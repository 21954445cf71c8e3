'use strict';
// The COM calls that one operation of the module makes, inside node.exe:
// the module's own calls of the COM runtime (CoInitialize and the rest),
// counted through its imports by the probe addon, and every call on the
// Core Audio double's objects, counted by the double with the module that
// made it. Shared by test/win/com-calls.test.js and test/win/com-counts.js.

const path = require('node:path');
const backend = require('../harness/backends/com-double');
const keyboard = require('./keyboard');
const { presses } = require('../harness/presses');

const modulePath = process.env.VOLKNOB_MODULE;
const volknob = require(modulePath);
const probe = require(process.env.VOLKNOB_COM_PROBE);
const keys = presses(volknob, keyboard);

// How the double names the module as a caller: its file's base name.
const moduleCaller = path
  .basename(modulePath)
  .replace(/\.[^.]*$/, '')
  .toLowerCase();

// Each operation from a known state of the default device: level 0.5
// unless `level`, unmuted unless `muted`, levels kept exactly unless
// `steps`, the device there unless `noDevice`, its volume control there
// unless `activationFails`, the calling thread without COM unless it is
// put in an `apartment` first. An operation is a call (`run`) or a press
// of a volume key (`key`).
const operations = [
  { name: 'getVolume', run: () => volknob.getVolume() },
  { name: 'setVolume', run: () => volknob.setVolume(40) },
  { name: 'getMute', run: () => volknob.getMute() },
  { name: 'setMute', run: () => volknob.setMute(true) },
  { name: 'press up', key: 'up' },
  { name: 'press down', key: 'down' },
  { name: 'press mute (mutes)', key: 'mute' },
  { name: 'press mute (unmutes)', key: 'mute', muted: true },
  { name: 'press up at 100 %', key: 'up', level: 1 },
  { name: 'press up, 1/32 steps', key: 'up', steps: 32 },
  { name: 'getVolume, no device', run: () => volknob.getVolume(), noDevice: true },
  { name: 'getVolume, no control', run: () => volknob.getVolume(), activationFails: true },
  { name: 'press up, no device', key: 'up', noDevice: true },
  { name: 'getVolume, caller in an STA', run: () => volknob.getVolume(), apartment: 'sta' },
  { name: 'getVolume, caller in the MTA', run: () => volknob.getVolume(), apartment: 'mta' },
];

// The volume-key listener, taking presses once its keys are registered
// (test/harness/presses.js): press(key) resolves with the level delivered
// for it.
async function startListener() {
  const listener = { levels: [] };
  const done = volknob.startVolumeKeyListen((level) => listener.levels.push(level));
  await keys.registered(listener);
  return {
    async press(key) {
      const [level] = await keys.pressEach(listener, key);
      return level;
    },
    async stop() {
      volknob.stopVolumeKeyListen();
      await done;
      await keyboard.stop();
    },
  };
}

let counting = false;

// The calls of one operation: `module`, what the module called, the COM
// runtime's functions by name and the double's methods as kind.Method;
// `others`, the calls on the double made by other code (the COM runtime,
// while it creates the enumerator), by caller; the objects `created`, the
// references `given` and `returned` by kind, and calls made on objects
// after their last Release. `listener` is needed for a key press.
async function callsOf(operation, listener) {
  if (!counting) {
    if (probe.countComCalls(modulePath) === 0) throw new Error('the module imports no COM runtime function');
    counting = true;
  }
  await backend.setLevel(operation.level ?? 0.5);
  await backend.setMute(operation.muted ?? false);
  await backend.quantise(operation.steps);
  await (operation.noDevice ? backend.deviceGone() : backend.deviceBack());
  await backend.activationFails(operation.activationFails ?? false);
  if (operation.apartment && probe.initialize(operation.apartment) !== 0) throw new Error('no COM apartment');
  let result, before, after, seen;
  try {
    await backend.resetComCalls();
    before = probe.comCalls();
    result = operation.key ? await listener.press(operation.key) : attempt(operation.run);
    after = probe.comCalls();
    seen = await backend.comCalls();
  } finally {
    await backend.stopComCalls();
    if (operation.apartment) probe.uninitialize();
    await backend.deviceBack();
    await backend.activationFails(false);
    await backend.quantise(undefined);
  }

  const module = {};
  for (const [name, count] of Object.entries(after)) if (count > before[name]) module[name] = count - before[name];
  Object.assign(module, seen.calls[moduleCaller]);
  const others = { ...seen.calls };
  delete others[moduleCaller];
  const { created, given, returned, releasedCalls } = seen;
  return { result, module, others, created, given, returned, releasedCalls };
}

// The value, or the message of what it threw.
function attempt(call) {
  try {
    return call();
  } catch (error) {
    return `${error.constructor.name}: ${error.message}`;
  }
}

module.exports = { operations, startListener, callsOf, moduleCaller };
