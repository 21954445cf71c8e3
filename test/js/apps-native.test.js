'use strict';
// volknob/apps with a native PipeWire client (pw-cat), whose stream carries
// the application's name but not its process: that comes from its client.

const test = require('node:test');
const assert = require('node:assert/strict');
const { eventually } = require('../harness/processes');
const { backend, loadApps } = require('../harness');

const skip = backend.name !== 'pipewire' && 'native PipeWire clients only on PipeWire';
const apps = skip ? null : loadApps();
const name = 'Volknob Native';

test.before(async () => {
  if (!skip) await backend.start();
});
test.after(async () => {
  if (!skip) await backend.stop();
});

test('a native client is an entry with its process, and its writes keep the balance', { skip }, async () => {
  const events = [];
  const watcher = apps.watch((event) => events.push(event));
  try {
    const handle = await backend.startApp({ name, sink: backend.sinks[1], native: true, balance: [60, 30] });
    const isOurs = (app) => app?.name === name && app.device === backend.sinks[1];
    await eventually('the native client listed', () => apps.list().some(isOurs));
    const app = apps.list().find(isOurs);
    assert.deepEqual(app.pids, [handle.pid]);
    assert.ok(app.executable.includes(handle.executable), `${app.executable} names ${handle.executable}`);
    assert.equal(app.volume, 60);
    assert.equal(apps.setVolume(app.id, 40), 40);
    assert.deepEqual(await handle.volumes(), [40, 20]);
    await eventually('the write as an event', () => events.some((e) => e.type === 'changed' && isOurs(e.app) && e.app.volume === 40));
    await handle.stop();
    await eventually('the native client removed', () => events.some((e) => e.type === 'removed' && isOurs(e.app)));
  } finally {
    watcher.close();
    await backend.stopApps();
  }
});
