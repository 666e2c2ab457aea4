// QX_ENV_UPLOAD_MAX_RATE caps the video upload's sending speed, so that an
// integrator can leave room on the phone's link; a value that is no rate
// leaves the upload uncapped and says so.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { MSG, statusText } from './lib/events.mjs';
import { fakeClock, fakeClockUnavailable } from './lib/faketime.mjs';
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

  // At 1000 B/s one burst of the usual 512 KiB buffer would be followed by
  // minutes of silence, longer than the stall rule allows; the cap sends 16
  // KiB pieces instead, and its own pause after each is no stall. Both clocks
  // run twenty times as fast: 150 s of the daemon's time in some 8 real ones.
  test('150 KiB at 1000 B/s is paced in small pieces and stored', { timeout: TEST_TIMEOUT, skip: fakeClockUnavailable() || false }, async (t) => {
    const clock = fakeClock(t, '+0 x20', { realMonotonic: false });
    const run = await uploadWithRate(t, '1000', { size: 150 * 1024, env: clock.env });
    assert.deepEqual(run.frames, [statusText(1, 200, 'request-1')], run.lines.join('\n'));
    assert.ok(run.form.bodyBytes.includes(run.video.bytes), 'the whole file arrived');
  });

  // The forms a value may take are the unit tests'; this is the daemon's line.
  test('"256k" is no rate: a line, and the upload goes uncapped', { timeout: TEST_TIMEOUT }, async (t) => {
    const run = await uploadWithRate(t, '256k');
    assert.deepEqual(run.frames, [statusText(1, 200, 'request-1')]);
    assert.ok(run.lines.includes('Upload rate cap 256k is no number of bytes per second; no cap'),
      run.lines.join('\n'));
  });
});
