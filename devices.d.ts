// Type declarations of volknob/devices (devices.js).
/// <reference types="node" />
import { EventEmitter } from 'node:events';
import type { VolknobError } from './index.js';

export type { VolknobError, VolknobErrorCode } from './index.js';

/** One output or input device as the system has it now. */
export interface Device {
  /** Stable while the device exists: the sink or source name on Linux, the endpoint id on Windows. */
  id: string;
  /** The human name, as the system's mixer shows it (UTF-8). */
  name: string;
  kind: 'output' | 'input';
  /** Whether it is the system's default of its kind. */
  isDefault: boolean;
  /**
   * Whole percent, truncated as `getVolume()` of the core module reads it: 0 to 100 on
   * Windows; on Linux 0 up to the sound server's maximum, above 100 for a software boost
   * (pavucontrol goes to 153 %), where the core module's `getVolume()` reads 100.
   */
  volume: number;
  muted: boolean;
}

/**
 * A change, whoever made it. `changed`: volume, mute, name, or no longer the default
 * (the device that was the default comes so, before the `default` of the new one);
 * `added`, `removed`: a device came or went (`removed` carries its last state);
 * `default`: `device` is now the default of its kind; `disconnected`: the sound server went away,
 * or did not answer the watcher's start within 0.5 s, no device is known; `reconnected`: it is
 * back, and every device follows as `added`. These two carry no `device`, so `change.device?.id`
 * is undefined for them.
 */
export type DeviceChange =
  | { type: 'changed'; device: Device }
  | { type: 'added'; device: Device }
  | { type: 'removed'; device: Device }
  | { type: 'default'; device: Device }
  | { type: 'disconnected'; device?: undefined }
  | { type: 'reconnected'; device?: undefined };

/** The events of a DeviceWatcher and what each listener gets. */
export interface DeviceWatcherEvents {
  /** A change of any device, whoever made it. */
  change: [change: DeviceChange];
  /** After close(), once. */
  close: [];
}

/**
 * The EventEmitter (node:events) that watch() returns: `change` for each
 * DeviceChange and, after close(), `close`. It emits no `error`.
 */
export declare class DeviceWatcher extends EventEmitter {
  /** Stops watching; no `change` follows, not even one already on its way. */
  close(): this;
  /** Keeps the event loop alive while watching (the default). */
  ref(): this;
  /** Lets the process exit while the watcher is open, as `fs.watch`'s and timers' unref(). */
  unref(): this;
  // Overloads rather than EventEmitter<DeviceWatcherEvents>: the generic of @types/node 25.9 and 26.6
  // takes any other event name too, with any listener, where these refuse it.
  on<E extends keyof DeviceWatcherEvents>(event: E, listener: (...args: DeviceWatcherEvents[E]) => void): this;
  once<E extends keyof DeviceWatcherEvents>(event: E, listener: (...args: DeviceWatcherEvents[E]) => void): this;
  off<E extends keyof DeviceWatcherEvents>(event: E, listener: (...args: DeviceWatcherEvents[E]) => void): this;
  addListener<E extends keyof DeviceWatcherEvents>(event: E, listener: (...args: DeviceWatcherEvents[E]) => void): this;
  prependListener<E extends keyof DeviceWatcherEvents>(event: E, listener: (...args: DeviceWatcherEvents[E]) => void): this;
  prependOnceListener<E extends keyof DeviceWatcherEvents>(event: E, listener: (...args: DeviceWatcherEvents[E]) => void): this;
  removeListener<E extends keyof DeviceWatcherEvents>(event: E, listener: (...args: DeviceWatcherEvents[E]) => void): this;
  removeAllListeners(event?: keyof DeviceWatcherEvents): this;
  emit<E extends keyof DeviceWatcherEvents>(event: E, ...args: DeviceWatcherEvents[E]): boolean;
  listenerCount<E extends keyof DeviceWatcherEvents>(event: E, listener?: (...args: DeviceWatcherEvents[E]) => void): number;
  listeners<E extends keyof DeviceWatcherEvents>(event: E): Array<(...args: DeviceWatcherEvents[E]) => void>;
  rawListeners<E extends keyof DeviceWatcherEvents>(event: E): Array<(...args: DeviceWatcherEvents[E]) => void>;
}

/**
 * Every output, then every input (Linux: sinks and sources without monitors;
 * Windows: active render and capture endpoints).
 *
 * Every error of these functions is a {@link VolknobError} (a TypeError), one
 * text and one code per cause:
 * - `"The audio system cannot be reached"`, `VOLKNOB_NO_SERVER`: no sound
 *   server (Windows: the audio service is not running);
 * - `"The sound server did not answer in time"`, `VOLKNOB_SERVER_TIMEOUT`: the
 *   server is there but did not answer within the call's bound; a write may
 *   still take effect when it answers;
 * - `No audio device with id "<id>"`, `VOLKNOB_UNKNOWN_DEVICE`: no device has that id;
 * - `"No default audio input"`, `VOLKNOB_NO_DEVICE`: there is no default input
 *   (on Linux also when the default source is a sink's monitor);
 * - `The audio device "<id>" refused the change`, `"The default audio input refused the change"`,
 *   `VOLKNOB_WRITE_REFUSED`: the device is there but refused a write;
 * - `"Not enough arguments"`, `"Invalid arguments"`, `"Argument should be: 0 - 153"` (Linux)
 *   or `"Argument should be: 0 - 100"` (Windows), `VOLKNOB_BAD_ARGUMENT`.
 * @throws {VolknobError} `VOLKNOB_NO_SERVER`, `VOLKNOB_SERVER_TIMEOUT`
 */
export function list(): Device[];
/**
 * The device's volume, in the range of `Device.volume`.
 * @throws {VolknobError} `VOLKNOB_UNKNOWN_DEVICE`, `VOLKNOB_NO_SERVER`, `VOLKNOB_SERVER_TIMEOUT`, `VOLKNOB_BAD_ARGUMENT`
 */
export function getVolume(id: string): number;
/**
 * Sets the device's volume, keeping its channel balance, and returns the
 * percent applied, which the device then reads as. It takes what the
 * system's own mixer sets: 0 to 153 on Linux (a software boost above 100,
 * so a level read can be written back), 0 to 100 on Windows.
 * @throws {VolknobError} as getVolume; `VOLKNOB_BAD_ARGUMENT` also for a percent out of range;
 *   `VOLKNOB_WRITE_REFUSED` for a write the device refused
 */
export function setVolume(id: string, percent: number): number;
/** @throws {VolknobError} as getVolume */
export function getMute(id: string): boolean;
/**
 * @throws {VolknobError} as getVolume; `VOLKNOB_BAD_ARGUMENT` also when `muted` is not a boolean;
 *   `VOLKNOB_WRITE_REFUSED` for a write the device refused
 */
export function setMute(id: string, muted: boolean): boolean;
/**
 * Makes the output or input with this id the system's default of its kind
 * (Windows: for the console, multimedia and communications roles) and returns
 * the id. The default is changed when it returns: the core module's functions
 * act on the new default output, and watchers get a `default` change.
 * @throws {VolknobError} as getVolume
 */
export function setDefault(id: string): string;
/** The default input's volume, in the range of `Device.volume`. @throws {VolknobError} `VOLKNOB_NO_DEVICE`, `VOLKNOB_NO_SERVER`, `VOLKNOB_SERVER_TIMEOUT` */
export function getInputVolume(): number;
/** In the range of `setVolume`. @throws {VolknobError} `VOLKNOB_NO_DEVICE`, `VOLKNOB_NO_SERVER`, `VOLKNOB_SERVER_TIMEOUT`, `VOLKNOB_BAD_ARGUMENT`, `VOLKNOB_WRITE_REFUSED` */
export function setInputVolume(percent: number): number;
/** @throws {VolknobError} `VOLKNOB_NO_DEVICE`, `VOLKNOB_NO_SERVER`, `VOLKNOB_SERVER_TIMEOUT` */
export function getInputMute(): boolean;
/** @throws {VolknobError} `VOLKNOB_NO_DEVICE`, `VOLKNOB_NO_SERVER`, `VOLKNOB_SERVER_TIMEOUT`, `VOLKNOB_BAD_ARGUMENT`, `VOLKNOB_WRITE_REFUSED` */
export function setInputMute(muted: boolean): boolean;
/**
 * Watches every device; `listener`, if given, is added for `change`.
 * @throws {VolknobError} `"Invalid arguments"`, `VOLKNOB_BAD_ARGUMENT`, when listener is not a function;
 *   `VOLKNOB_NO_THREAD` when the system refuses the watcher's thread
 */
export function watch(listener?: (change: DeviceChange) => void): DeviceWatcher;
