'use strict';
// The packed package as each package manager's users get it: published to a
// local registry (Verdaccio, on the loopback, its storage in this run's
// temporary folder), then added to fresh projects with npm, pnpm, Yarn 4
// (node-modules and Plug'n'Play) and Bun. The registry and the managers come
// pinned from fixtures/managers/package-lock.json; the registry proxies
// everything but volknob to the npm registry this machine uses.

const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync, spawn } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');

const root = path.resolve(__dirname, '..', '..');
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'volknob-managers-'));
const tools = path.join(work, 'tools');
const home = path.join(work, 'home');
const INSTALL_MS = 300000;
const BUILD_MS = 600000;

const manifest = JSON.parse(fs.readFileSync(path.join(root, 'package.json'), 'utf8'));
// What the three entry points export, as this clone's own give it.
const EXPECTED = ['', '/devices', '/apps'].map((entry) => Object.keys(require(`${root}${entry}`)).sort());

// Runs a command to its end, or kills it (and its children) at `timeout`.
function run(command, args, { cwd, env, timeout = INSTALL_MS } = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(command, args, { cwd, env, detached: true, stdio: ['ignore', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (chunk) => (stdout += chunk));
    child.stderr.on('data', (chunk) => (stderr += chunk));
    const timer = setTimeout(() => {
      process.kill(-child.pid, 'SIGKILL');
      reject(new Error(`${command} ${args.join(' ')} did not end in ${timeout} ms:\n${stdout}${stderr}`));
    }, timeout);
    child.on('error', (error) => {
      clearTimeout(timer);
      reject(error);
    });
    child.on('close', (status) => {
      clearTimeout(timer);
      resolve({ status, stdout, stderr, output: stdout + stderr });
    });
  });
}

async function ok(command, args, options) {
  const result = await run(command, args, options);
  assert.equal(result.status, 0, `${command} ${args.join(' ')}:\n${result.output}`);
  return result;
}

// A port that was free on the loopback a moment ago.
function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer().on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// Polls until `check()` resolves true; a guard against hangs, not a timing assertion.
async function eventually(what, check, timeoutMs = 60000) {
  const deadline = Date.now() + timeoutMs;
  while (!(await check())) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

let registry = null;
let verdaccio = null;
let verdaccioEnded = null;
let verdaccioLog = '';

// The environment every manager runs in: this machine's PATH and certificates,
// a home of the test's own (no user configuration, every cache in the
// temporary folder), the local registry, and none of npm's variables of the
// run that started this test.
function managerEnv() {
  const env = {};
  for (const [name, value] of Object.entries(process.env)) {
    if (!/^(npm_|NPM_|PNPM_|YARN_|BUN_|NODE_OPTIONS$)/.test(name)) env[name] = value;
  }
  return {
    ...env,
    HOME: home,
    XDG_CONFIG_HOME: path.join(home, '.config'),
    XDG_CACHE_HOME: path.join(home, '.cache'),
    XDG_DATA_HOME: path.join(home, '.local', 'share'),
    npm_config_registry: registry,
    npm_config_cache: path.join(home, '.npm'),
    npm_config_update_notifier: 'false',
    BUN_CONFIG_REGISTRY: registry,
    BUN_INSTALL_CACHE_DIR: path.join(home, '.bun-cache'),
    DO_NOT_TRACK: '1',
  };
}

test.before(
  async () => {
    fs.mkdirSync(home);
    fs.mkdirSync(tools);
    for (const file of ['package.json', 'package-lock.json']) {
      fs.copyFileSync(path.join(__dirname, 'fixtures', 'managers', file), path.join(tools, file));
    }
    await ok('npm', ['ci', '--no-audit', '--no-fund', '--prefer-offline'], { cwd: tools });

    const port = await freePort();
    registry = `http://127.0.0.1:${port}/`;
    const storage = path.join(work, 'registry');
    fs.mkdirSync(storage);
    const config = path.join(storage, 'config.yaml');
    const uplink = execFileSync('npm', ['config', 'get', 'registry'], { encoding: 'utf8' }).trim();
    fs.writeFileSync(
      config,
      [
        `storage: ${JSON.stringify(path.join(storage, 'packages'))}`,
        'auth:',
        '  htpasswd:',
        `    file: ${JSON.stringify(path.join(storage, 'htpasswd'))}`,
        'uplinks:',
        '  npm:',
        `    url: ${JSON.stringify(uplink)}`,
        '    timeout: 60s',
        'packages:',
        // volknob only from here, never from the real registry.
        "  'volknob':",
        '    access: $all',
        '    publish: $authenticated',
        "  '**':",
        '    access: $all',
        '    proxy: npm',
        `listen: 127.0.0.1:${port}`,
        'log: { type: stdout, format: pretty, level: warn }',
        '',
      ].join('\n'),
    );
    // The uplink trusts what npm on this machine trusts.
    const cafile = execFileSync('npm', ['config', 'get', 'cafile'], { encoding: 'utf8' }).trim();
    const env = { ...process.env, ...(cafile && cafile !== 'null' ? { NODE_EXTRA_CA_CERTS: cafile } : {}) };
    verdaccio = spawn(process.execPath, [path.join(tools, 'node_modules', 'verdaccio', 'bin', 'verdaccio'), '--config', config], {
      cwd: storage,
      env,
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    verdaccio.stdout.on('data', (chunk) => (verdaccioLog += chunk));
    verdaccio.stderr.on('data', (chunk) => (verdaccioLog += chunk));
    verdaccioEnded = new Promise((resolve) => verdaccio.once('close', resolve));
    await eventually('the registry to answer', async () => {
      if (verdaccio.exitCode !== null) throw new Error(`verdaccio ended:\n${verdaccioLog}`);
      return fetch(`${registry}-/ping`, { signal: AbortSignal.timeout(5000) }).then(
        (response) => response.ok,
        () => false,
      );
    });

    // A user to publish as, and the packed clone published.
    const user = await fetch(`${registry}-/user/org.couchdb.user:volknob`, {
      method: 'PUT',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify({ name: 'volknob', password: 'volknob-test' }),
      signal: AbortSignal.timeout(30000),
    });
    assert.equal(user.status, 201, await user.clone().text());
    const { token } = await user.json();
    const [{ filename }] = JSON.parse((await ok('npm', ['pack', '--json', '--pack-destination', work], { cwd: root })).stdout);
    const publishConfig = path.join(work, 'publish.npmrc');
    fs.writeFileSync(publishConfig, `registry=${registry}\n//127.0.0.1:${port}/:_authToken=${token}\n`);
    // pnpm reads the registry from the user's .npmrc, not from npm's variables.
    fs.writeFileSync(path.join(home, '.npmrc'), `registry=${registry}\n`);
    await ok('npm', ['publish', path.join(work, filename), '--userconfig', publishConfig], { cwd: work, env: managerEnv() });
  },
  { timeout: 3 * INSTALL_MS },
);

test.after(async () => {
  if (verdaccio && verdaccio.exitCode === null) {
    verdaccio.kill('SIGTERM');
    const timer = setTimeout(() => verdaccio.kill('SIGKILL'), 10000);
    await verdaccioEnded;
    clearTimeout(timer);
  }
  fs.rmSync(work, { recursive: true, force: true });
});

const node = process.execPath;
const bin = (...parts) => path.join(tools, 'node_modules', ...parts);
const yarn = (args) => [node, [bin('@yarnpkg', 'cli-dist', 'bin', 'yarn.js'), ...args]];
const bunPath = bin('@oven', 'bun-linux-x64', 'bin', 'bun');

// Each manager: how a project is set up for it, the command that adds
// volknob, how a script and the package's bin run there.
const MANAGERS = [
  {
    name: 'npm',
    add: () => ['npm', ['install', '--no-audit', '--no-fund', 'volknob']],
    node: (args) => [node, args],
    exec: (args) => ['npx', ['volknob', ...args]],
  },
  {
    name: 'pnpm',
    add: () => [bin('.bin', 'pnpm'), ['add', 'volknob', '--store-dir', path.join(home, 'pnpm-store')]],
    node: (args) => [node, args],
    exec: (args) => [bin('.bin', 'pnpm'), ['exec', 'volknob', ...args]],
  },
  ...['node-modules', 'pnp'].map((linker) => ({
    name: `Yarn 4 (nodeLinker: ${linker})`,
    setup(project) {
      fs.writeFileSync(path.join(project, 'yarn.lock'), '');
      fs.writeFileSync(
        path.join(project, '.yarnrc.yml'),
        [
          `nodeLinker: ${linker}`,
          `npmRegistryServer: ${JSON.stringify(registry.replace(/\/$/, ''))}`,
          'unsafeHttpWhitelist: ["127.0.0.1"]',
          'enableTelemetry: false',
          'enableGlobalCache: false',
          'enableImmutableInstalls: false',
          `globalFolder: ${JSON.stringify(path.join(home, 'yarn-global'))}`,
          // Yarn holds back versions published less than a day ago: this one was published a moment ago.
          'npmMinimalAgeGate: 0',
          '',
        ].join('\n'),
      );
    },
    add: () => yarn(['add', 'volknob']),
    // Under Plug'n'Play only `yarn node` finds the packages.
    node: (args) => yarn(['node', ...args]),
    exec: (args) => yarn(['volknob', ...args]),
    // What require()'s error tells to run, where npx finds no node_modules/.bin.
    buildAdvice: linker === 'pnp' ? 'yarn volknob build' : undefined,
  })),
  {
    name: 'Bun',
    add: () => [bunPath, ['add', 'volknob']],
    node: (args) => [node, args],
    exec: (args) => [bunPath, ['x', 'volknob', ...args]],
  },
];

// What a manager says of an install script it runs, blocks or refuses.
const SCRIPT_WARNINGS =
  /allowScripts|install-scripts|Blocked \d+ postinstall|untrusted|IGNORED_BUILDS|Ignored build scripts|must be built|lifecycle script/i;

// Loads the three entry points from CommonJS and ESM: their export names,
// and which native file they share.
const CHECK = `
import { createRequire } from 'node:module';
const require = createRequire(import.meta.url);
const names = ['volknob', 'volknob/devices', 'volknob/apps'];
const required = names.map((name) => Object.keys(require(name)).sort());
const imported = [];
for (const name of names) imported.push(Object.keys(await import(name)).filter((key) => key !== 'default').sort());
const native = Object.keys(require.cache).filter((file) => file.endsWith('.node'));
console.log(JSON.stringify({ required, imported, version: require('volknob').version(), native }));
`;
const LOAD_ERROR = `
try { require('volknob'); console.log('loaded'); } catch (error) { console.log(error.message); }
`;

async function loadAll(manager, project) {
  const [command, args] = manager.node(['check.mjs']);
  const { stdout } = await ok(command, args, { cwd: project, env: managerEnv() });
  return JSON.parse(stdout.trim().split('\n').at(-1));
}

for (const manager of MANAGERS) {
  test(`${manager.name}: installs with no warning about volknob, loads, runs its bin and builds it`, {
    timeout: INSTALL_MS + 3 * BUILD_MS,
  }, async (t) => {
    // The fixture has Bun as an optional dependency: npm installs it on linux-x64 only.
    if (manager.name === 'Bun' && !fs.existsSync(bunPath)) return t.skip(`no Bun from npm for ${process.platform}-${process.arch}`);
    const project = path.join(work, manager.name.replace(/\W+/g, '-'));
    fs.mkdirSync(project);
    fs.writeFileSync(path.join(project, 'package.json'), JSON.stringify({ name: 'app', version: '1.0.0', private: true }));
    fs.writeFileSync(path.join(project, 'check.mjs'), CHECK);
    fs.writeFileSync(path.join(project, 'load-error.cjs'), LOAD_ERROR);
    manager.setup?.(project);

    const [addCommand, addArgs] = manager.add();
    const install = await ok(addCommand, addArgs, { cwd: project, env: managerEnv() });
    assert.doesNotMatch(install.output, SCRIPT_WARNINGS);
    const aboutVolknob = install.output
      .split('\n')
      .filter((line) => /volknob/i.test(line) && /warn|deprecat|error|fail|skip|block|ignor/i.test(line));
    assert.deepEqual(aboutVolknob, [], install.output);

    const loaded = await loadAll(manager, project);
    assert.deepEqual(loaded.required, EXPECTED);
    assert.deepEqual(loaded.imported, EXPECTED);
    assert.equal(loaded.version, manifest.version);
    assert.equal(loaded.native.length, 1, 'the three entry points share one native file');
    assert.match(loaded.native[0], /prebuilds[\\/]linux-x64[\\/]volknob\.napi\.glibc\.node$/);
    const packageFolder = loaded.native[0].replace(/[\\/]prebuilds[\\/].*$/, '');

    const [helpCommand, helpArgs] = manager.exec(['--help']);
    const help = await ok(helpCommand, helpArgs, { cwd: project, env: managerEnv() });
    assert.match(help.stdout, /^Usage: volknob <command>/);
    assert.match(help.stdout, /^ {2}build {2,}/m);

    // Where no prebuild fits, require() names the platform and the command;
    // the command builds the module in the installed package.
    fs.rmSync(path.join(packageFolder, 'prebuilds', 'linux-x64'), { recursive: true });
    const [errorCommand, errorArgs] = manager.node(['load-error.cjs']);
    const failed = await ok(errorCommand, errorArgs, { cwd: project, env: managerEnv() });
    const advice = manager.buildAdvice ?? 'npx volknob build';
    assert.match(
      failed.stdout,
      new RegExp(`^volknob: no native module loads on linux-x64 \\(glibc\\)\\. .*then run \`${advice}\`\\.$`, 'm'),
    );

    const [buildCommand, buildArgs] = manager.exec(['build']);
    const build = await ok(buildCommand, buildArgs, { cwd: project, env: managerEnv(), timeout: BUILD_MS });
    assert.match(build.stdout, /volknob: built .*build[\\/]Release[\\/]volknob\.node; require\('volknob'\) loads it/);
    const rebuilt = await loadAll(manager, project);
    assert.deepEqual(rebuilt.required, EXPECTED);
    assert.deepEqual(rebuilt.native, [path.join(packageFolder, 'build', 'Release', 'volknob.node')]);
  });
}

// The types in a strict project that checks declaration files too, against
// the @types/node line the package asks for at least (its newest patch: older
// ones of that line do not compile under this TypeScript themselves).
const TYPES_NODE = '18.19.130';
const TYPES_USE = `
import { getVolume } from 'volknob';
import * as devices from 'volknob/devices';
import * as apps from 'volknob/apps';
const level: number = getVolume();
const watcher = devices.watch((change) => {
  if (change.type === 'changed') {
    const kind: 'output' | 'input' = change.device.kind;
    void kind;
  }
});
watcher.on('close', () => undefined);
watcher.close();
const appWatcher = apps.watch(() => undefined);
appWatcher.close();
void level;
`;

test('a strict TypeScript project compiles against the types with @types/node; without it tsc says to add it', {
  timeout: 2 * INSTALL_MS,
}, async () => {
  const project = path.join(work, 'typescript');
  fs.mkdirSync(project);
  fs.writeFileSync(path.join(project, 'package.json'), JSON.stringify({ name: 'app', version: '1.0.0', private: true, type: 'module' }));
  fs.writeFileSync(
    path.join(project, 'tsconfig.json'),
    JSON.stringify({
      compilerOptions: {
        module: 'nodenext',
        moduleResolution: 'nodenext',
        target: 'es2022',
        strict: true,
        noEmit: true,
        skipLibCheck: false,
      },
      files: ['use.ts'],
    }),
  );
  fs.writeFileSync(path.join(project, 'use.ts'), TYPES_USE);
  const tsc = path.join(root, 'node_modules', '.bin', 'tsc');
  assert.equal(manifest.peerDependencies['@types/node'], `>=${TYPES_NODE.replace(/\.\d+$/, '.0')}`);
  await ok('npm', ['install', '--no-audit', '--no-fund', 'volknob', `@types/node@${TYPES_NODE}`], { cwd: project, env: managerEnv() });
  await ok(tsc, ['-p', project], { cwd: project, env: managerEnv() });

  await ok('npm', ['uninstall', '--no-audit', '--no-fund', '@types/node'], { cwd: project, env: managerEnv() });
  const without = await run(tsc, ['-p', project], { cwd: project, env: managerEnv() });
  assert.notEqual(without.status, 0);
  assert.match(without.output, /node_modules\/volknob\/devices\.d\.ts.*npm i --save-dev @types\/node/);
});
