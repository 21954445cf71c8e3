// Compiled only (tsc --noEmit -p test/types): every export, as a CommonJS
// consumer sees it through the package's own name.
import volknob = require('volknob');

import type { VolumeKeyLevel } from 'volknob';

const v: string = volknob.version();
const c: string = volknob.copyright();

const percent: number = volknob.getVolume();
const applied: number = volknob.setVolume(40);
const muted: boolean = volknob.getMute();
const mutedNow: true = volknob.setMute(true);
const unmuted: false = volknob.setMute(false);
const toggled: boolean = volknob.setMute(!muted);
const stepResult: void = volknob.setVolumeStep(5);

const ended: Promise<true> = volknob.startVolumeKeyListen(function (level) {
  const l: VolumeKeyLevel = level;
  const n: number = level;
  if (l === -1) console.log('muted', n, this);
});
ended.then((value) => {
  const t: true = value;
  return t;
});
const stopped: void = volknob.stopVolumeKeyListen();

// @ts-expect-error the mute state is a boolean, not a number
volknob.setMute(1);
// @ts-expect-error the volume is a number of percent
volknob.setVolume('40');
// @ts-expect-error setVolume needs its percent
volknob.setVolume();
// @ts-expect-error the listener needs a callback
volknob.startVolumeKeyListen();
// @ts-expect-error the callback gets a number, not a string
volknob.startVolumeKeyListen((level: string) => level);
// @ts-expect-error the promise never resolves with false
const wrong: Promise<false> = volknob.startVolumeKeyListen(() => {});
// @ts-expect-error getVolume returns a number
const notAString: string = volknob.getVolume();

export { applied, c, mutedNow, notAString, percent, stepResult, stopped, toggled, unmuted, v, wrong };
