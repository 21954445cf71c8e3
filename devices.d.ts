// Type declarations of volknob/devices (devices.js).

/** One output or input device as the system has it now. */
export interface Device {
  /** Stable while the device exists: the sink or source name on Linux, the endpoint id on Windows. */
  id: string;
  /** The human name, as the system's mixer shows it (UTF-8). */
  name: string;
  kind: 'output' | 'input';
  /** Whether it is the system's default of its kind. */
  isDefault: boolean;
  /** Whole percent, 0 to 100, truncated as `getVolume()` of the core module reads it. */
  volume: number;
  muted: boolean;
}

/**
 * A change, whoever made it. `changed`: volume, mute or name; `added`, `removed`:
 * a device came or went (`removed` carries its last state); `default`: `device` is
 * now the default of its kind; `disconnected`: the sound server went away, no
 * device is known; `reconnected`: it is back, and every device follows as `added`.
 */
export type DeviceChange =
  | { type: 'changed'; device: Device }
  | { type: 'added'; device: Device }
  | { type: 'removed'; device: Device }
  | { type: 'default'; device: Device }
  | { type: 'disconnected' }
  | { type: 'reconnected' };

/** An EventEmitter (node:events) that emits `change` (a DeviceChange) and, after close(), `close`. */
export declare class DeviceWatcher {
  /** Stops watching; no `change` follows, not even one already on its way. */
  close(): this;
  /** Keeps the event loop alive while watching (the default). */
  ref(): this;
  /** Lets the process exit while the watcher is open, as `fs.watch`'s and timers' unref(). */
  unref(): this;
  on(event: 'change', listener: (change: DeviceChange) => void): this;
  on(event: 'close', listener: () => void): this;
  once(event: 'change', listener: (change: DeviceChange) => void): this;
  once(event: 'close', listener: () => void): this;
  off(event: 'change', listener: (change: DeviceChange) => void): this;
  off(event: 'close', listener: () => void): this;
  addListener(event: 'change', listener: (change: DeviceChange) => void): this;
  addListener(event: 'close', listener: () => void): this;
  removeListener(event: 'change', listener: (change: DeviceChange) => void): this;
  removeListener(event: 'close', listener: () => void): this;
  removeAllListeners(event?: 'change' | 'close'): this;
}

/**
 * Every output, then every input (Linux: sinks and sources without monitors;
 * Windows: active render and capture endpoints).
 * @throws {TypeError} "The audio system cannot be reached"
 */
export function list(): Device[];
/** @throws {TypeError} `No audio device with id "<id>"` (and why, when the audio system cannot be reached); "Not enough arguments"; "Invalid arguments" */
export function getVolume(id: string): number;
/**
 * Sets the device's volume, keeping its channel balance, and returns the percent applied.
 * @throws {TypeError} as getVolume, and "Argument should be: 0 - 100"
 */
export function setVolume(id: string, percent: number): number;
/** @throws {TypeError} as getVolume */
export function getMute(id: string): boolean;
/** @throws {TypeError} as getVolume; "Invalid arguments" when `muted` is not a boolean */
export function setMute(id: string, muted: boolean): boolean;
/**
 * Makes the output or input with this id the system's default of its kind
 * (Windows: for the console, multimedia and communications roles) and returns
 * the id. The default is changed when it returns: the core module's functions
 * act on the new default output, and watchers get a `default` change.
 * @throws {TypeError} as getVolume
 */
export function setDefault(id: string): string;
/** The default input's volume. @throws {TypeError} "No default audio input" */
export function getInputVolume(): number;
/** @throws {TypeError} "No default audio input", "Not enough arguments", "Invalid arguments", "Argument should be: 0 - 100" */
export function setInputVolume(percent: number): number;
/** @throws {TypeError} "No default audio input" */
export function getInputMute(): boolean;
/** @throws {TypeError} "No default audio input", "Not enough arguments", "Invalid arguments" */
export function setInputMute(muted: boolean): boolean;
/**
 * Watches every device; `listener`, if given, is added for `change`.
 * @throws {TypeError} "Invalid arguments" when listener is not a function
 */
export function watch(listener?: (change: DeviceChange) => void): DeviceWatcher;
