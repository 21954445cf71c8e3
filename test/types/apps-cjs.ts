// Compiled only: volknob/apps from CommonJS.
import apps = require('volknob/apps');

const watcher: apps.AppWatcher = apps.watch();
watcher.on('change', (change) => {
  if (change.type === 'removed') console.log(change.app.id, change.app.device);
});
const volume: number = apps.getVolume('player@sinkA');
// @ts-expect-error a percent is a number
apps.setVolume('player@sinkA', '50');

export { volume };
