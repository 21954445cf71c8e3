'use strict';
// The exact COM calls of every operation: each JavaScript call and each
// volume-key press opens the default device afresh (CoInitialize, the
// enumerator, the default endpoint, its volume control), does its reads and
// writes and gives everything back, nothing cached in between. Runs inside
// node.exe, started by test/win/run.js.

const test = require('node:test');
const assert = require('node:assert/strict');
const backend = require('../harness/backends/com-double');
const { operations, startListener, callsOf } = require('./com-calls');

const noEndpoint = 'TypeError: No default audio endpoint';
// The open and its release, around every operation that finds a device.
const open = {
  CoInitialize: 1,
  CoCreateInstance: 1,
  'enumerator.GetDefaultAudioEndpoint': 1,
  'device.Activate': 1,
  'enumerator.Release': 1,
  'device.Release': 1,
  'volume.Release': 1,
  CoUninitialize: 1,
};
const noDevice = {
  CoInitialize: 1,
  CoCreateInstance: 1,
  'enumerator.GetDefaultAudioEndpoint': 1,
  'enumerator.Release': 1,
  CoUninitialize: 1,
};
const noControl = { ...open };
delete noControl['volume.Release'];
const withoutCoUninitialize = { ...open };
delete withoutCoUninitialize.CoUninitialize;
const everyObject = { enumerator: 1, device: 1, volume: 1 };
const getLevel = 'volume.GetMasterVolumeLevelScalar';
const setLevel = 'volume.SetMasterVolumeLevelScalar';

// By operation: the value it gives, the calls the module makes, and the
// objects of the double it gets.
const expected = {
  getVolume: [50, { ...open, [getLevel]: 1 }, everyObject],
  setVolume: [40, { ...open, [setLevel]: 1 }, everyObject],
  getMute: [false, { ...open, 'volume.GetMute': 1 }, everyObject],
  setMute: [true, { ...open, 'volume.SetMute': 1 }, everyObject],
  // A press reads the level, writes the next and reads back what the
  // device holds.
  'press up': [51, { ...open, [getLevel]: 2, [setLevel]: 1 }, everyObject],
  'press down': [49, { ...open, [getLevel]: 2, [setLevel]: 1 }, everyObject],
  'press mute (mutes)': [-1, { ...open, 'volume.GetMute': 1, 'volume.SetMute': 1 }, everyObject],
  // Unmuting reports the level, so it reads it.
  'press mute (unmutes)': [50, { ...open, 'volume.GetMute': 1, 'volume.SetMute': 1, [getLevel]: 1 }, everyObject],
  // Up at full scale has nothing to write.
  'press up at 100 %': [100, { ...open, [getLevel]: 1 }, everyObject],
  // 0.51, 0.52 and 0.53 are all kept as 16/32; 0.54 moves it to 17/32. The
  // device is asked for its steps once the first write left it where it was.
  'press up, 1/32 steps': [53, { ...open, [getLevel]: 5, [setLevel]: 4, 'volume.GetVolumeStepInfo': 1 }, everyObject],
  'getVolume, no device': [noEndpoint, noDevice, { enumerator: 1 }],
  'getVolume, no control': [noEndpoint, noControl, { enumerator: 1, device: 1 }],
  'press up, no device': [0, noDevice, { enumerator: 1 }],
  // On a thread already in an STA the module's CoInitialize adds to the
  // caller's and its CoUninitialize takes that off again; a thread in the
  // MTA refuses it (RPC_E_CHANGED_MODE), and then nothing is undone.
  'getVolume, caller in an STA': [50, { ...open, [getLevel]: 1 }, everyObject],
  'getVolume, caller in the MTA': [50, { ...withoutCoUninitialize, [getLevel]: 1 }, everyObject],
};

const sum = (counts, method) => Object.values(counts).reduce((total, calls) => total + (calls[method] ?? 0), 0);

test('each operation makes exactly its COM calls, and gives back every reference it took', async (t) => {
  await backend.start();
  const listener = await startListener();
  t.after(() => listener.stop());
  assert.deepEqual(
    operations.map(({ name }) => name),
    Object.keys(expected),
    'an expectation for every operation',
  );
  for (const operation of operations) {
    const [result, module, created] = expected[operation.name];
    const calls = await callsOf(operation, listener);
    const what = operation.name;
    assert.equal(calls.result, result, `${what}: its value`);
    assert.deepEqual(calls.module, module, `${what}: the module's calls`);
    // What the COM runtime does inside CoCreateInstance: one class object
    // asked for, one enumerator made.
    assert.equal(sum(calls.others, 'server.DllGetClassObject'), 1, `${what}: one class object`);
    assert.equal(sum(calls.others, 'factory.CreateInstance'), 1, `${what}: one enumerator made`);
    assert.deepEqual(calls.created, created, `${what}: the objects made`);
    assert.deepEqual(calls.returned, calls.given, `${what}: every reference given back`);
    assert.equal(calls.releasedCalls, 0, `${what}: no call on a released object`);
  }
});

// The counts themselves, on a caller that keeps the volume control (a
// leak), then releases it twice: the reference shows as not given back,
// and the second Release as a call on a released object, each counted for
// the code that made it.
test('the double shows a reference kept, and a Release too many, by the caller that made them', async (t) => {
  await backend.start();
  await backend.resetComCalls();
  t.after(() => backend.stopComCalls());
  const probe = require(process.env.VOLKNOB_COM_PROBE);
  assert.equal(probe.initialize('sta'), 0);
  t.after(() => probe.uninitialize());
  assert.equal(probe.holdVolume(), 0);
  const held = await backend.comCalls();
  assert.deepEqual(held.calls.com_probe, {
    'enumerator.GetDefaultAudioEndpoint': 1,
    'enumerator.Release': 1,
    'device.Activate': 1,
    'device.Release': 1,
  });
  assert.deepEqual([held.given.volume, held.returned.volume], [1, undefined], 'the volume control is held');
  assert.equal((await backend.liveObjects()).volume, 1);

  assert.equal(probe.releaseHeldVolume(), 0, 'the last reference');
  assert.equal(probe.releaseHeldVolume(), 0, 'a husk');
  const released = await backend.comCalls();
  assert.equal(released.calls.com_probe['volume.Release'], 2);
  assert.deepEqual([released.given.volume, released.returned.volume], [1, 1]);
  assert.equal(released.releasedCalls, 1, 'the second Release came after the last');
});
