'use strict';
// The Core Audio double of the Wine test rig (test/win/com_double), seen
// from inside node.exe: the COM server registered for CLSID_MMDeviceEnumerator
// keeps its device state in files of VOLKNOB_DOUBLE_DIR, and this controller
// reads and writes those files.

const fs = require('node:fs');
const path = require('node:path');

const dir = process.env.VOLKNOB_DOUBLE_DIR;
if (!dir) throw new Error('com-double: VOLKNOB_DOUBLE_DIR is not set (run through test/win/run.js)');
const file = (name) => path.join(dir, name);

function read(name) {
  try {
    return fs.readFileSync(file(name), 'utf8').trim();
  } catch (error) {
    if (error.code === 'ENOENT') return null;
    throw error;
  }
}

const count = (name) => Number.parseInt(read(name) ?? '0', 10);
const flag = (name, on) => (on ? fs.writeFileSync(file(name), '') : fs.rmSync(file(name), { force: true }));

// The level file holds the float's bits as 8 hex digits.
function floatFromHex(text) {
  const bytes = Buffer.alloc(4);
  bytes.writeUInt32BE(Number.parseInt(text, 16));
  return bytes.readFloatBE(0);
}

function hexFromFloat(scalar) {
  const bytes = Buffer.alloc(4);
  bytes.writeFloatBE(scalar);
  return bytes.readUInt32BE(0).toString(16).padStart(8, '0');
}

// The double's two render devices; the first is the default until
// setDefault names another.
const devices = ['speakers', 'headphones'];
const stateFiles = [
  ...devices.flatMap((device) => [`${device}.level`, `${device}.mute`]),
  'default-device', 'grid', 'no-default-device', 'activate-fails',
  'live-enumerator', 'live-device', 'live-volume', 'created-enumerator', 'released-calls',
];
const defaultDevice = () => read('default-device') ?? devices[0];

module.exports = {
  name: 'com-double',
  // keys: the keyboard of test/win/keyboard.js (SendInput and held hot keys).
  caps: { exactFloat: true, defaultSwitch: false, serverRestart: false, elfSymbols: false, peSymbols: true, liveCounts: true, keys: 'sendinput' },
  dir,
  sinks: devices,

  // Defaults: the first device is the default, both at level 0.5 and
  // unmuted, levels kept exactly, every count 0.
  async start() {
    fs.mkdirSync(dir, { recursive: true });
    for (const name of stateFiles) fs.rmSync(file(name), { force: true });
    for (const device of devices) {
      fs.writeFileSync(file(`${device}.level`), hexFromFloat(0.5));
      fs.writeFileSync(file(`${device}.mute`), '0');
    }
  },
  async stop() {},

  async deviceGone() { flag('no-default-device', true); },
  async deviceBack() { flag('no-default-device', false); },
  // The device is there but Activate yields no IAudioEndpointVolume.
  async activationFails(on) { flag('activate-fails', on); },

  // Each of these acts on the default device unless given another.
  async level(device = defaultDevice()) { return floatFromHex(read(`${device}.level`) ?? hexFromFloat(0.5)); },
  async setLevel(scalar, device = defaultDevice()) { fs.writeFileSync(file(`${device}.level`), hexFromFloat(scalar)); },
  async muted(device = defaultDevice()) { return count(`${device}.mute`) !== 0; },
  // The BOOL exactly as the module last wrote it.
  async muteValue(device = defaultDevice()) { return count(`${device}.mute`); },
  async setMute(muted, device = defaultDevice()) { fs.writeFileSync(file(`${device}.mute`), muted ? '1' : '0'); },
  async setDefault(device) { fs.writeFileSync(file('default-device'), device); },
  // Levels written from now on are stored as whole steps of 1/steps of
  // full scale, rounded down; no steps: exactly.
  async quantise(steps) {
    if (steps) fs.writeFileSync(file('grid'), String(steps));
    else fs.rmSync(file('grid'), { force: true });
  },

  async liveObjects() {
    return {
      enumerator: count('live-enumerator'),
      device: count('live-device'),
      volume: count('live-volume'),
      releasedCalls: count('released-calls'),
    };
  },
  // Enumerators created since start(): proof that the module reached the double.
  async enumeratorsCreated() { return count('created-enumerator'); },

  // The names in the module file's PE export table.
  exportedSymbols(modulePath) { return require('../../win/pe').exportedNames(modulePath); },

};
