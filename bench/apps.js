'use strict';
// volknob/apps against a private sound server (VOLKNOB_BACKEND, pulse
// unless set) that plays 100 streams: four applications of 25 streams each,
// two on each sink, from one process each (build/app-stream). Times list(),
// and getVolume, setVolume and setMute of one entry, which each list every
// stream afresh; a write then goes to each of the entry's 25 streams.
// Beside them: `pactl list sink-inputs`, a process that makes one of the
// list's three requests.

const { spawn, spawnSync } = require('node:child_process');
const path = require('node:path');
const readline = require('node:readline');
const { backend, modulePath, root } = require('../test/harness');
const { withoutPreload } = require('../test/harness/processes');
const { createApps, loadNative } = require('../lib/apps');
const { timeEach, format } = require('./stats');

const STREAMS_EACH = 25;
const CALLS = 200;

// One application's streams; resolves once each is on the server.
function startStreams(name, sink) {
  const child = spawn(path.join(root, 'build', 'app-stream'), [name, sink, 'playing', String(STREAMS_EACH)], {
    env: withoutPreload(),
    stdio: ['pipe', 'pipe', 'ignore'],
  });
  return new Promise((resolve, reject) => {
    let ready = 0;
    readline.createInterface({ input: child.stdout }).on('line', () => {
      if (++ready === STREAMS_EACH) resolve(child);
    });
    child.once('exit', () => reject(new Error(`app-stream ${name} ended`)));
  });
}

async function main() {
  await backend.start();
  const children = [];
  try {
    for (const [name, sink] of [['One', 'sinkA'], ['Two', 'sinkA'], ['Three', 'sinkB'], ['Four', 'sinkB']]) {
      children.push(await startStreams(name, sink));
    }
    const apps = createApps(loadNative(modulePath));
    const count = () => apps.list().reduce((sum, app) => sum + (app.pids.length > 0 ? 1 : 0), 0);
    console.log(`volknob/apps on ${backend.name}: ${children.length * STREAMS_EACH} streams, ${count()} entries`);
    console.log(format('list()', timeEach(CALLS, () => apps.list())));
    console.log(format('getVolume(id)', timeEach(CALLS, () => apps.getVolume('One@sinkA'))));
    console.log(format(`setVolume(id, n), ${STREAMS_EACH} streams`, timeEach(CALLS, (i) => apps.setVolume('One@sinkA', 40 + (i % 2)))));
    console.log(format(`setMute(id, m), ${STREAMS_EACH} streams`, timeEach(CALLS, (i) => apps.setMute('One@sinkA', i % 2 === 0))));
    const env = withoutPreload(backend.env);
    console.log(format('pactl list sink-inputs', timeEach(20, () => spawnSync('pactl', ['list', 'sink-inputs'], { env, stdio: 'ignore' }))));
  } finally {
    for (const child of children) child.kill('SIGKILL');
    await backend.stop();
  }
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
