// Type declarations of volknob/apps (apps.js).
/// <reference types="node" />
import { EventEmitter } from 'node:events';
import type { VolknobError } from './index.js';

export type { VolknobError, VolknobErrorCode } from './index.js';

/**
 * One application on one output device, as the system's volume mixer shows
 * it: all of its streams there (Linux: sink inputs; Windows: audio sessions)
 * together, paused and silent ones included.
 */
export interface App {
  /**
   * Stable while the application has a stream on the device; the same again after it comes back.
   * `IDENTITY@DEVICE`, with `%` and `@` in the device's id written `%25` and `%40`: no two entries share one.
   */
  id: string;
  /** The application's display name (UTF-8); system sounds (Windows' session, Linux's event sounds) are `"System Sounds"`. */
  name: string;
  /** The process ids of its streams, ascending; empty where the system does not tell. */
  pids: number[];
  /** The executable's name or path, where the system knows it. */
  executable: string | null;
  /** An icon name (Linux) or path (Windows), where the system gives one. */
  icon: string | null;
  /** The output device's id, as `volknob/devices` gives it. */
  device: string;
  /**
   * Whole percent of its loudest stream: 0 to 100 on Windows; on Linux above
   * 100 for a software boost (the desktop's mixer goes to 153 %).
   */
  volume: number;
  /** Whether every one of its streams is muted. */
  muted: boolean;
  /** Whether it is playing now (some stream neither paused nor inactive). */
  active: boolean;
}

/**
 * A change, whoever made it. `added`: the application's first stream on the
 * device came; `removed`: its last one went (`app` is its last state);
 * `changed`: volume, mute, activity, name, pids or icon; `disconnected`: the
 * sound server went away, or did not answer the watcher's start within
 * 0.5 s, no application is known; `reconnected`: it is back, and every
 * application follows as `added`. These two carry no `app`, so
 * `change.app?.id` is undefined for them.
 */
export type AppChange =
  | { type: 'changed'; app: App }
  | { type: 'added'; app: App }
  | { type: 'removed'; app: App }
  | { type: 'disconnected'; app?: undefined }
  | { type: 'reconnected'; app?: undefined };

/** The events of an AppWatcher and what each listener gets. */
export interface AppWatcherEvents {
  /** A change of any application, whoever made it. */
  change: [change: AppChange];
  /** After close(), once. */
  close: [];
}

/**
 * The EventEmitter (node:events) that watch() returns: `change` for each
 * AppChange and, after close(), `close`. It emits no `error`.
 */
export declare class AppWatcher extends EventEmitter {
  /** Stops watching; no `change` follows, not even one already on its way. */
  close(): this;
  /** Keeps the event loop alive while watching (the default). */
  ref(): this;
  /** Lets the process exit while the watcher is open, as `fs.watch`'s and timers' unref(). */
  unref(): this;
  // Overloads rather than EventEmitter<AppWatcherEvents>: the generic of @types/node 25.9 and 26.6
  // takes any other event name too, with any listener, where these refuse it.
  on<E extends keyof AppWatcherEvents>(event: E, listener: (...args: AppWatcherEvents[E]) => void): this;
  once<E extends keyof AppWatcherEvents>(event: E, listener: (...args: AppWatcherEvents[E]) => void): this;
  off<E extends keyof AppWatcherEvents>(event: E, listener: (...args: AppWatcherEvents[E]) => void): this;
  addListener<E extends keyof AppWatcherEvents>(event: E, listener: (...args: AppWatcherEvents[E]) => void): this;
  prependListener<E extends keyof AppWatcherEvents>(event: E, listener: (...args: AppWatcherEvents[E]) => void): this;
  prependOnceListener<E extends keyof AppWatcherEvents>(event: E, listener: (...args: AppWatcherEvents[E]) => void): this;
  removeListener<E extends keyof AppWatcherEvents>(event: E, listener: (...args: AppWatcherEvents[E]) => void): this;
  removeAllListeners(event?: keyof AppWatcherEvents): this;
  emit<E extends keyof AppWatcherEvents>(event: E, ...args: AppWatcherEvents[E]): boolean;
  listenerCount<E extends keyof AppWatcherEvents>(event: E, listener?: (...args: AppWatcherEvents[E]) => void): number;
  listeners<E extends keyof AppWatcherEvents>(event: E): Array<(...args: AppWatcherEvents[E]) => void>;
  rawListeners<E extends keyof AppWatcherEvents>(event: E): Array<(...args: AppWatcherEvents[E]) => void>;
}

/**
 * Every application on every output device.
 *
 * Every error of these functions is a {@link VolknobError} (a TypeError), one
 * text and one code per cause:
 * - `"The audio system cannot be reached"`, `VOLKNOB_NO_SERVER`;
 * - `"The sound server did not answer in time"`, `VOLKNOB_SERVER_TIMEOUT`: a
 *   write may still take effect when it answers;
 * - `No application with id "<id>"`, `VOLKNOB_UNKNOWN_APP`: it has no stream on that device now;
 * - `The application "<id>" refused the change`, `VOLKNOB_WRITE_REFUSED`: its streams are
 *   there, but each refused a write;
 * - `"Not enough arguments"`, `"Invalid arguments"`, `"Argument should be: 0 - 153"` (Linux)
 *   or `"Argument should be: 0 - 100"` (Windows), `VOLKNOB_BAD_ARGUMENT`.
 * @throws {VolknobError} `VOLKNOB_NO_SERVER`, `VOLKNOB_SERVER_TIMEOUT`
 */
export function list(): App[];
/** @throws {VolknobError} `VOLKNOB_UNKNOWN_APP`, `VOLKNOB_NO_SERVER`, `VOLKNOB_SERVER_TIMEOUT`, `VOLKNOB_BAD_ARGUMENT` */
export function getVolume(id: string): number;
/**
 * Sets every stream of the application on its device to the percent, keeping
 * each stream's balance between channels, and returns the percent applied,
 * which the entry then reads as. It takes what the system's own mixer sets:
 * 0 to 153 on Linux (a software boost above 100), 0 to 100 on Windows.
 * @throws {VolknobError} as getVolume; `VOLKNOB_BAD_ARGUMENT` also for a percent out of range;
 *   `VOLKNOB_WRITE_REFUSED` when every stream refused the write
 */
export function setVolume(id: string, percent: number): number;
/** @throws {VolknobError} as getVolume */
export function getMute(id: string): boolean;
/**
 * @throws {VolknobError} as getVolume; `VOLKNOB_BAD_ARGUMENT` also when `muted` is not a boolean;
 *   `VOLKNOB_WRITE_REFUSED` when every stream refused the write
 */
export function setMute(id: string, muted: boolean): boolean;
/**
 * Watches every application; `listener`, if given, is added for `change`.
 * @throws {VolknobError} `"Invalid arguments"`, `VOLKNOB_BAD_ARGUMENT`, when listener is not a function;
 *   `VOLKNOB_NO_THREAD` when the system refuses the watcher's thread
 */
export function watch(listener?: (change: AppChange) => void): AppWatcher;
