// The clip on the card is the clip the RTOS announced: one shorter than its
// announcement is waited for a while (the RTOS may still be closing it), then
// failed with both sizes, and never posted; one that grows to its size while
// waited for is posted whole.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { test } from 'node:test';

import { MSG } from './lib/events.mjs';
import { scaled, sleep } from './lib/timeouts.mjs';
import { expectFailedMediaStep, failedReport } from './lib/upload_checks.mjs';
import { FAULT_RETRY_PAUSE_S, recordVideo, startUploadScene } from './lib/upload_scene.mjs';

const TEST_TIMEOUT = scaled(90000);

test('a clip shorter than announced is not posted: the attempt fails with both sizes', { timeout: TEST_TIMEOUT }, async (t) => {
  // The clip stays queued; its retry is due long after the test.
  const scene = await startUploadScene(t, {
    env: { QX_ENV_CLIP_SIZE_WAIT: '1', QX_ENV_VIDEO_UPLOD_RETRY_TIME: String(FAULT_RETRY_PAUSE_S) },
  });
  await scene.signIn();
  const video = recordVideo(t, { label: 'short', size: 1024 * 1024 });
  const announced = 2 * 1024 * 1024 + 7;
  await scene.sendEventNode({ ...video, size: announced });
  const since = await scene.uploadAll();

  const lines = await expectFailedMediaStep(scene, since, video, failedReport(0));
  assert.deepEqual(scene.cloud.requests.slice(since.requests).filter((r) => r.endpoint === 'storage'), [], 'no POST');
  assert.ok(lines.includes(`video shorter than announced :/tmp/SD0/${video.name} holds ${video.size} bytes, announced ${announced}`), lines.join('\n'));
  const status = scene.cloud.requestsTo('statusUpdate').at(-1).json;
  assert.equal(status.videoUploadStatus, 'FAIL');
});

test('a clip that reaches its announced size while waited for is posted whole', { timeout: TEST_TIMEOUT }, async (t) => {
  const scene = await startUploadScene(t, { env: { QX_ENV_CLIP_SIZE_WAIT: '60' } });
  await scene.signIn();
  const video = recordVideo(t, { label: 'closing' });
  const head = video.bytes.subarray(0, video.size - 4096);
  fs.writeFileSync(video.file, head);
  await scene.sendEventNode(video);
  const since = await scene.uploadAll();
  await scene.daemon.waitOutput(`file name :${video.name}\n`, scaled(20000), { stream: 'stdout', since: since.log });
  await sleep(500);
  fs.appendFileSync(video.file, video.bytes.subarray(head.length));

  const frame = await scene.peer.waitFrame(MSG.TRIP_NODE_UPLOAD_STATUS, scaled(60000), since.frames);
  assert.equal(frame.json.code, 1, frame.text);
  const [post] = scene.cloud.requests.slice(since.requests).filter((r) => r.endpoint === 'storage');
  assert.ok(post.bodyBytes.includes(video.bytes), 'the whole clip was posted');
  const status = scene.cloud.requestsTo('statusUpdate').at(-1).json;
  assert.deepEqual([status.videoUploadStatus, status.media_size], ['COMPLETED', video.size]);
});
