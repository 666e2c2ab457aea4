// QX_ENV_UPLOAD_MAX_RATE caps the video upload's sending speed, so that an
// integrator can leave room on the phone's link; a value that is no rate
// leaves the upload uncapped and says so, one below the floor is held to it.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { MSG, statusText } from './lib/events.mjs';
import { scaled } from './lib/timeouts.mjs';
import { recordVideo, startUploadScene } from './lib/upload_scene.mjs';

const TEST_TIMEOUT = scaled(120000);
const MIB = 1024 * 1024;

async function uploadWithRate(t, rate, { size = MIB, env = {} } = {}) {
  const scene = await startUploadScene(t, { env: { QX_ENV_UPLOAD_MAX_RATE: rate, ...env } });
  const video = recordVideo(t, { label: 'rate', size });
  await scene.signIn();
  await scene.sendEventNode(video);
  const since = await scene.uploadAll();
  await scene.peer.waitFrame(MSG.TRIP_NODE_UPLOAD_STATUS, scaled(60000), since.frames);
  const [form] = scene.cloud.requestsTo('storage');
  return {
    start: scene.daemon.stdout.slice(0, since.log.stdout).split('\n'),
    frames: scene.peer.frames.slice(since.frames).map((f) => f.text),
    lines: await scene.logLinesSince(since.log),
    form,
    video,
  };
}

describe('the upload rate cap', { concurrency: true }, () => {
  test('1 MiB at 256 KiB/s reaches the store over seconds, whole', { timeout: TEST_TIMEOUT }, async (t) => {
    const run = await uploadWithRate(t, String(256 * 1024));
    assert.deepEqual(run.frames, [statusText(1, 200, 'request-1')]);
    assert.ok(run.form.bodyBytes.includes(run.video.bytes), 'the whole file arrived');
    // Four seconds at the cap; well under that would mean no cap at all.
    const took = run.form.receivedAt - run.form.startedAt;
    t.diagnostic(`the form took ${took} ms`);
    assert.ok(took >= 2500, `the form took ${took} ms`);
  });

  // A cap below the floor would hold the worker for most of an hour per
  // clip: it is held to the floor, with a line at the start, and the clip is
  // paced at it in 16 KiB pieces (some four seconds for 64 KiB).
  test('1000 B/s is below the floor: a line at the start, and 64 KiB paced at 16 KiB/s', { timeout: TEST_TIMEOUT }, async (t) => {
    const run = await uploadWithRate(t, '1000', { size: 64 * 1024 });
    assert.ok(run.start.includes('Upload rate cap 1000 is below the floor of 16384 bytes per second; capping at 16384'), run.start.join('\n'));
    assert.ok(run.start.some((line) => line.startsWith('Settings: ') && line.includes(', upload rate cap 16384 B/s,')), run.start.join('\n'));
    assert.deepEqual(run.frames, [statusText(1, 200, 'request-1')], run.lines.join('\n'));
    assert.ok(run.form.bodyBytes.includes(run.video.bytes), 'the whole file arrived');
    const took = run.form.receivedAt - run.form.startedAt;
    t.diagnostic(`the form took ${took} ms`);
    assert.ok(took >= 2000, `the form took ${took} ms`);
  });

  // The forms a value may take are the unit tests'; this is the daemon's line.
  test('"256k" is no rate: a line at the start, and the upload goes uncapped', { timeout: TEST_TIMEOUT }, async (t) => {
    const run = await uploadWithRate(t, '256k');
    assert.deepEqual(run.frames, [statusText(1, 200, 'request-1')]);
    assert.ok(run.start.includes('Upload rate cap 256k is no number of bytes per second; no cap'), run.start.join('\n'));
  });
});
