// Compiled only: the ESM entry's named and default exports.
import volknob, {
  copyright,
  getMute,
  getVolume,
  setMute,
  setVolume,
  setVolumeStep,
  startVolumeKeyListen,
  stopVolumeKeyListen,
  type VolknobError,
  version,
} from 'volknob';

const percent: number = getVolume();
const same: number = volknob.getVolume();
const applied: number = setVolume(percent);
const muted: boolean = setMute(!getMute());
setVolumeStep(2);
const ended: Promise<true> = startVolumeKeyListen((level) => console.log(level));
stopVolumeKeyListen();
const text: string = `${version()} ${copyright()}`;
const failure: VolknobError = Object.assign(new TypeError('No default audio endpoint'), { code: 'VOLKNOB_NO_SERVER' as const });

// @ts-expect-error there is no such export
import { setBalance } from 'volknob';

export { applied, ended, failure, muted, same, setBalance, text };
