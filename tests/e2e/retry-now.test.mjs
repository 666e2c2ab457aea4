// Try now: SIGUSR2, or `mediarelay --retry-now` on the daemon's state folder,
// makes every clip that waits for its retry pause due at once; SIGUSR2 ends
// nothing. A lock file nobody holds never gets a process signalled.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';

import { daemonCommand } from './lib/daemon.mjs';
import { MSG, statusText } from './lib/events.mjs';
import { defer } from './lib/scope.mjs';
import { makeTempDir } from './lib/tempdir.mjs';
import { scaled } from './lib/timeouts.mjs';
import { FAULT_RETRY_PAUSE_S, recordVideo, startUploadScene } from './lib/upload_scene.mjs';

const TEST_TIMEOUT = scaled(90000);

// A clip whose first attempt failed, now waiting out a pause far past the test.
async function clipWaitingItsPause(t, env = {}) {
  const scene = await startUploadScene(t, { env: { QX_ENV_VIDEO_UPLOD_RETRY_TIME: String(FAULT_RETRY_PAUSE_S), ...env } });
  const video = recordVideo(t, { label: 'retry-now' });
  await scene.signIn();
  scene.cloud.script('mayday', { code: 500, body: 'busy' });
  await scene.sendEventNode(video, { node: { type: 'MayDay' } });
  const since = await scene.uploadAll();
  const failed = new RegExp(`upload ${video.name}: attempt 1 failed \\([^)]*\\); next in \\d+ s\\n`);
  await scene.daemon.waitOutput(failed, scaled(30000), { stream: 'stdout', since: since.log });
  return { scene, since };
}

// The clip's second attempt, at once, and the whole road to its status frame.
async function expectTriedAtOnce(scene, since) {
  await scene.daemon.waitOutput('Signal 12: every queued clip is due now (queued: 1)\n', scaled(10000), { stream: 'stdout', since: since.log });
  const frame = await scene.peer.waitFrame(MSG.TRIP_NODE_UPLOAD_STATUS, scaled(30000), since.frames);
  assert.equal(frame.text, statusText(1, 200, 'request-1'));
  assert.equal(scene.cloud.requestsTo('mayday').length, 2);
  assert.equal(scene.daemon.exitInfo, null, 'SIGUSR2 ends nothing');
}

function retryNow(args, env = {}) {
  const [command, ...words] = daemonCommand();
  const base = Object.fromEntries(Object.entries(process.env).filter(([k]) => !k.startsWith('QX_ENV_')));
  return spawnSync(command, [...words, '--retry-now', ...args], { encoding: 'utf8', timeout: 30000, env: { ...base, ...env } });
}

describe('try now', { concurrency: true }, () => {
  test('SIGUSR2 tries a clip that waits for its pause at once', { timeout: TEST_TIMEOUT }, async (t) => {
    const { scene, since } = await clipWaitingItsPause(t);
    scene.daemon.signal('SIGUSR2');
    await expectTriedAtOnce(scene, since);
  });

  test('--retry-now signals the daemon of the state folder', { timeout: TEST_TIMEOUT }, async (t) => {
    const state = path.join(makeTempDir(t, 'mr-state-'), 'state');
    const { scene, since } = await clipWaitingItsPause(t, { QX_ENV_STATE_DIR: state });
    // The daemon's own lock, taken at its start.
    assert.equal(fs.readFileSync(path.join(state, 'mediarelay.lock'), 'latin1'), `${scene.daemon.pid}\n`);
    const run = retryNow([], { QX_ENV_STATE_DIR: state });
    assert.equal(run.status, 0, run.stderr);
    assert.equal(run.stdout, `Sent signal 12 to mediarelay ${scene.daemon.pid} (state folder ${state}): its waiting clips are due now\n`);
    await expectTriedAtOnce(scene, since);
  });

  test('a lock file that nobody holds signals nobody', { timeout: TEST_TIMEOUT }, async (t) => {
    // A stale file naming a live process (this one): it must not be signalled.
    const state = makeTempDir(t, 'mr-state-');
    const lock = path.join(state, 'mediarelay.lock');
    fs.writeFileSync(lock, `${process.pid}\n`);
    let signalled = false;
    const onSignal = () => {
      signalled = true;
    };
    process.on('SIGUSR2', onSignal);
    defer(t, () => process.off('SIGUSR2', onSignal));
    const run = retryNow([state]);
    assert.equal(run.status, 1);
    assert.equal(run.stdout, '');
    assert.equal(run.stderr, `No running mediarelay for ${state}: no daemon holds ${lock} (a stale file); nothing sent\n`);
    assert.equal(signalled, false);
  });
});
