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

const stateFiles = [
  'level', 'mute', 'no-default-device', 'activate-fails',
  'live-enumerator', 'live-device', 'live-volume', 'created-enumerator', 'released-calls',
];

module.exports = {
  name: 'com-double',
  // keys: the keyboard of test/win/keyboard.js (SendInput and held hot keys).
  caps: { exactFloat: true, defaultSwitch: false, serverRestart: false, elfSymbols: false, peSymbols: true, liveCounts: true, keys: 'sendinput' },
  dir,

  // Defaults: level 0.5, unmuted, device present, every count 0.
  async start() {
    fs.mkdirSync(dir, { recursive: true });
    for (const name of stateFiles) fs.rmSync(file(name), { force: true });
    fs.writeFileSync(file('level'), hexFromFloat(0.5));
    fs.writeFileSync(file('mute'), '0');
  },
  async stop() {},

  async deviceGone() { flag('no-default-device', true); },
  async deviceBack() { flag('no-default-device', false); },
  // The device is there but Activate yields no IAudioEndpointVolume.
  async activationFails(on) { flag('activate-fails', on); },

  async level() { return floatFromHex(read('level') ?? hexFromFloat(0.5)); },
  async setLevel(scalar) { fs.writeFileSync(file('level'), hexFromFloat(scalar)); },
  async muted() { return count('mute') !== 0; },
  // The BOOL exactly as the module last wrote it.
  async muteValue() { return count('mute'); },
  async setMute(muted) { fs.writeFileSync(file('mute'), muted ? '1' : '0'); },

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
