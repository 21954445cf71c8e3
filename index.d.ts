// Type declarations for volknob: master volume, mute and the volume keys of
// the system's default playback device.
//
// Every volume is a whole percent, 0 to 100, of the device's master level.
// Every error is thrown synchronously, before the device is touched, unless
// noted. Numbers are converted as 32-bit integers: 50.9 becomes 50, NaN 0.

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
 *   (`process.on('warning')`) with the message
 *   `"RegisterHotKey VK_VOLUME_UP failed"`, `"RegisterHotKey VK_VOLUME_DOWN failed"`
 *   or `"RegisterHotKey VK_VOLUME_MUTE failed"`. When the X server refuses
 *   the connection, the message goes on with `": "` and what the server said,
 *   e.g. `"RegisterHotKey VK_VOLUME_UP failed: the X server at :0 refused the
 *   connection: Invalid MIT-MAGIC-COOKIE-1 key"`. The loss of the X server
 *   also ends it with a warning.
 * @throws {Error} When `callback` is not a function (a plain `Error` thrown
 *   by the runtime).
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
 * @throws {TypeError} `"Not enough arguments"` when called without one.
 * @throws {TypeError} `"Invalid arguments"` when `percent` is not a number.
 * @throws {TypeError} `"Argument should be: 0 - 10"` when out of range.
 */
export function setVolumeStep(percent: number): void;

/**
 * Reads the default playback device's master volume.
 *
 * @returns Whole percent, 0 to 100, truncated (a level of 25.6 % reads 25).
 * @throws {TypeError} `"No default audio endpoint"` when there is no device
 *   or no sound server.
 */
export function getVolume(): number;

/**
 * Sets the default playback device's master volume.
 *
 * @param percent Whole percent, 0 to 100.
 * @returns The percent applied.
 * @throws {TypeError} `"Not enough arguments"` when called without one.
 * @throws {TypeError} `"Invalid arguments"` when `percent` is not a number.
 * @throws {TypeError} `"Argument should be: 0 - 100"` when out of range.
 * @throws {TypeError} `"No default audio endpoint"` when there is no device
 *   or no sound server.
 */
export function setVolume(percent: number): number;

/**
 * Reads whether the default playback device is muted.
 *
 * @throws {TypeError} `"No default audio endpoint"` when there is no device
 *   or no sound server.
 */
export function getMute(): boolean;

/**
 * Mutes or un-mutes the default playback device.
 *
 * @param muted `true` to mute, `false` to un-mute.
 * @returns The boolean given.
 * @throws {TypeError} `"Not enough arguments"` when called without one.
 * @throws {TypeError} `"Invalid arguments"` when `muted` is not a boolean.
 * @throws {TypeError} `"No default audio endpoint"` when there is no device
 *   or no sound server.
 */
export function setMute<T extends boolean>(muted: T): T;
