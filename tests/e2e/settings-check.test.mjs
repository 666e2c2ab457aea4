// The settings are checked once, at the start: each value refused or held is
// named with what is used instead, a misspelt name with the one it resembles,
// and one line shows what the daemon runs with. `mediarelay --check` runs the
// same checks plus the CA bundle, the clock and the state folder, and exits
// 0 or 1 without starting.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, describe, test } from 'node:test';

import { makeTestCa } from '../../testbed/tls/test_ca.mjs';
import { daemonCommand } from './lib/daemon.mjs';
import { fakeClock, fakeClockUnavailable } from './lib/faketime.mjs';
import { startScene } from './lib/scene.mjs';
import { openScope } from './lib/scope.mjs';
import { makeTempDir } from './lib/tempdir.mjs';
import { scaled } from './lib/timeouts.mjs';

const TEST_TIMEOUT = scaled(60000);

function check(env = {}) {
  const [command, ...words] = daemonCommand();
  const base = Object.fromEntries(Object.entries(process.env).filter(([k]) => !k.startsWith('QX_ENV_')));
  return spawnSync(command, [...words, '--check'], { encoding: 'utf8', timeout: 30000, env: { ...base, ...env } });
}

function lines(run) {
  return run.stdout.split('\n').filter((line) => line !== '');
}

// Each row: the settings, the exit status and lines the output must hold.
function rows(dir) {
  const ca = makeTestCa(path.join(dir, 'ca'));
  const notPem = path.join(dir, 'not-pem.crt');
  fs.writeFileSync(notPem, 'no certificate here\n');
  const open = path.join(dir, 'open');
  fs.mkdirSync(open, { mode: 0o700 });
  fs.chmodSync(open, 0o777);
  const missing = path.join(dir, 'made-at-start');
  return [
    {
      name: 'good settings pass, and a folder to be made is not made',
      env: { QX_ENV_STATE_DIR: missing, QX_ENV_CA_BUNDLE: ca.caCertPath, QX_ENV_VIDEO_UPLOD_RETRY_TIME: '5', QX_ENV_UPLOAD_MAX_RATE: '65536' },
      status: 0,
      want: [
        `State folder ${missing} does not exist yet; the daemon makes it at its start`,
        `CA bundle ${ca.caCertPath} holds 1 certificate`,
        `Settings: queue in ${missing}, retry pause 5 s, upload rate cap 65536 B/s, clip size wait 10 s, CA bundle ${ca.caCertPath}`,
        'Check passed',
      ],
      after: () => assert.equal(fs.existsSync(missing), false, '--check makes no folder'),
    },
    {
      name: 'no settings at all pass: the queue in memory, the system store',
      env: {},
      status: 0,
      want: ['CA bundle: the system store', 'Settings: queue in memory: no state folder is set (QX_ENV_STATE_DIR), retry pause 30 s, upload rate cap none, clip size wait 10 s, CA bundle the system store', 'Check passed'],
    },
    {
      name: 'values refused or held, a misspelt name',
      env: { QX_ENV_VIDEO_UPLOAD_RETRY_TIME: '2', QX_ENV_VIDEO_UPLOD_RETRY_TIME: '12abc', QX_ENV_CLIP_SIZE_WAIT: '9999', QX_ENV_UPLOAD_MAX_RATE: '100' },
      status: 1,
      want: [
        'Retry pause 12abc is no number of seconds; waiting 30',
        'Clip size wait 9999 is longer than 600 seconds; waiting 600',
        'Upload rate cap 100 is below the floor of 16384 bytes per second; capping at 16384',
        'Unknown setting QX_ENV_VIDEO_UPLOAD_RETRY_TIME ignored; did you mean QX_ENV_VIDEO_UPLOD_RETRY_TIME?',
        'Settings: queue in memory: no state folder is set (QX_ENV_STATE_DIR), retry pause 30 s, upload rate cap 16384 B/s, clip size wait 600 s, CA bundle the system store',
        'Check failed: 4 problems',
      ],
    },
    {
      name: 'a CA bundle without a certificate',
      env: { QX_ENV_CA_BUNDLE: notPem },
      status: 1,
      want: [`CA bundle ${notPem} holds no PEM certificate`, 'Check failed: 1 problem'],
    },
    {
      name: 'a missing CA bundle',
      env: { QX_ENV_CA_BUNDLE: path.join(dir, 'gone.pem') },
      status: 1,
      want: [`CA bundle ${path.join(dir, 'gone.pem')}: No such file or directory; every transfer fails verification`, 'Check failed: 1 problem'],
    },
    {
      name: 'a relative state folder',
      env: { QX_ENV_STATE_DIR: 'var/lib/mediarelay' },
      status: 1,
      want: ['Queue lives in memory: var/lib/mediarelay is no absolute path', 'Check failed: 1 problem'],
    },
    {
      name: 'a state folder others can write in',
      env: { QX_ENV_STATE_DIR: open },
      status: 1,
      want: [`Queue lives in memory: ${open} is writable by other users`, 'Check failed: 1 problem'],
    },
  ];
}

describe('mediarelay --check', () => {
  const scope = openScope();
  after(() => scope.close());
  const dir = makeTempDir(scope.t, 'mr-check-');
  for (const row of rows(dir)) {
    test(row.name, () => {
      const run = check(row.env);
      assert.equal(run.status, row.status, run.stdout + run.stderr);
      assert.equal(run.stderr, '');
      const got = lines(run);
      for (const line of row.want) assert.ok(got.includes(line), `missing: ${line}\n${run.stdout}`);
      if (row.after) row.after();
    });
  }

  test('a state folder a running daemon holds', { timeout: TEST_TIMEOUT }, async (t) => {
    const state = path.join(makeTempDir(t, 'mr-state-'), 'state');
    const scene = await startScene(t, { env: { QX_ENV_STATE_DIR: state } });
    await scene.daemon.waitOutput(`Settings: queue in ${state},`, scaled(10000), { stream: 'stdout' });
    const run = check({ QX_ENV_STATE_DIR: state });
    assert.equal(run.status, 1, run.stdout);
    assert.ok(lines(run).includes(`Queue lives in memory: ${state} is used by another daemon (pid ${scene.daemon.pid})`), run.stdout);
    assert.equal(fs.readFileSync(path.join(state, 'mediarelay.lock'), 'latin1'), `${scene.daemon.pid}\n`, 'the daemon keeps its lock file');
  });

  test('a clock before the build', { skip: fakeClockUnavailable() || false }, (t) => {
    const clock = fakeClock(t, '@2001-01-01 00:00:00');
    const run = check(clock.env);
    assert.equal(run.status, 1, run.stdout);
    assert.match(run.stdout, /^The camera's clock is wrong: it reads 2001-01-01 00:00:\d\d UTC, before this daemon was built \(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC\)$/m);
  });
});

test('the daemon names its settings at the start, after nothing on standard error', { timeout: TEST_TIMEOUT }, async (t) => {
  const scene = await startScene(t, { cloud: false, env: { QX_ENV_VIDEO_UPLOD_RETRY_TIME: '0x10', QX_ENV_VIDEO_UPLOAD_RETRY_TIME: '2', QX_ENV_STATE_DIR: 'state' } });
  const settings = await scene.daemon.waitOutput(/Settings: [^\n]*\n/, scaled(10000), { stream: 'stdout' });
  const start = scene.daemon.stdout.slice(0, settings.end).split('\n').filter((line) => line !== '');
  assert.deepEqual(start, [
    'Unknown setting QX_ENV_VIDEO_UPLOAD_RETRY_TIME ignored; did you mean QX_ENV_VIDEO_UPLOD_RETRY_TIME?',
    'Retry pause 0x10 is no number of seconds; waiting 30',
    'Queue lives in memory: state is no absolute path',
    'Settings: queue in memory: state is no absolute path, retry pause 30 s, upload rate cap none, clip size wait 10 s, CA bundle the system store',
  ]);
  await scene.daemon.waitOutput('Thread 3, gets message\n', scaled(10000), { stream: 'stderr' });
  assert.match(scene.daemon.stderr, /^Thread 1, gets node id\nThread 2, gets event id\nThread 3, gets message\n/);
});
