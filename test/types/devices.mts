// Compiled only: volknob/devices from ESM, named and default exports, the
// device shape, the change events and the watcher's methods.
import devices, { list, setVolume, setDefault, getInputMute, watch, type Device, type DeviceChange } from 'volknob/devices';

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

// @ts-expect-error an id is required
devices.getVolume();
// @ts-expect-error an id is a string
devices.setDefault(0);

export { kind, applied, inputMuted, same, madeDefault };
