// Compiled only: volknob/apps from ESM, named and default exports, the entry
// shape, the change events and the watcher's methods.
import { type EventEmitter, once } from 'node:events';
import apps, {
  type App,
  type AppChange,
  type AppWatcherEvents,
  list,
  setMute,
  setVolume,
  type VolknobErrorCode,
  watch,
} from 'volknob/apps';

const all: App[] = list();
const first: App | undefined = all[0];
const pids: number[] = first?.pids ?? [];
const executable: string | null = first?.executable ?? null;
const icon: string | null | undefined = first?.icon;
const device: string | undefined = first?.device;
const active: boolean | undefined = first?.active;
const applied: number = setVolume(first?.id ?? 'player@sinkA', 40);
const muted: boolean = setMute(first?.id ?? 'player@sinkA', true);
const same: number = apps.getVolume('player@sinkA');

const watcher = watch((change: AppChange) => {
  if (change.type === 'disconnected' || change.type === 'reconnected') return;
  const volume: number = change.app.volume;
  console.log(volume, change.app.name);
});
watcher
  .unref()
  .ref()
  .on('close', () => {})
  .close();
const emitter: EventEmitter = watcher;
const next: Promise<unknown[]> = once(watcher, 'change');
const payload: AppWatcherEvents['change'] = [{ type: 'disconnected' }];
watcher.emit('change', ...payload);
const code: VolknobErrorCode = 'VOLKNOB_UNKNOWN_APP';
const refused: VolknobErrorCode = 'VOLKNOB_WRITE_REFUSED';

// @ts-expect-error an id is required
apps.getVolume();
// @ts-expect-error muted is a boolean
apps.setMute('player@sinkA', 1);
// @ts-expect-error apps have no default
apps.setDefault('player@sinkA');
// @ts-expect-error there is no such event
watcher.on('chnage', () => {});
// @ts-expect-error close carries nothing
watcher.once('close', (reason: string) => console.log(reason));
// @ts-expect-error a change is an AppChange
watcher.off('change', (change: number) => console.log(change));

export { active, applied, code, device, emitter, executable, icon, muted, next, pids, refused, same };
