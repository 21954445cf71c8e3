// Compiled only: volknob/devices from CommonJS.
import devices = require('volknob/devices');

const watcher: devices.DeviceWatcher = devices.watch();
watcher.on('change', (change) => {
  if (change.type === 'changed') console.log(change.device.name, change.device.muted);
});
const input: number = devices.setInputVolume(30);
// @ts-expect-error muted is a boolean
devices.setMute('sinkA', 1);

export { input };
