// The stall rule against the clocks: the camera setting its wall clock while
// a video is sent must neither end a healthy transfer nor keep a dead one,
// and a slow link on a large file is judged by the bytes that move, not by
// whole percentage points. The daemon runs under libfaketime: its wall clock
// stepped by the test, or both clocks twenty times as fast, so minutes of the
// daemon's time pass in seconds.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';

import { MSG } from './lib/events.mjs';
import { fakeClock, fakeClockUnavailable } from './lib/faketime.mjs';
import { startUploadSink } from './lib/fault_servers.mjs';
import { defer } from './lib/scope.mjs';
import { scaled, sleep } from './lib/timeouts.mjs';
import { expectGoodUpload } from './lib/upload_checks.mjs';
import { heldUpload, recordVideo, redirectableScene, SD_CARD, uniqueName } from './lib/upload_scene.mjs';

const TEST_TIMEOUT = scaled(180000);
const unavailable = fakeClockUnavailable();

// The run that began at `since` stored the video at the sink and told the
// RTOS and the service so.
async function expectCompleted(scene, since) {
  const { peer, cloud } = scene;
  await peer.waitFrame(MSG.TRIP_NODE_UPLOAD_STATUS, scaled(120000), since.frames);
  const lines = await scene.logLinesSince(since.log);
  assert.deepEqual(lines.filter((l) => l.startsWith('server error:')), [], lines.join('\n'));
  assert.ok(lines.includes('Succeeded'), lines.join('\n'));
  const frames = peer.frames.slice(since.frames);
  assert.deepEqual(frames.map((f) => f.id), [MSG.TRIP_NODE_UPLOAD_STATUS], frames.map((f) => f.text).join('\n'));
  assert.equal(frames[0].json.code, 1, frames[0].text);
  const status = cloud.requests.slice(since.requests).find((r) => r.endpoint === 'statusUpdate').json;
  assert.equal(status.videoUploadStatus, 'COMPLETED');
}

// Resolves once the percentage line has not changed for two seconds: the
// socket buffers are full and the count stands still.
async function settledPercent(daemon) {
  let last = null;
  for (;;) {
    await sleep(2000);
    const now = daemon.stderr.length;
    if (now === last) return;
    last = now;
  }
}

describe('the stall rule and the clocks', { concurrency: true, skip: unavailable || false }, () => {
  test('the wall clock set a day ahead while the store holds the upload back: the transfer goes on and completes', { timeout: TEST_TIMEOUT }, async (t) => {
    const clock = fakeClock(t, '+0');
    const { scene, redirect, sink, since } = await heldUpload(t, { label: 'clock-ahead', scene: { env: clock.env } });
    await settledPercent(scene.daemon);

    // A day past the last print at every progress call from now on, while
    // the count stands still for a few real seconds.
    clock.set('+1d');
    await sleep(scaled(4000));
    sink.resume();
    await expectCompleted(scene, since);
    redirect.to = null;
    await expectGoodUpload(scene, recordVideo(t, { label: 'after-clock-ahead' }));
  });

  // 1 GiB read at about 1 MB/s: a percentage point takes some ten real
  // seconds, more than the daemon's 120 s (six real ones at twenty times
  // the speed), yet the bytes move all the time.
  test('a large file on a link too slow for a percentage point in 120 s is not ended while bytes move', { timeout: TEST_TIMEOUT }, async (t) => {
    const clock = fakeClock(t, '+0 x20', { realMonotonic: false });
    const { scene, redirect } = await redirectableScene(t, { env: clock.env });
    const sink = await startUploadSink(t, scene.ca, { readRate: { bytes: 100 * 1024, everyMs: 100 }, answer: { code: 204 } });
    redirect.to = sink;
    await scene.signIn();
    // Sparse: the content does not matter to this sink, only its size.
    const name = uniqueName('slow-link');
    const file = path.join(SD_CARD, name);
    const size = 1024 * 1024 * 1024;
    fs.writeFileSync(file, '');
    fs.truncateSync(file, size);
    defer(t, () => fs.rmSync(file, { force: true }));
    await scene.sendEventNode({ name, size });
    const since = await scene.uploadAll();
    await sink.firstBytes;

    // 15 real seconds: five minutes of the daemon's time, over two stall limits.
    await sleep(15000);
    const lines = await scene.logLinesSince(since.log);
    assert.deepEqual(lines.filter((l) => l.startsWith('server error:')), [], lines.join('\n'));
    assert.deepEqual(scene.peer.frames.slice(since.frames), [], 'no outcome yet: the upload still runs');
    const slow = sink.received;
    assert.ok(slow > 2 * 1024 * 1024 && slow < size / 20, `read ${slow} bytes at the slow rate`);

    sink.fullSpeed();
    await expectCompleted(scene, since);
  });
});
