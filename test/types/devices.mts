// Compiled only: volknob/devices from ESM, named and default exports, the
// device shape, the change events and the watcher's methods.
import { EventEmitter, once } from 'node:events';
import devices, { list, setVolume, setDefault, getInputMute, watch, type Device, type DeviceChange, type DeviceWatcherEvents, type VolknobErrorCode } from 'volknob/devices';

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
watcher.unref().ref().on('close', () => {}).close();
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

export { kind, applied, inputMuted, same, emitter, next, listening, code, madeDefault };
