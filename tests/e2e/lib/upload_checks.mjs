// What the fault tests expect of an upload run, checked the same way in each:
// a failed media step leaves one failure frame, "FAIL" in the status update,
// the result line "has been FAILED" and the clip queued for a retry after the
// scene's pause; a good run leaves one frame
// with "code" 1 and the file whole at its target.
import assert from 'node:assert/strict';

import { MSG, statusText } from './events.mjs';
import { scaled } from './timeouts.mjs';
import { FAULT_RETRY_PAUSE_S } from './upload_scene.mjs';

export const RETRY_LINE = /^===> Request Failure retry :(\d+)$/;

// The report of a failed step as the RTOS reads it.
export function failedReport(status, message = '') {
  return { code: 0, status, message };
}

// Every request of the round that claims the upload worked.
function claimsOfSuccess(requests) {
  return requests.filter((r) => r.endpoint !== 'storage' && r.body.includes('COMPLETED'));
}

// The run that began at `since` (the marks of scene.uploadAll()) ended with a
// failed media step whose frame says `mediaReport`; the clip waits for its
// retry after `pause` seconds (the fault scenes' pause, far past the test).
// Resolves with the run's log lines.
export async function expectFailedMediaStep(scene, since, video, mediaReport, { timeoutMs = scaled(60000), pause = FAULT_RETRY_PAUSE_S } = {}) {
  const { cloud, daemon, peer } = scene;
  await peer.waitFrame(MSG.TRIP_NODE_UPLOAD_STATUS, timeoutMs, since.frames);
  await daemon.waitOutput(`upload ${video.name}: attempt 1 failed (media upload, status ${mediaReport.status}); next in ${pause} s\n`,
    scaled(10000), { stream: 'stdout', since: since.log });
  const lines = await scene.logLinesSince(since.log);

  const frames = peer.frames.slice(since.frames);
  assert.deepEqual(frames.map((f) => f.id), [MSG.MEDIA_UPLOAD, MSG.TRIP_NODE_UPLOAD_STATUS], frames.map((f) => f.text).join('\n'));
  assert.deepEqual(frames[0].json, mediaReport, `frame 0x10000006: ${frames[0].text}`);
  // The status update itself went through: the service heard of the failure.
  assert.equal(frames[1].json.code, 1, `frame 0x10000007: ${frames[1].text}`);

  const round = cloud.requests.slice(since.requests);
  assert.deepEqual(round.filter((r) => r.endpoint !== 'storage').map((r) => r.endpoint), ['tripNode', 'uploadInit', 'statusUpdate'], 'one run, its retry not yet due');
  const status = round.find((r) => r.endpoint === 'statusUpdate').json;
  assert.equal(status.videoUploadStatus, 'FAIL');
  assert.equal(status.mapFileUploadStatus, 'FAIL');
  assert.deepEqual(claimsOfSuccess(round).map((r) => r.endpoint), [], 'no request may claim "COMPLETED"');
  assert.ok(lines.includes(`======================>>> ${video.name} has been FAILED`), lines.join('\n'));
  assert.ok(!lines.some((l) => l.includes('has been SUCCESSFULLY uploaded')), lines.join('\n'));
  // The armed retry's line may come, before its pause; the retry itself waits.
  assert.ok(lines.filter((l) => RETRY_LINE.test(l)).length <= 1, lines.join('\n'));
  return lines;
}

// The next run of the same daemon, to the test cloud's own form sink, stores
// `video` whole and reports success: the fault left nothing behind.
export async function expectGoodUpload(scene, video) {
  const { cloud, peer } = scene;
  await scene.sendEventNode(video);
  const since = await scene.uploadAll();
  const frame = await peer.waitFrame(MSG.TRIP_NODE_UPLOAD_STATUS, scaled(60000), since.frames);
  const uploads = cloud.requestsTo('uploadInit').length;
  assert.equal(frame.text, statusText(1, 200, `request-${uploads}`));
  const posts = cloud.requests.slice(since.requests).filter((r) => r.endpoint === 'storage');
  assert.equal(posts.length, 1);
  assert.ok(posts[0].bodyBytes.includes(video.bytes), 'the file reached the form sink whole');
  const status = cloud.requests.slice(since.requests).find((r) => r.endpoint === 'statusUpdate').json;
  assert.equal(status.videoUploadStatus, 'COMPLETED');
}
