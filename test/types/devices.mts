// Compiled only: volknob/devices from ESM, named and default exports, the
// device shape, the change events and the watcher's methods.
import { type EventEmitter, once } from 'node:events';
import devices, {
  type Device,
  type DeviceChange,
  type DeviceWatcherEvents,
  getInputMute,
  list,
  setDefault,
  setVolume,
  type VolknobErrorCode,
  watch,
} from 'volknob/devices';

const all: Device[] = list();
const first: Device | undefined = all[0];
const kind: 'output' | 'input' | undefined = first?.kind;
const applied: number = setVolume(first?.id ?? 'sinkA', 40);
const inputMuted: boolean = getInputMute();
const same: number = devices.getVolume('sinkA');
const madeDefault: string = setDefault(first?.id ?? 'sinkB');

const watcher = watch((change: DeviceChange) => {
  if (change.type === 'disconnected' || change.type === 'reconnected') return;
  const volume: number = change.device.volume;
  console.log(volume);
});
watcher
  .unref()
  .ref()
  .on('close', () => {})
  .close();
const emitter: EventEmitter = watcher;
const next: Promise<unknown[]> = once(watcher, 'change');
const payload: DeviceWatcherEvents['change'] = [{ type: 'reconnected' }];
watcher.emit('change', ...payload);
const listening: number = watcher.listenerCount('change');
const code: VolknobErrorCode = 'VOLKNOB_UNKNOWN_DEVICE';

// @ts-expect-error an id is required
devices.getVolume();
// @ts-expect-error an id is a string
devices.setDefault(0);

export { applied, code, emitter, inputMuted, kind, listening, madeDefault, next, same };
