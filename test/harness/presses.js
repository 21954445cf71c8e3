'use strict';
// Presses of the volume keys for the listener suites, made so that a test
// waits for the event it checks instead of for a time.
//
// The listener drops a press that comes less than 10 ms after the last one
// it counted, judged by the press's own stamp where the input system gives
// one (X11 to the millisecond, Windows to its tick) and else by when the
// listener takes it (the fake platform). So presses go out spaced: at least
// the keyboard's `spacingMs` after the press before, which lets both count
// however late the listener takes stamped presses; and, where a test waits
// for a level, at least `afterLevelMs` after that level arrived, which the
// listener took before it, so that both count on every platform. These
// gaps are minimums, never a bet on how fast a press is delivered.
//
// pressEach() presses a key only once the level of the press before it has
// reached the callback, so what the callback sees is that press's doing and
// no later one's. registered() marks the end of the presses still on their
// way with one that the listener can only take after them.

const { delay, eventually } = require('./processes');

// The 10 ms debounce, and a margin.
const afterLevelMs = 15;

// `listener` wherever one is asked for: { levels }, the levels the callback
// got so far, in order.
function presses(volknob, keyboard) {
  // When the next press may go out (performance.now()).
  let nextPress = -Infinity;
  const notBefore = (ms) => (nextPress = Math.max(nextPress, performance.now() + ms));

  // Resolves once the next press may go out.
  async function spaced() {
    await delay(Math.max(0, nextPress - performance.now()));
  }

  // Presses `key`, spaced from the presses and levels before it.
  async function press(key) {
    await spaced();
    await keyboard.press(key);
    notBefore(keyboard.spacingMs);
  }

  // Waits until `check()` holds after a press, looking every millisecond so
  // that a run of presses is not slowed by the polling; the next press then
  // keeps clear of the one that brought it.
  async function delivered(what, check, timeoutMs = 10000) {
    await eventually(what, check, timeoutMs, 1);
    notBefore(afterLevelMs);
  }

  // Presses each key once the level of the one before arrived; resolves with
  // the level of each.
  async function pressEach(listener, ...keys) {
    const levels = [];
    for (const key of keys) {
      const before = listener.levels.length;
      await press(key);
      await delivered(`the level of a press of ${key} (${before} levels before it)`, () => listener.levels.length > before);
      levels.push(listener.levels[before]);
    }
    return levels;
  }

  // Presses each key spaced, without waiting for any level.
  async function pressApart(...keys) {
    for (const key of keys) await press(key);
  }

  // The start returns before the keys are registered. Presses volume up with
  // the step at 0, so that the level stays, until one delivers a level; then
  // presses mute, which the listener takes after every press before it: once
  // its -1 arrives, no press of the loop's is still on its way. Resolves with
  // the level that volume up delivered, the levels emptied, the step 1 and
  // the mute as it was.
  async function registered(listener) {
    const muted = volknob.getMute();
    volknob.setMute(false);
    volknob.setVolumeStep(0);
    // One press a quarter second, not one a spacing: presses of a burst
    // that a loaded listener takes together (where a press has no stamp of
    // its own, it is timed as taken) would leave one on its way behind the
    // level, for the mute press to meet within the debounce.
    let nextUp = -Infinity;
    // A desktop portal's chain on two busy cores can take many seconds to
    // bind the shortcuts.
    await delivered(
      'the keys to be registered',
      async () => {
        if (performance.now() >= nextUp) {
          await press('up');
          nextUp = performance.now() + 250;
        }
        return listener.levels.length > 0;
      },
      25000,
    );
    const level = listener.levels[0];
    // The listener registers the keys one after another, mute last: where
    // the input system tells, the mute press waits for its registration,
    // which a loaded machine can hold up past the first level.
    if (keyboard.isHeld) await eventually('the mute key registered', () => keyboard.isHeld('mute'));
    await press('mute');
    await delivered('the mute press behind the presses on their way', () => listener.levels.at(-1) === -1);
    listener.levels.length = 0;
    volknob.setMute(muted);
    volknob.setVolumeStep(1);
    return level;
  }

  return { spaced, press, pressEach, pressApart, delivered, registered };
}

module.exports = { presses };
