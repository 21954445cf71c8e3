'use strict';
// volknob/apps with native PipeWire clients, compared with what PipeWire
// itself knows of them (pw-dump): pw-cat, whose stream carries the
// application's name but not its process, which comes from its client; and
// pw-loopback, whose stream the pulse server reports with no client at all.

const test = require('node:test');
const assert = require('node:assert/strict');
const { eventually } = require('../harness/processes');
const { backend, loadApps } = require('../harness');

const skip = backend.name !== 'pipewire' && 'native PipeWire clients only on PipeWire';
const apps = skip ? null : loadApps();
const name = 'Volknob Native';

// PipeWire's own record of the client that made the playing node of
// `match(props)`, from pw-dump.
async function clientInDump(match) {
  const dump = await backend.pwDump();
  const node = dump.find(
    (object) =>
      object.type === 'PipeWire:Interface:Node' &&
      object.info?.props?.['media.class'] === 'Stream/Output/Audio' &&
      match(object.info.props),
  );
  assert.ok(node, 'the node in pw-dump');
  const client = dump.find((object) => object.id === Number(node.info.props['client.id']));
  assert.ok(client, 'its client in pw-dump');
  return client.info.props;
}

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
    // As PipeWire has it: the node gives the name; its client, the process.
    const client = await clientInDump((props) => props['application.name'] === name);
    assert.deepEqual([app.pids, app.executable], [[Number(client['application.process.id'])], client['application.process.binary']]);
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

test("a stream that the pulse server gives no client (pw-loopback) is its PipeWire client's entry, with an id that outlives a restart", {
  skip,
}, async () => {
  const sink = backend.sinks[1];
  const ofLoopback = (loopback) => (app) => app.device === sink && app.pids.includes(loopback.pid);
  const events = [];
  const watcher = apps.watch((event) => events.push(event));
  try {
    const first = await backend.startLoopback(sink);
    // As pactl has it: no client, and names that hold the pid.
    const input = await first.input();
    assert.equal(input.client ?? null, null);
    assert.ok(input.properties['media.name'].includes(String(first.pid)), input.properties['media.name']);
    const client = await clientInDump((props) => props['node.group'] === first.group);
    await eventually('the loopback listed', () => apps.list().some(ofLoopback(first)));
    const app = apps.list().find(ofLoopback(first));
    assert.deepEqual(
      [app.name, app.executable, app.pids],
      [client['application.name'], client['application.process.binary'], [Number(client['application.process.id'])]],
    );
    assert.ok(!app.id.includes(String(first.pid)), app.id);
    // The watcher, which learns of the client and the stream one by one, tells the same.
    await eventually('the loopback as an event', () => events.some((e) => e.type === 'added' && e.app.id === app.id));
    assert.deepEqual(events.findLast((e) => e.app?.id === app.id).app, app);
    assert.equal(apps.setMute(app.id, true), true);
    assert.equal((await first.input()).mute, true);
    await first.stop();
    const second = await backend.startLoopback(sink);
    await eventually('the loopback again', () => apps.list().some(ofLoopback(second)));
    assert.equal(apps.list().find(ofLoopback(second)).id, app.id);
  } finally {
    watcher.close();
    await backend.stopApps();
  }
});
