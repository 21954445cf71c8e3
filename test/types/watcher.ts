// Compiled only: the watcher is the EventEmitter that it is, with typed
// events, as node:events' helpers and a plain EventEmitter see it; and the
// error codes a program branches on.
import { type EventEmitter, on, once } from 'node:events';

import devices = require('volknob/devices');
import volknob = require('volknob');

import type { VolknobError, VolknobErrorCode } from 'volknob';
import type { DeviceChange, VolknobError as DevicesError, DeviceWatcher } from 'volknob/devices';

async function follow(watcher: DeviceWatcher): Promise<number> {
  const emitter: EventEmitter = watcher;
  const [first] = await once(watcher, 'change');
  for await (const [next] of on(watcher, 'change')) {
    console.log(first, next);
    break;
  }
  watcher.on('change', (change) => {
    const type: DeviceChange['type'] = change.type;
    if (change.type === 'default') console.log(type, change.device.isDefault);
    // Every change can be asked for its device; a server's change has none.
    const id: string | undefined = change.device?.id;
    if (change.type === 'disconnected') {
      const none: undefined = change.device;
      console.log(none);
    }
    console.log(id);
  });
  watcher.once('close', () => {});
  const emitted: boolean = watcher.emit('change', { type: 'disconnected' });
  watcher.emit('close');
  emitter.emit('change', { type: 'reconnected' });
  // @ts-expect-error a change is a DeviceChange
  watcher.emit('change', 42);
  // @ts-expect-error close carries nothing
  watcher.on('close', (reason: string) => console.log(reason));
  // @ts-expect-error there is no such event
  watcher.on('chnage', () => {});
  console.log(emitted);
  return watcher.listenerCount('change') + watcher.listenerCount('close', () => {});
}

function codeOf(call: () => unknown): VolknobErrorCode | null {
  try {
    call();
    return null;
  } catch (error) {
    const code: VolknobErrorCode = (error as VolknobError).code;
    const same: DevicesError = error as VolknobError;
    switch (same.code) {
      case 'VOLKNOB_NO_SERVER':
      case 'VOLKNOB_NO_DEVICE':
        return code;
      // @ts-expect-error no such code
      case 'VOLKNOB_NO_SUCH_CODE':
        return null;
      default:
        return same.code;
    }
  }
}

const count: Promise<number> = follow(devices.watch());
const core: VolknobErrorCode | null = codeOf(() => volknob.getVolume());
const byId: VolknobErrorCode | null = codeOf(() => devices.getVolume('sinkA'));

export { byId, core, count };
