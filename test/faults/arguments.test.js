'use strict';
// Random calls of the nine functions: random argument types, values, counts
// and receivers. Each call gives what the README documents, or one of the
// documented errors, and a refused call leaves the device as it was.

const test = require('node:test');
const assert = require('node:assert/strict');
const s = require('./support');

const { backend, keyboard, random } = s;
const volknob = s.loadModule();

test.before(async () => {
  await backend.start();
  await keyboard.start();
});
test.after(async () => {
  await s.stopAll(volknob);
  await keyboard.stop();
  await backend.stop();
});

const throwing = () => {
  throw new Error('read by the module');
};
// Values that a careless check could read, convert or call.
const hostile = () => [
  new Proxy({}, { get: throwing, has: throwing, ownKeys: throwing, getPrototypeOf: throwing }),
  { valueOf: throwing, toString: throwing, [Symbol.toPrimitive]: throwing },
  Object.create(null),
  new Number(50),
  new Boolean(true),
  new String('50'),
  new Date(0),
  new Uint8Array(4),
  [50],
  [],
  {},
  Symbol('50'),
  50n,
  '',
  '50',
  'true',
  null,
  undefined,
  true,
  false,
];
const numbers = [
  0,
  -0,
  1,
  10,
  11,
  99,
  100,
  101,
  -1,
  0.5,
  9.99,
  10.5,
  100.99,
  -0.99,
  NaN,
  Infinity,
  -Infinity,
  2 ** 31,
  2 ** 31 - 1,
  -(2 ** 31),
  2 ** 32,
  2 ** 32 + 50,
  2 ** 32 + 5,
  2 ** 53,
  Number.MAX_VALUE,
  Number.MIN_VALUE,
  1e21,
];

function randomValue() {
  const roll = random.next();
  if (roll < 0.35) return random.pick(numbers);
  if (roll < 0.55) return random.int(400) - 150 + (random.chance(0.3) ? random.next() : 0);
  if (roll < 0.65) return () => {};
  return random.pick(hostile());
}

const NAMES = [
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
const int32 = (number) => number | 0;
const typeError = (message) => ({ error: TypeError, message });

// What a call with these arguments must give.
function expected(name, args) {
  const [first] = args;
  const needs = (type, then) => {
    if (args.length === 0) return typeError('Not enough arguments');
    if (typeof first !== type) return typeError('Invalid arguments');
    return then();
  };
  const ranged = (max, message, then) =>
    needs('number', () => {
      const value = int32(first);
      return value >= 0 && value <= max ? then(value) : typeError(message);
    });
  switch (name) {
    case 'version':
      return { value: '1.0.2' };
    case 'copyright':
      return { value: "Copyright \u00a9 2025-2026 volknob's authors" };
    case 'stopVolumeKeyListen':
      return { value: undefined };
    case 'getVolume':
      return { type: 'number' };
    case 'getMute':
      return { type: 'boolean' };
    case 'setVolume':
      return ranged(100, 'Argument should be: 0 - 100', (value) => ({ value, volume: value }));
    case 'setVolumeStep':
      return ranged(10, 'Argument should be: 0 - 10', () => ({ value: undefined }));
    case 'setMute':
      return needs('boolean', () => ({ value: first, muted: first }));
    case 'startVolumeKeyListen':
      return typeof first === 'function' ? { listener: true } : { error: Error };
    default:
      throw new Error(`no function ${name}`);
  }
}

const callText = (name, args) =>
  `${name}(${args
    .map((arg) => {
      try {
        return typeof arg === 'symbol' ? arg.toString() : typeof arg === 'bigint' ? `${arg}n` : (JSON.stringify(arg) ?? String(arg));
      } catch {
        return typeof arg;
      }
    })
    .join(', ')})`;

test('random calls give the documented results or errors, and a refused call leaves the device alone', { timeout: 240000 }, async () => {
  const calls = 1000;
  let device = { level: await backend.level(), muted: await backend.muted() };
  const tally = { accepted: 0, refused: 0, listeners: 0 };
  for (let call = 0; call < calls; call++) {
    const name = random.pick(NAMES);
    const args = Array.from({ length: random.int(4) }, randomValue);
    // A first argument of the right type now and then, so the checks past
    // the type are reached too.
    if (args.length > 0 && random.chance(0.4)) {
      if (name === 'setMute') args[0] = random.chance(0.5);
      if (name === 'setVolume' || name === 'setVolumeStep') args[0] = random.pick(numbers);
      if (name === 'startVolumeKeyListen') args[0] = () => {};
    }
    const receiver = random.pick([undefined, null, volknob, {}, 42]);
    const what = callText(name, args);
    const want = expected(name, args);
    let result;
    let thrown = null;
    try {
      result = Reflect.apply(volknob[name], receiver, args);
    } catch (error) {
      thrown = error;
    }
    if (want.error) {
      assert.ok(thrown, `${what} should throw`);
      assert.equal(thrown.constructor, want.error, `${what}: ${thrown.constructor.name}: ${thrown.message}`);
      if (want.message) assert.equal(thrown.message, want.message, what);
      tally.refused++;
      const now = { level: await backend.level(), muted: await backend.muted() };
      assert.deepEqual(now, device, `${what} changed the device`);
      continue;
    }
    assert.equal(thrown, null, `${what} threw ${thrown}`);
    tally.accepted++;
    if (want.listener) {
      tally.listeners++;
      assert.ok(result instanceof Promise, what);
      volknob.stopVolumeKeyListen();
      assert.equal(await s.within(`the end of ${what}`, result), true, what);
    } else if (want.type) {
      assert.equal(typeof result, want.type, what);
    } else {
      assert.equal(result, want.value, what);
    }
    if (want.volume !== undefined) {
      // A device that keeps the float reads back its truncated product (53 reads 52).
      const readBack = backend.caps.exactFloat ? s.truncatedPercent(want.volume / 100) : want.volume;
      assert.equal(volknob.getVolume(), readBack, what);
      device = { ...device, level: await backend.level() };
    }
    if (want.muted !== undefined) {
      assert.equal(await backend.muted(), want.muted, what);
      device = { ...device, muted: want.muted };
    }
  }
  console.log(`${calls} calls: ${tally.accepted} accepted (${tally.listeners} listeners), ${tally.refused} refused`);
  assert.ok(tally.refused > 0 && tally.accepted > 0);
});
