'use strict';
// The `code` of the errors, cause by cause, on the backend the run chose: no
// sound server, no default device and bad arguments, each from every
// function that can meet it, with the texts that the functions have always
// had. Unknown ids and a missing server in volknob/devices are in
// devices.test.js, the listener's warnings in listener.test.js.

const test = require('node:test');
const assert = require('node:assert/strict');
const { eventually } = require('../harness/processes');
const { backend, loadDevices, loadModule } = require('../harness');

const volknob = loadModule();
const devices = backend.caps.devices ? loadDevices() : null;
const [micA] = backend.sources ?? [];

// Every device taken away while the sound server still answers, and given
// back. The fake platform and the COM double take the defaults away
// themselves (their serverGone is the server); a pulse server has its null
// sinks and source unloaded, and the one that PipeWire puts in when no sink
// is left, and is restarted to bring them back.
const pulseLike = backend.pactl !== undefined;
const deviceModules = new Set(['module-null-sink', 'module-null-source', 'module-always-sink']);
async function devicesGone() {
  if (!pulseLike) {
    await backend.deviceGone();
    if (micA && backend.removeDevice) await backend.removeDevice(micA);
    return;
  }
  const { stdout } = await backend.pactl('list', 'short', 'modules');
  for (const line of stdout.split('\n')) {
    const [index, name] = line.split('\t');
    if (deviceModules.has(name)) await backend.pactl('unload-module', index);
  }
}
async function devicesBack() {
  if (!pulseLike) {
    await backend.deviceBack();
    if (!micA || !backend.removeDevice) return;
    // The input comes back active (COM double), or with the server's defaults (fake).
    if (backend.setDeviceState) {
      await backend.setDeviceState(micA, 1);
    } else {
      await backend.serverGone();
      await backend.serverBack();
    }
    return;
  }
  await backend.deviceGone();
  await backend.deviceBack();
}
const serverGone = backend.serverGone ?? backend.deviceGone;
const serverBack = backend.serverBack ?? backend.deviceBack;

// Whether `call` throws now; a server may take a moment to show a change.
function throws(call) {
  try {
    call();
    return false;
  } catch {
    return true;
  }
}

async function readsAgain() {
  await eventually('the default device again', () => !throws(() => volknob.getVolume()));
}

const core = [
  ['getVolume', () => volknob.getVolume()],
  ['setVolume', () => volknob.setVolume(30)],
  ['getMute', () => volknob.getMute()],
  ['setMute', () => volknob.setMute(false)],
];
const input = devices && [
  ['getInputVolume', () => devices.getInputVolume()],
  ['setInputVolume', () => devices.setInputVolume(30)],
  ['getInputMute', () => devices.getInputMute()],
  ['setInputMute', () => devices.setInputMute(false)],
];

test.before(() => backend.start());
test.after(() => backend.stop());

test('no sound server: the core functions say so by their code', { skip: !backend.caps.serverRestart && 'no server to stop' }, async () => {
  await serverGone();
  try {
    for (const [name, call] of core) {
      assert.throws(call, { name: 'TypeError', message: 'No default audio endpoint', code: 'VOLKNOB_NO_SERVER' }, name);
    }
  } finally {
    await serverBack();
  }
  await readsAgain();
});

test('no default device while the server answers: every function says so by its code', async () => {
  await devicesGone();
  try {
    await eventually('the default output gone', () => throws(() => volknob.getVolume()));
    for (const [name, call] of core) {
      assert.throws(call, { name: 'TypeError', message: 'No default audio endpoint', code: 'VOLKNOB_NO_DEVICE' }, name);
    }
    // The server takes the output and the input away one after the other.
    if (input) await eventually('the default input gone', () => throws(() => devices.getInputVolume()));
    for (const [name, call] of input ?? []) {
      assert.throws(call, { name: 'TypeError', message: 'No default audio input', code: 'VOLKNOB_NO_DEVICE' }, name);
    }
  } finally {
    await devicesBack();
  }
  await readsAgain();
});

test('bad arguments: the texts as they are, one code', () => {
  const cases = [
    [() => volknob.setVolume(), 'Not enough arguments'],
    [() => volknob.setVolume('40'), 'Invalid arguments'],
    [() => volknob.setVolume(101), 'Argument should be: 0 - 100'],
    [() => volknob.setVolume(-1), 'Argument should be: 0 - 100'],
    [() => volknob.setMute(), 'Not enough arguments'],
    [() => volknob.setMute(1), 'Invalid arguments'],
    [() => volknob.setVolumeStep(), 'Not enough arguments'],
    [() => volknob.setVolumeStep('2'), 'Invalid arguments'],
    [() => volknob.setVolumeStep(11), 'Argument should be: 0 - 10'],
  ];
  for (const [call, message] of cases) {
    assert.throws(call, { name: 'TypeError', message, code: 'VOLKNOB_BAD_ARGUMENT' }, message);
  }
});
