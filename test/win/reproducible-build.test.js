'use strict';
// The Windows module is reproducible: the same sources, cross-built twice
// from two places into two build folders, give the same bytes. Runs on the
// Linux side, started by test/win/run.js before the tests under Wine.

const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const root = path.resolve(__dirname, '..', '..');
// What the module's build reads from the clone.
const sources = ['CMakeLists.txt', 'cmake', 'src'];

function run(command, args) {
  const result = spawnSync(command, args, { cwd: root, encoding: 'utf8' });
  assert.equal(result.status, 0, `${command} ${args.join(' ')}\n${result.stdout}${result.stderr}`);
}

// Copies the sources to `dir`, builds the module there and answers its path.
function buildIn(dir) {
  for (const entry of sources) fs.cpSync(path.join(root, entry), path.join(dir, 'src-tree', entry), { recursive: true });
  const buildDir = path.join(dir, 'build');
  run('cmake', [
    '-S',
    path.join(dir, 'src-tree'),
    '-B',
    buildDir,
    '-DCMAKE_BUILD_TYPE=Release',
    `-DCMAKE_TOOLCHAIN_FILE=${path.join(dir, 'src-tree', 'cmake', 'mingw-w64-x86_64.cmake')}`,
    `-DNODE_API_HEADERS_DIR=${require(path.join(root, 'node_modules', 'node-api-headers')).include_dir}`,
    `-DNODE_ADDON_API_DIR=${path.join(root, 'node_modules', 'node-addon-api')}`,
  ]);
  run('cmake', ['--build', buildDir, '--parallel', '2']);
  return path.join(buildDir, 'Release', 'volknob.node');
}

const sha256 = (file) => crypto.createHash('sha256').update(fs.readFileSync(file)).digest('hex');

test('two builds of the Windows module from one commit are byte-identical', (t) => {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'volknob-repro-'));
  t.after(() => fs.rmSync(work, { recursive: true, force: true }));
  // Paths of different lengths, so a path that leaked in would show.
  const first = buildIn(path.join(work, 'a'));
  const second = buildIn(path.join(work, 'second-build'));
  const [a, b] = [fs.readFileSync(first), fs.readFileSync(second)];
  const differAt = a.findIndex((byte, i) => byte !== b[i]);
  assert.ok(a.length === b.length && differAt === -1, `${a.length} and ${b.length} bytes, first difference at offset ${differAt}`);
  t.diagnostic(`sha256 ${sha256(first)}, ${a.length} bytes`);
});
