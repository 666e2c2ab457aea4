// The upload pipeline when a step fails. A failed step is reported and the
// whole pipeline runs again after the pause; a failed file upload is also
// told to the service as "FAIL" first. A clip whose file is gone or refused
// is given up at the next attempt, with a line and a failure frame.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import tls from 'node:tls';
import { after, before, describe, test } from 'node:test';

import { issueServerCert } from '../../testbed/tls/test_ca.mjs';
import { sharedStore } from '../../testbed/store/shared.mjs';
import { EV, MSG, statusText } from './lib/events.mjs';
import { defer } from './lib/scope.mjs';
import { scaled, sleep } from './lib/timeouts.mjs';
import { makeTempDir } from './lib/tempdir.mjs';
import { recordVideo, SD_CARD, startUploadScene, uniqueName } from './lib/upload_scene.mjs';

const TEST_TIMEOUT = scaled(120000);
const RETRY_LINE = /^===> Request Failure retry :(\d+)$/;
const CURLE_READ_ERROR = 26;
const CURLE_ABORTED_BY_CALLBACK = 42;

let store;
before(async () => {
  store = await sharedStore();
});
after(() => store?.stop());

function failedReport(status) {
  return { code: 0, status, message: '' };
}

// The lines of `lines` that are one of `wanted` or a retry line.
function pipelineSteps(lines, wanted = ['==> CreateTripNodeEvent', '==> TripNodeUpload', '==> MediaUpload']) {
  return lines.filter((l) => wanted.includes(l) || RETRY_LINE.test(l));
}

async function assertNoObject(key) {
  await assert.rejects(store.getObject(key), (err) => err.name === 'NoSuchKey', `nothing may be stored under ${key}`);
}

// Runs the road up to a failed media upload and checks what must follow
// every one: frame 0x10000006 with `mediaReport`, the status update with both
// statuses "FAIL", the result line "has been FAILED", frame 0x10000007. The
// clip stays queued: `next.retry` is the reason its attempt line gives (and
// the next attempt follows after the 1 s pause); `next.givenUp` the reason
// the next pass gives up on it, with the failure frame carrying
// `next.message`. Resolves with the log lines.
async function expectFailedUpload(scene, videoName, mediaReport, next, request = 1) {
  const { cloud, daemon, peer } = scene;
  const since = await scene.uploadAll();
  await peer.waitFrame(MSG.TRIP_NODE_UPLOAD_STATUS, scaled(60000), since.frames);
  const attemptLine = `upload ${videoName}: attempt 1 failed (${next.retry ?? 'media upload, status 0'}); next in 1 s\n`;
  await daemon.waitOutput(attemptLine, scaled(10000), { stream: 'stdout', since: since.log });
  if (next.givenUp) {
    await daemon.waitOutput(`upload ${videoName}: given up, ${next.givenUp}\n`, scaled(10000), { stream: 'stdout', since: since.log });
    await peer.waitFrame(MSG.TRIP_NODE_UPLOAD_STATUS, scaled(10000), since.frames + 2);
  } else {
    await daemon.waitOutput(RETRY_LINE_TEXT, scaled(10000), { stream: 'stdout', since: since.log });
  }
  const lines = await scene.logLinesSince(since.log);

  const frames = peer.frames.slice(since.frames);
  assert.deepEqual(frames.slice(0, 2).map((f) => f.id), [MSG.MEDIA_UPLOAD, MSG.TRIP_NODE_UPLOAD_STATUS]);
  assert.deepEqual(frames[0].json, mediaReport, `frame 0x10000006: ${frames[0].text}`);
  assert.equal(frames[1].text, statusText(1, 200, `request-${request}`));
  if (next.givenUp) assert.equal(frames[2].text, statusText(0, 0, next.message));

  const round = cloud.requests.slice(since.requests).filter((r) => r.endpoint !== 'storage');
  assert.deepEqual(round.slice(0, 3).map((r) => r.endpoint), ['tripNode', 'uploadInit', 'statusUpdate']);
  if (next.givenUp) assert.equal(round.length, 3, 'a clip given up gets no further run');
  const body = round[2].json;
  assert.equal(body.videoUploadStatus, 'FAIL');
  assert.equal(body.mapFileUploadStatus, 'FAIL');
  assert.ok(lines.includes(`======================>>> ${videoName} has been FAILED`), lines.join('\n'));
  return lines;
}

const RETRY_LINE_TEXT = /===> Request Failure retry :\d+\n/;
const GONE = { givenUp: 'its file is gone from the card', message: 'VIDEO_GONE' };
const REFUSED = { givenUp: 'its name or path is refused', message: 'VIDEO_REFUSED' };

// A TLS server that takes the connection and the first bytes of the request,
// then stops reading: the uploader's socket buffers fill and it stalls.
async function startStallServer(t, ca) {
  const cert = issueServerCert(ca, `stall-${process.pid}-${Date.now()}`, ['127.0.0.1']);
  const sockets = new Set();
  let onFirstBytes;
  const firstBytes = new Promise((resolve) => {
    onFirstBytes = resolve;
  });
  const server = tls.createServer({ key: fs.readFileSync(cert.keyPath), cert: fs.readFileSync(cert.certPath) }, (socket) => {
    sockets.add(socket);
    socket.on('error', () => {});
    socket.once('data', () => {
      socket.pause();
      onFirstBytes();
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  defer(t, () => new Promise((resolve) => {
    for (const s of sockets) s.destroy();
    server.close(() => resolve());
  }));
  return { url: `https://127.0.0.1:${server.address().port}/media`, firstBytes };
}

describe('a failing step of the upload pipeline', { concurrency: true }, () => {
  test('a failed event node is reported and retried with the next node number until the run succeeds', { timeout: TEST_TIMEOUT }, async (t) => {
    const scene = await startUploadScene(t, { store });
    const { cloud, peer } = scene;
    const video = recordVideo(t, { label: 'retry' });
    await scene.signIn();
    // A mayday node goes to its own endpoint, which fails twice.
    cloud.script('mayday', { code: 500, body: 'busy' }, { code: 500, body: 'busy' });
    await scene.sendEventNode(video, { node: { type: 'MayDay' } });
    const since = await scene.uploadAll();

    await peer.waitFrame(MSG.TRIP_NODE_UPLOAD_STATUS, scaled(60000), since.frames);
    const lines = await scene.logLinesSince(since.log);
    const frames = peer.frames.slice(since.frames);
    assert.deepEqual(frames.map((f) => f.id), [MSG.CREATE_TRIP_NODE_EVENT, MSG.CREATE_TRIP_NODE_EVENT, MSG.TRIP_NODE_UPLOAD_STATUS]);
    assert.deepEqual(frames[0].json, failedReport(500));
    assert.deepEqual(frames[1].json, failedReport(500));
    assert.equal(frames[2].text, statusText(1, 200, 'request-1'));

    assert.deepEqual(pipelineSteps(lines, ['==> CreateTripNodeEvent']), [
      '==> CreateTripNodeEvent',
      '===> Request Failure retry :0',
      '==> CreateTripNodeEvent',
      '===> Request Failure retry :1',
      '==> CreateTripNodeEvent',
    ]);
    const maydays = cloud.requestsTo('mayday');
    assert.deepEqual(maydays.map((r) => r.json.trip_nodes.device_node_id), [1, 2, 3], 'every attempt takes the next node number');
    assert.ok(maydays.every((r) => r.path === '/device/v1/camera/trip/trip-from-rtos/mayday'));

    assert.equal(cloud.requestsTo('statusUpdate')[0].json.nodeId, 'mayday-3');
    assert.equal(await store.objectSha256(scene.uploads[0].key), video.sha256);
  });

  test('a failed upload init sends frame 0x10000005 alone; the retry continues on the same node from the upload init', { timeout: TEST_TIMEOUT }, async (t) => {
    const scene = await startUploadScene(t, { store });
    const { cloud, peer } = scene;
    const video = recordVideo(t, { label: 'init' });
    await scene.signIn();
    cloud.script('uploadInit', { code: 503, body: 'init is down' });
    await scene.sendEventNode(video);
    const since = await scene.uploadAll();

    await peer.waitFrame(MSG.TRIP_NODE_UPLOAD_STATUS, scaled(60000), since.frames);
    const lines = await scene.logLinesSince(since.log);
    const frames = peer.frames.slice(since.frames);
    assert.deepEqual(frames.map((f) => f.id), [MSG.TRIP_NODE_UPLOAD, MSG.TRIP_NODE_UPLOAD_STATUS]);
    assert.deepEqual(frames[0].json, failedReport(503));
    // The retry's upload init was the second one the cloud answered.
    assert.equal(frames[1].text, statusText(1, 200, 'request-2'));

    assert.deepEqual(pipelineSteps(lines), [
      '==> CreateTripNodeEvent',
      '==> TripNodeUpload',
      '===> Request Failure retry :0',
      '==> TripNodeUpload',
      '==> MediaUpload',
    ]);
    assert.deepEqual(cloud.requestsTo('tripNode').map((r) => r.json.trip_nodes.device_node_id), [1]);
    assert.equal(cloud.requestsTo('statusUpdate')[0].json.nodeId, 'node-1');
    const upload = scene.uploads.at(-1);
    assert.equal(await store.objectSha256(upload.key), video.sha256);
  });

  test('a store that refuses the form: frame 0x10000006 with 403, "FAIL", "has been FAILED", then a retry', { timeout: TEST_TIMEOUT }, async (t) => {
    const flip = (sig) => (sig[0] === '0' ? '1' : '0') + sig.slice(1);
    const scene = await startUploadScene(t, {
      store,
      editPost: (post) => ({ ...post, fields: { ...post.fields, 'X-Amz-Signature': flip(post.fields['X-Amz-Signature']) } }),
    });
    const video = recordVideo(t, { label: 'tampered' });
    await scene.signIn();
    await scene.sendEventNode(video);
    const lines = await expectFailedUpload(scene, video.name, failedReport(403), { retry: 'media upload, status 403' });
    assert.ok(lines.includes('Failed: 403'), lines.join('\n'));
    // The store's refusal comes back in the answer line.
    assert.ok(lines.some((l) => /^len:[1-9]\d*, .*(SignatureDoesNotMatch|AccessDenied)/.test(l)), lines.join('\n'));
    await assertNoObject(scene.uploads[0].key);
  });

  // libcurl names the failure when the file part cannot be read, before
  // anything is sent: a store never sees a form without its file.
  const missingFileTargets = [
    { target: "the cloud's form sink", store: () => null },
    { target: 'the S3 store', store: () => store },
  ];
  for (const row of missingFileTargets) {
    test(`a missing file, sent to ${row.target}: the library's read error, frame 0x10000006 with status 0`, { timeout: TEST_TIMEOUT }, async (t) => {
      const scene = await startUploadScene(t, { store: row.store() });
      const video = { name: uniqueName('missing'), size: 4096 };
      await scene.signIn();
      await scene.sendEventNode(video);
      const lines = await expectFailedUpload(scene, video.name, failedReport(0), GONE);
      assert.ok(lines.includes(`server error:${CURLE_READ_ERROR}`), lines.join('\n'));
    });
  }

  test('a name with a ".." component is refused before anything reaches the store', { timeout: TEST_TIMEOUT }, async (t) => {
    // The file exists one folder up, so a daemon that followed the name would
    // upload it. The cloud's storage endpoint sees every connection that asks.
    const scene = await startUploadScene(t, { store: null });
    const outside = recordVideo(t, { label: 'outside', folder: '/tmp' });
    const name = `../${outside.name}`;
    await scene.signIn();
    await scene.sendEventNode({ name, size: outside.size });
    await expectFailedUpload(scene, name, failedReport(0), REFUSED);
    assert.deepEqual(scene.cloud.requestsTo('storage'), []);
  });

  // A folder under the SD card that another local user made: a link in it
  // must not lead the daemon, which runs as root, to a file only root may
  // read. A real subfolder is still the camera's own, and uploads.
  test('a symbolic link below the SD card is refused, as file or folder; a real subfolder uploads to the S3 store', { timeout: TEST_TIMEOUT }, async (t) => {
    const scene = await startUploadScene(t, { store });
    await scene.signIn();
    const secretDir = makeTempDir(t, 'mr-secret-');
    const secret = path.join(secretDir, 'secret.mp4');
    fs.writeFileSync(secret, 'root only');
    fs.chmodSync(secret, 0o600);
    const folder = uniqueName('sub', '');
    fs.mkdirSync(path.join(SD_CARD, folder));
    defer(t, () => fs.rmSync(path.join(SD_CARD, folder), { recursive: true, force: true }));
    fs.symlinkSync(secret, path.join(SD_CARD, folder, 'leaf.mp4'));
    fs.symlinkSync(secretDir, path.join(SD_CARD, folder, 'linked'));

    for (const name of [`${folder}/leaf.mp4`, `${folder}/linked/secret.mp4`]) {
      await t.test(name.slice(folder.length + 1), async () => {
        const requests = scene.cloud.requests.length;
        const uploads = scene.uploads.length;
        await scene.sendEventNode({ name, size: 9 });
        const lines = await expectFailedUpload(scene, name, failedReport(0), REFUSED, uploads + 1);
        assert.ok(lines.includes(`refused link in path :${SD_CARD}/${name}`), lines.join('\n'));
        assert.ok(lines.includes(`server error:${CURLE_READ_ERROR}`), lines.join('\n'));
        assert.deepEqual(scene.cloud.requests.slice(requests).filter((r) => r.endpoint === 'storage'), []);
        await assertNoObject(scene.uploads.at(-1).key);
      });
    }

    await t.test('a real subfolder', async (st) => {
      const video = recordVideo(st, { label: 'in-sub', folder: path.join(SD_CARD, folder) });
      const name = `${folder}/${video.name}`;
      await scene.sendEventNode({ ...video, name });
      const since = await scene.uploadAll();
      const frame = await scene.peer.waitFrame(MSG.TRIP_NODE_UPLOAD_STATUS, scaled(60000), since.frames);
      assert.equal(frame.json.code, 1, frame.text);
      assert.equal(await store.objectSha256(scene.uploads.at(-1).key), video.sha256);
    });
  });

  test('a stalled store with the phone link down: the transfer ends with "server error:42"', { timeout: TEST_TIMEOUT }, async (t) => {
    let stall;
    const scene = await startUploadScene(t, { store: null, editPost: (post) => ({ ...post, url: stall.url }) });
    stall = await startStallServer(t, scene.ca);
    const { daemon, peer } = scene;
    // Far more than the socket buffers between the two ends hold.
    const video = recordVideo(t, { label: 'stall', size: 64 * 1024 * 1024 });
    await scene.signIn();
    await scene.sendEventNode(video);
    const since = await scene.uploadAll();

    // The first bytes come after PostFile has set the link to Wi-Fi: the
    // link report that follows is the last word.
    await stall.firstBytes;
    // The percentage shows while the upload runs.
    await daemon.waitOutput(/uploaded\.\.\./, scaled(3000), { stream: 'stderr', since: since.log });
    await peer.send(EV.CONNECTION_STATUS, { status: '0' });
    await daemon.waitOutput(`server error:${CURLE_ABORTED_BY_CALLBACK}\n`, scaled(60000), { stream: 'stdout', since: since.log });

    await peer.waitFrame(MSG.TRIP_NODE_UPLOAD_STATUS, scaled(30000), since.frames);
    const frames = peer.frames.slice(since.frames);
    assert.deepEqual(frames.map((f) => f.id), [MSG.MEDIA_UPLOAD, MSG.TRIP_NODE_UPLOAD_STATUS]);
    assert.deepEqual(frames[0].json, failedReport(0));
    const status = scene.cloud.requestsTo('statusUpdate')[0].json;
    assert.equal(status.videoUploadStatus, 'FAIL');
    assert.equal(status.mapFileUploadStatus, 'FAIL');
    const lines = await scene.logLinesSince(since.log);
    assert.ok(lines.includes('Not Device Connected'));
    assert.ok(lines.includes(`======================>>> ${video.name} has been FAILED`), lines.join('\n'));
    // All of standard error is out once the daemon has ended.
    await daemon.stop();
    const percents = [...daemon.stderr.slice(since.log.stderr).matchAll(/^ *(\d+)% uploaded\.\.\.$/gm)].map((m) => Number(m[1]));
    assert.ok(percents.length > 0 && percents.every((p) => p < 100), `the percentage stalled below 100: ${percents}`);
  });
});
