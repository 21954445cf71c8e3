'use strict';
// Volume and mute of the real default device, on the backend the run chose.

const test = require('node:test');
const assert = require('node:assert/strict');
const { backend, loadModule, truncatedPercent, devicePercent } = require('../harness');
const { eventually } = require('../harness/processes');

const volknob = loadModule();
const { caps } = backend;

// What getVolume gives after setVolume(n): a device that keeps the float
// shows the single-precision truncation (53 reads 52), a pulse server the percent.
const readBack = (percent) => (caps.exactFloat ? truncatedPercent(percent / 100) : percent);

const noEndpoint = (error) => error instanceof TypeError && error.message === 'No default audio endpoint';

test.before(() => backend.start());
test.after(() => backend.stop());

test('set then get across the whole range', async () => {
  for (let percent = 0; percent <= 100; percent++) {
    assert.equal(volknob.setVolume(percent), percent);
    assert.equal(volknob.getVolume(), readBack(percent), `percent ${percent}`);
    assert.equal(await devicePercent(), readBack(percent), `device at ${percent}`);
  }
});

test('a whole percent that another client set reads as that percent', { skip: !backend.setPercent && 'no other client' }, async () => {
  for (let percent = 0; percent <= 100; percent++) {
    await backend.setPercent(percent);
    assert.equal(volknob.getVolume(), percent, `set to ${percent} %`);
    assert.equal(volknob.getVolume(), await devicePercent(), `as the device shows ${percent} %`);
  }
});

test('setVolume converts its argument as a 32-bit integer', async () => {
  const cases = [
    [50.9, 50],
    [-0.5, 0],
    [NaN, 0],
    [Infinity, 0],
    [4294967346, 50],
    [30, 30],
  ];
  for (const [argument, applied] of cases) {
    await backend.setLevel(0.77);
    assert.equal(volknob.setVolume(argument, 99), applied, String(argument));
    assert.equal(volknob.getVolume(), readBack(applied), String(argument));
  }
});

test('getVolume reads what the device holds, truncated', async () => {
  for (const scalar of [0, 1, 0.25, 0.999, 0.256]) {
    await backend.setLevel(scalar);
    assert.equal(volknob.getVolume(), truncatedPercent(await backend.level()), String(scalar));
  }
});

test('argument errors leave the device alone', async () => {
  await backend.setLevel(0.33);
  await backend.setMute(false);
  for (const call of [() => volknob.setVolume(101), () => volknob.setVolume('1'), () => volknob.setMute(1)]) {
    assert.throws(call, TypeError);
  }
  assert.equal(await devicePercent(), readBack(33));
  assert.equal(await backend.muted(), false);
});

test('mute is set, read and left independent of the level', async () => {
  await backend.setLevel(0.6);
  assert.equal(volknob.setMute(true), true);
  assert.equal(await backend.muted(), true);
  assert.equal(volknob.getMute(), true);
  assert.equal(volknob.setMute(false, 'ignored'), false);
  assert.equal(await backend.muted(), false);
  assert.equal(volknob.getMute(), false);
  await backend.setMute(true);
  assert.equal(volknob.getMute(), true);
  assert.equal(volknob.getVolume(), truncatedPercent(0.6));
  await backend.setMute(false);
});

test('a write keeps the balance between channels', { skip: !caps.multiChannel && 'one-channel device' }, async () => {
  await backend.setChannels([0.8, 0.4]);
  volknob.setVolume(40);
  const [left, right] = await backend.channels();
  assert.ok(Math.abs(left - 0.4) < 0.001 && Math.abs(right - 0.2) < 0.001, `${left} ${right}`);
  assert.equal(volknob.getVolume(), 40);
});

test('a change of default device applies from the next call', { skip: !caps.defaultSwitch && 'one device' }, async () => {
  const [first, second] = backend.sinks;
  await backend.setLevel(0.2, first);
  await backend.setLevel(0.7, second);
  const firstLevel = await backend.level(first);
  assert.equal(volknob.getVolume(), await devicePercent(first));
  await backend.setDefault(second);
  assert.equal(volknob.getVolume(), await devicePercent(second));
  volknob.setVolume(45);
  volknob.setMute(true);
  assert.equal(await devicePercent(second), readBack(45));
  assert.equal(await backend.muted(second), true);
  assert.equal(await backend.level(first), firstLevel);
  assert.equal(await backend.muted(first), false);
  await backend.setMute(false, second);
  await backend.setDefault(first);
});

test('with no device: the device error, argument errors first, then recovery', async () => {
  await backend.deviceGone();
  try {
    for (const call of [() => volknob.getVolume(), () => volknob.setVolume(50), () => volknob.getMute(), () => volknob.setMute(true)]) {
      assert.throws(call, noEndpoint);
      // Repeated calls find nothing either, and cost no leak or hang.
      assert.throws(call, noEndpoint);
    }
    assert.throws(() => volknob.setVolume(101), { message: 'Argument should be: 0 - 100' });
    assert.throws(() => volknob.setMute('x'), { message: 'Invalid arguments' });
    assert.throws(() => volknob.setVolume(), { message: 'Not enough arguments' });
    assert.equal(volknob.setVolumeStep(3), undefined);
  } finally {
    await backend.deviceBack();
  }
  await backend.setLevel(0.42);
  assert.equal(volknob.getVolume(), await devicePercent());
  assert.equal(volknob.setVolume(64), 64);
  assert.equal(await devicePercent(), 64);
});

test('a hung server makes calls fail instead of hanging', { skip: !caps.serverHang && 'no server to stop' }, async () => {
  assert.equal(volknob.getVolume(), 64);
  backend.hang();
  try {
    // Each call gives up on the silent server within its deadline of a
    // second, telling it from a missing one.
    for (const call of [() => volknob.getVolume(), () => volknob.setMute(true)]) {
      const started = Date.now();
      assert.throws(call, (error) => noEndpoint(error) && error.code === 'VOLKNOB_SERVER_TIMEOUT');
      assert.ok(Date.now() - started < 1000, `${Date.now() - started} ms`);
    }
  } finally {
    backend.resume();
  }
  assert.equal(volknob.getVolume(), 64);
  // The mute went out before the call gave up, and the server may carry it
  // out once it goes on. On PulseAudio a write after it is the last word.
  // PipeWire's pulse server was seen to carry the late write out after a
  // later one, on a loaded machine: there the write goes again until it holds.
  if (backend.name === 'pipewire') {
    await eventually('the last write to hold', () => volknob.setMute(false) === false && volknob.getMute() === false);
  } else {
    assert.equal(volknob.setMute(false), false);
    assert.equal(volknob.getMute(), false);
  }
  assert.equal(await backend.muted(), false);
});
