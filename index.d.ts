// Type declarations for volknob: master volume, mute and the volume keys of
// the system's default playback device.
//
// Every volume is a whole percent, 0 to 100, of the device's master level.
// Every error is thrown synchronously, before the device is touched, unless
// noted. Numbers are converted as 32-bit integers: 50.9 becomes 50, NaN 0.

/**
 * The cause of an error or warning of volknob, volknob/devices and volknob/apps, stable
 * across releases:
 * - `VOLKNOB_NO_SERVER`: the sound server cannot be reached (Windows: the
 *   audio service is not running);
 * - `VOLKNOB_SERVER_TIMEOUT`: the sound server is there but did not answer
 *   within the call's bound (Linux: stopped, or too busy);
 * - `VOLKNOB_NO_DEVICE`: the server answers, but there is no default device
 *   of the kind asked for;
 * - `VOLKNOB_UNKNOWN_DEVICE`: no device has the id given;
 * - `VOLKNOB_UNKNOWN_APP`: no application has a stream on the device of the
 *   id given now (volknob/apps);
 * - `VOLKNOB_WRITE_REFUSED`: the device, or every stream of the application,
 *   is there but refused the write (the core functions keep their text,
 *   "No default audio endpoint");
 * - `VOLKNOB_BAD_ARGUMENT`: an argument is missing, of the wrong type or out of range;
 * - `VOLKNOB_KEY_HELD`: another program holds a volume key (a warning);
 * - `VOLKNOB_NO_DISPLAY`: no X display to take the keys on, or it does not
 *   answer (Windows: the keys cannot be registered at all) (a warning);
 * - `VOLKNOB_DISPLAY_REFUSED`: the X server refused the connection, for want
 *   of authorization; the warning's message gives its reason (a warning);
 * - `VOLKNOB_DISPLAY_LOST`: the X display went away while the listener ran (a warning);
 * - `VOLKNOB_NO_THREAD`: the system refused a thread that the call needs.
 */
export type VolknobErrorCode =
  | 'VOLKNOB_NO_SERVER'
  | 'VOLKNOB_SERVER_TIMEOUT'
  | 'VOLKNOB_NO_DEVICE'
  | 'VOLKNOB_UNKNOWN_DEVICE'
  | 'VOLKNOB_UNKNOWN_APP'
  | 'VOLKNOB_WRITE_REFUSED'
  | 'VOLKNOB_BAD_ARGUMENT'
  | 'VOLKNOB_KEY_HELD'
  | 'VOLKNOB_NO_DISPLAY'
  | 'VOLKNOB_DISPLAY_REFUSED'
  | 'VOLKNOB_DISPLAY_LOST'
  | 'VOLKNOB_NO_THREAD';

/**
 * What every function of volknob, volknob/devices and volknob/apps throws, and what the
 * listener's process warnings are: an Error (for the functions, mostly a
 * TypeError; for warnings, named `Warning`) with the code of its cause.
 */
export interface VolknobError extends Error {
  code: VolknobErrorCode;
}

/** The package version, `"1.0.2"`. */
export function version(): string;

/** The one-line copyright notice. */
export function copyright(): string;

/**
 * The level codes a volume-key listener hands to its callback, one per
 * handled key press:
 * - `0` to `100`: the volume in whole percent after the press (an up or down
 *   key, or the mute key un-muting the device);
 * - `-1`: the mute key has just muted the device;
 * - `0` also when there is no default playback device to act on.
 */
export type VolumeKeyLevel = number;

/**
 * Takes over the keyboard's volume-up, volume-down and mute keys, system-wide:
 * until {@link stopVolumeKeyListen} is called no other program gets them, and
 * each press changes the default device's volume by the step set with
 * {@link setVolumeStep} (or toggles its mute), then calls `callback`.
 *
 * On Linux the keys are grabbed on the X display named by `DISPLAY`; on
 * Windows they are registered with `RegisterHotKey`.
 *
 * @param callback Called on the main thread with `this` undefined and one
 *   {@link VolumeKeyLevel} per handled press.
 * @returns A promise that resolves with `true` once the listener has ended:
 *   after {@link stopVolumeKeyListen}, or at once when the keys could not be
 *   taken. It never rejects. When a key is held by another program, or there
 *   is no X display, the listener ends and a process warning is emitted
 *   (`process.on('warning')`, a {@link VolknobError} named `Warning`) with the
 *   message `"RegisterHotKey VK_VOLUME_UP failed"`,
 *   `"RegisterHotKey VK_VOLUME_DOWN failed"` or
 *   `"RegisterHotKey VK_VOLUME_MUTE failed"` and the code `VOLKNOB_KEY_HELD`
 *   or `VOLKNOB_NO_DISPLAY`. When the X server refuses the connection, the
 *   code is `VOLKNOB_DISPLAY_REFUSED` and the message goes on with `": "` and
 *   what the server said, e.g. `"RegisterHotKey VK_VOLUME_UP failed: the X
 *   server at :0 refused the connection: Invalid MIT-MAGIC-COOKIE-1 key"`.
 *   The loss of the X server also ends it with a warning, code
 *   `VOLKNOB_DISPLAY_LOST`.
 * @throws {VolknobError} `VOLKNOB_BAD_ARGUMENT` when `callback` is not a
 *   function (a plain `Error` with the runtime's message);
 *   `VOLKNOB_NO_THREAD` when the system refuses the listener's thread.
 */
export function startVolumeKeyListen(callback: (this: void, level: VolumeKeyLevel) => void): Promise<true>;

/**
 * Asks the running listener to end and release the volume keys. Its promise
 * resolves once every level already queued has reached the callback. Does
 * nothing when no listener runs.
 */
export function stopVolumeKeyListen(): void;

/**
 * Sets how far one press of the volume-up or volume-down key moves the
 * volume, in whole percent, 0 to 10 (initially 1). Applies from the next
 * press, also to a listener already running.
 *
 * @param percent Whole percent, 0 to 10.
 * @throws {VolknobError} `VOLKNOB_BAD_ARGUMENT`: `"Not enough arguments"` when
 *   called without one, `"Invalid arguments"` when `percent` is not a number,
 *   `"Argument should be: 0 - 10"` when out of range.
 */
export function setVolumeStep(percent: number): void;

/**
 * Reads the default playback device's master volume.
 *
 * @returns Whole percent, 0 to 100, truncated (a level of 25.6 % reads 25).
 * @throws {VolknobError} `"No default audio endpoint"` when there is no
 *   device (`VOLKNOB_NO_DEVICE`), no sound server (`VOLKNOB_NO_SERVER`) or
 *   one that did not answer in time (`VOLKNOB_SERVER_TIMEOUT`).
 */
export function getVolume(): number;

/**
 * Sets the default playback device's master volume.
 *
 * @param percent Whole percent, 0 to 100.
 * @returns The percent applied.
 * @throws {VolknobError} `VOLKNOB_BAD_ARGUMENT`: `"Not enough arguments"` when
 *   called without one, `"Invalid arguments"` when `percent` is not a number,
 *   `"Argument should be: 0 - 100"` when out of range.
 * @throws {VolknobError} `"No default audio endpoint"` when there is no
 *   device (`VOLKNOB_NO_DEVICE`), no sound server (`VOLKNOB_NO_SERVER`) or
 *   one that did not answer in time (`VOLKNOB_SERVER_TIMEOUT`).
 */
export function setVolume(percent: number): number;

/**
 * Reads whether the default playback device is muted.
 *
 * @throws {VolknobError} `"No default audio endpoint"` when there is no
 *   device (`VOLKNOB_NO_DEVICE`), no sound server (`VOLKNOB_NO_SERVER`) or
 *   one that did not answer in time (`VOLKNOB_SERVER_TIMEOUT`).
 */
export function getMute(): boolean;

/**
 * Mutes or un-mutes the default playback device.
 *
 * @param muted `true` to mute, `false` to un-mute.
 * @returns The boolean given.
 * @throws {VolknobError} `VOLKNOB_BAD_ARGUMENT`: `"Not enough arguments"` when
 *   called without one, `"Invalid arguments"` when `muted` is not a boolean.
 * @throws {VolknobError} `"No default audio endpoint"` when there is no
 *   device (`VOLKNOB_NO_DEVICE`), no sound server (`VOLKNOB_NO_SERVER`) or
 *   one that did not answer in time (`VOLKNOB_SERVER_TIMEOUT`).
 */
export function setMute<T extends boolean>(muted: T): T;
