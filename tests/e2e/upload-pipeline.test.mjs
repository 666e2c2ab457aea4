// The upload pipeline on its good road: the RTOS's events lead to the event
// node, the presigned targets, the form upload into the real S3 store and the
// status update, and the RTOS hears of it in one frame. The store judges the
// form by its own signature and policy rules, so a stored object proves that
// the daemon sent every field whole and the file last.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { HeadObjectCommand } from '@aws-sdk/client-s3';

import { headerValue } from '../../testbed/cloud/cloud.mjs';
import { sharedStore } from '../../testbed/store/shared.mjs';
import { EV, MSG, statusText } from './lib/events.mjs';
import { scaled } from './lib/timeouts.mjs';
import { FORM_TEXT_PARTS, parseMultipart, recordVideo, startUploadScene } from './lib/upload_scene.mjs';

const TEST_TIMEOUT = scaled(120000);

let store;
before(async () => {
  store = await sharedStore();
});
after(() => store?.stop());

// Deep equality with member order: the daemon's bodies list their members in
// a fixed order, and JSON.parse keeps the order of the text.
function assertSameJson(actual, expected, what) {
  assert.deepEqual(actual, expected, what);
  assert.equal(JSON.stringify(actual), JSON.stringify(expected), `${what}: member order`);
}

// Asserts that `expected` occur in `lines` in this order (others may lie
// between); a RegExp matches a line, a string equals one.
function assertInOrder(lines, expected) {
  let at = 0;
  for (const want of expected) {
    const found = lines.findIndex((line, i) => i >= at && (want instanceof RegExp ? want.test(line) : line === want));
    assert.ok(found >= 0, `expected ${want} after line ${at} in:\n${lines.join('\n')}`);
    at = found + 1;
  }
}

// The status update of the scene's first clip, stored whole at `upload`.
function completedStatusBody(scene, upload, size) {
  return {
    requestID: 'request-1',
    nodeId: 'node-1',
    incidentReportId: 'incident-1',
    video_url: `${upload.url}/${upload.key}`,
    map_file_url: `${upload.mapUrl}/${upload.mapKey}`,
    media_size: size,
    videoUploadStatus: 'COMPLETED',
    mapFileUploadStatus: 'COMPLETED',
    device_serial: scene.serial,
  };
}

function nodePath(tripId) {
  return `/device/v1/camera/trip/${tripId}/node?deviceType=camera&ut=usr`;
}

describe('the upload pipeline', { concurrency: true }, () => {
  test('the whole road: the stored object equals the file and the service hears "COMPLETED" with the full URLs', { timeout: TEST_TIMEOUT }, async (t) => {
    const scene = await startUploadScene(t, { store });
    const { cloud, peer, daemon } = scene;
    const video = recordVideo(t, { label: 'road', size: 3 * 1024 * 1024 + 7 });
    await scene.signIn();
    await scene.sendEventNode(video);
    const since = await scene.uploadAll();

    await peer.waitFrame(MSG.TRIP_NODE_UPLOAD_STATUS, scaled(60000), since.frames);
    const lines = await scene.logLinesSince(since.log);
    const frames = peer.frames.slice(since.frames);
    assert.deepEqual(frames.map((f) => f.text), [statusText(1, 200, 'request-1')], 'one frame, 0x10000007 with code 1');
    assert.equal(frames[0].id, MSG.TRIP_NODE_UPLOAD_STATUS);

    assert.equal(scene.uploads.length, 1);
    const [upload] = scene.uploads;
    assert.equal(await store.objectSha256(upload.key), video.sha256, 'the stored object equals the file');

    const round = cloud.requests.slice(since.requests);
    assert.deepEqual(round.map((r) => r.endpoint), ['tripNode', 'uploadInit', 'statusUpdate']);
    const status = round[2];
    assert.equal(status.method, 'PUT');
    assertSameJson(status.json, completedStatusBody(scene, upload, video.size), 'status update body');

    assertInOrder(lines, [
      '==> CreateTripNodeEvent',
      '==> TripNodeUpload',
      '==> MediaUpload',
      '==> PostFile',
      `url :${upload.url}`,
      `file name :${video.name}`,
      /^Upload speed \d+ bytes\/sec$/,
      /^Total download time: \d+\.\d{6} sec\.$/,
      'Succeeded',
      'len:0, ',
      '==> TripNodeUploadStatus',
      `======================>>> ${video.name} has been SUCCESSFULLY uploaded`,
    ]);
    // The result line comes with a line feed before and an empty line after
    // it. The status update's "===> msg:" line is ended by the daemon itself
    // (no other thread may finish it), so that first line feed leaves an
    // empty line, as after a refused or failed status update.
    const out = daemon.stdout.slice(since.log.stdout);
    assert.ok(out.includes(`===> msg:Upload status updated\n\n======================>>> ${video.name} has been SUCCESSFULLY uploaded\n\n`),
      'the result line, framed by its line feeds');
    // Standard error is a pipe here, not a terminal: whole lines, the last one the 100.
    const progress = daemon.stderr.slice(since.log.stderr);
    assert.ok(progress.includes('100% uploaded...\n\n'), `the percentage ends at 100 on stderr: ${JSON.stringify(progress)}`);
    assert.ok(!progress.includes('\r'), 'no carriage return off a terminal');
  });

  test('the form carries the seven fields in order, then the file under its own name', { timeout: TEST_TIMEOUT }, async (t) => {
    // The store cannot show what came in which order; the test cloud's
    // storage endpoint keeps the body as it arrived.
    const scene = await startUploadScene(t, { store: null });
    const { cloud, peer } = scene;
    const video = recordVideo(t, { label: 'parts', size: 70 * 1024 + 3 });
    await scene.signIn();
    await scene.sendEventNode(video);
    const since = await scene.uploadAll();
    const frame = await peer.waitFrame(MSG.TRIP_NODE_UPLOAD_STATUS, scaled(60000), since.frames);
    assert.equal(frame.text, statusText(1, 200, 'request-1'));

    const [upload] = scene.uploads;
    const posts = cloud.requestsTo('storage');
    assert.equal(posts.length, 1);
    const [post] = posts;
    assert.equal(post.method, 'POST');
    assert.equal(post.path, new URL(upload.url).pathname);
    // The form goes to the store alone: no bearer token travels with it.
    assert.equal(headerValue(post, 'Authorization'), undefined);
    const contentType = headerValue(post, 'Content-Type');
    assert.match(contentType, /^multipart\/form-data; boundary=/);

    const parts = parseMultipart(post.bodyBytes, contentType);
    assert.deepEqual(parts.map((p) => p.name), [...FORM_TEXT_PARTS, 'file']);
    for (const part of parts.slice(0, -1)) {
      assert.equal(part.body.toString(), upload.fields[part.name], `part "${part.name}"`);
      assert.equal(part.filename, undefined, `part "${part.name}" is a field, not a file`);
    }
    const file = parts.at(-1);
    assert.equal(file.filename, video.name);
    assert.equal(file.contentType, 'application/octet-stream');
    assert.ok(file.body.equals(video.bytes), 'the file part holds the file, byte for byte');
  });

  test('a login and the upload pipeline at the same time keep their URLs, headers and bodies apart', { timeout: scaled(240000), concurrency: 1 }, async (t) => {
    const scene = await startUploadScene(t, { store });
    const { cloud, peer } = scene;
    await scene.signIn();

    // Top-level members of each endpoint's body: a body built from another
    // request's scratch would show another set.
    const members = {
      login: ['email', 'password'],
      tripNode: ['trip_nodes'],
      uploadInit: ['trip_id', 'incident_report_id', 'incident_time', 'event_data', 'daylight', 'time_offset', 'device_serial', 'attributes'],
      statusUpdate: ['requestID', 'nodeId', 'incidentReportId', 'video_url', 'map_file_url', 'media_size', 'videoUploadStatus', 'mapFileUploadStatus', 'device_serial'],
    };

    for (let round = 1; round <= 3; round += 1) {
      await t.test(`round ${round}`, async () => {
        const tripId = `trip-overlap-${round}`;
        const video = recordVideo(t, { label: `overlap${round}`, size: 512 * 1024 + round });
        await scene.sendEventNode(video, { trip: { id: tripId } });
        const since = cloud.requests.length;
        const frames = peer.mark();
        // The login is slow and its answer waits for the pipeline's last
        // request; the upload init waits for the login to arrive: the two
        // workers are surely in their exchanges at the same time.
        cloud.script('login', { delayMs: 1500, until: () => cloud.waitRequest('statusUpdate', scaled(60000), since) });
        cloud.script('uploadInit', { until: () => cloud.waitRequest('login', scaled(60000), since) });
        await peer.send(EV.USER_LOGIN);
        await peer.send(EV.UPLOAD_ALL);

        const loginFrame = await peer.waitFrame(MSG.USER_LOGIN, scaled(60000), frames);
        const uploadFrame = await peer.waitFrame(MSG.TRIP_NODE_UPLOAD_STATUS, scaled(60000), frames);
        assert.equal(loginFrame.text, statusText(1, 200, 'AWS_USER_LOGIN'));
        assert.equal(uploadFrame.text, statusText(1, 200, `request-${round}`));
        assert.equal(peer.frames.length - frames, 2, 'no failure frame from either worker');

        const requests = cloud.requests.slice(since);
        assert.deepEqual(requests.map((r) => r.endpoint).sort(), ['login', 'statusUpdate', 'tripNode', 'uploadInit']);
        for (const r of requests) {
          assert.deepEqual(Object.keys(r.json || {}), members[r.endpoint], `${r.endpoint} body: ${r.body}`);
        }
        const by = Object.fromEntries(requests.map((r) => [r.endpoint, r]));
        assertSameJson(by.login.json, { email: 'driver@example.com', password: 'secret-pass' }, 'login body');
        assert.equal(headerValue(by.login, 'Authorization'), undefined, 'the login carries no token');
        // The new token comes only after the pipeline's last request, so the
        // whole pipeline carries the one before it.
        for (const endpoint of ['tripNode', 'uploadInit', 'statusUpdate']) {
          assert.equal(headerValue(by[endpoint], 'Authorization'), `Bearer test-token-${round}`, endpoint);
        }
        assert.equal(by.tripNode.path, nodePath(tripId));
        assert.equal(by.tripNode.json.trip_nodes.device_node_id, round);
        assert.equal(by.uploadInit.json.trip_id, tripId);
        const upload = scene.uploads.at(-1);
        assert.equal(by.statusUpdate.json.video_url, `${upload.url}/${upload.key}`);
        assert.equal(by.statusUpdate.json.nodeId, `node-${round}`);
        assert.equal(by.statusUpdate.json.videoUploadStatus, 'COMPLETED');
        assert.equal(await store.objectSha256(upload.key), video.sha256);
      });
    }
  });
});

// A run works on the event node as it was when the run began: an event node
// that the RTOS sends meanwhile is for the next run.
describe('one pipeline run, one event node', { concurrency: true }, () => {
  const resultLine = (name, outcome) => `======================>>> ${name} has been ${outcome}`;

  // Sends event 12 for `video` and resolves once the daemon has stored it
  // (events are handled in order, so the barrier's line comes after).
  async function eventNodeStored(scene, video, overrides) {
    await scene.sendEventNode(video, overrides);
    await scene.logBarrier();
  }

  test('an event node sent while a clip uploads leaves that clip\'s status update and result line alone', { timeout: TEST_TIMEOUT }, async (t) => {
    const scene = await startUploadScene(t, { store: null });
    const { cloud, peer } = scene;
    const clipA = recordVideo(t, { label: 'runa', size: 96 * 1024 + 1 });
    const clipB = recordVideo(t, { label: 'runb', size: 40 * 1024 + 5 });
    await scene.signIn();
    await scene.sendEventNode(clipA, { trip: { id: 'trip-of-clip-a' } });

    // Clip A's form waits at the store until clip B's event node is in.
    let release;
    cloud.script('storage', { until: new Promise((resolve) => { release = resolve; }) });
    const since = await scene.uploadAll();
    const form = await cloud.waitRequest('storage', scaled(60000), since.requests);
    // A new trip ("num" 0) clears the incident report id of the event node.
    await eventNodeStored(scene, clipB, { trip: { id: 'trip-of-clip-b', num: '0' } });
    release();

    const frame = await peer.waitFrame(MSG.TRIP_NODE_UPLOAD_STATUS, scaled(60000), since.frames);
    assert.equal(frame.text, statusText(1, 200, 'request-1'));
    const parts = parseMultipart(form.bodyBytes, headerValue(form, 'Content-Type'));
    assert.equal(parts.at(-1).filename, clipA.name);
    const [upload] = scene.uploads;
    const status = cloud.requestsTo('statusUpdate').at(-1);
    assertSameJson(status.json, completedStatusBody(scene, upload, clipA.size), 'clip A\'s status update');
    let lines = await scene.logLinesSince(since.log);
    assert.ok(lines.includes(resultLine(clipA.name, 'SUCCESSFULLY uploaded')), lines.join('\n'));
    assert.ok(!lines.some((line) => line.includes(clipB.name)), 'clip B has no part in clip A\'s run');

    // The next run is clip B's, whole.
    const next = await scene.uploadAll();
    assert.equal((await peer.waitFrame(MSG.TRIP_NODE_UPLOAD_STATUS, scaled(60000), next.frames)).text,
      statusText(1, 200, 'request-2'));
    const round = cloud.requests.slice(next.requests);
    assert.deepEqual(round.map((r) => r.endpoint), ['tripNode', 'uploadInit', 'storage', 'statusUpdate']);
    assert.equal(round[0].path, nodePath('trip-of-clip-b'));
    assert.equal(round[1].json.trip_id, 'trip-of-clip-b');
    assert.equal(parseMultipart(round[2].bodyBytes, headerValue(round[2], 'Content-Type')).at(-1).filename, clipB.name);
    assert.equal(round[3].json.media_size, clipB.size);
    assert.equal(round[3].json.incidentReportId, 'incident-2');
    lines = await scene.logLinesSince(next.log);
    assert.ok(lines.includes(resultLine(clipB.name, 'SUCCESSFULLY uploaded')), lines.join('\n'));
  });

  test('a retry is the same clip\'s: an event node that came while the failed run was on its way is the next clip\'s', { timeout: TEST_TIMEOUT }, async (t) => {
    const scene = await startUploadScene(t, { store: null });
    const { cloud, peer } = scene;
    const clipA = recordVideo(t, { label: 'retrya' });
    const clipB = recordVideo(t, { label: 'retryb', size: 33 * 1024 + 3 });
    await scene.signIn();
    await scene.sendEventNode(clipA, { trip: { id: 'trip-of-clip-a' } });

    let release;
    cloud.script('uploadInit', { code: 500, body: 'busy', until: new Promise((resolve) => { release = resolve; }) });
    const since = await scene.uploadAll();
    await cloud.waitRequest('uploadInit', scaled(60000), since.requests);
    await eventNodeStored(scene, clipB, { trip: { id: 'trip-of-clip-b' } });
    release();

    const frame = await peer.waitFrame(MSG.TRIP_NODE_UPLOAD_STATUS, scaled(60000), since.frames);
    assert.equal(frame.text, statusText(1, 200, 'request-2'));
    assert.deepEqual(peer.frames.slice(since.frames).map((f) => f.id), [MSG.TRIP_NODE_UPLOAD, MSG.TRIP_NODE_UPLOAD_STATUS]);
    const round = cloud.requests.slice(since.requests);
    // The retry continues on the node the first attempt made.
    assert.deepEqual(round.map((r) => r.endpoint), ['tripNode', 'uploadInit', 'uploadInit', 'storage', 'statusUpdate']);
    assert.equal(round[0].path, nodePath('trip-of-clip-a'));
    assert.equal(round[2].json.trip_id, 'trip-of-clip-a');
    assert.equal(parseMultipart(round[3].bodyBytes, headerValue(round[3], 'Content-Type')).at(-1).filename, clipA.name);
    assert.equal(round[4].json.media_size, clipA.size);
    assert.equal(round[4].json.nodeId, 'node-1');
    // The queue's line follows the run's last frame.
    await scene.daemon.waitOutput(`upload ${clipA.name}: stored after 2 attempts\n`, scaled(10000), { stream: 'stdout', since: since.log });
    const lines = await scene.logLinesSince(since.log);
    assert.ok(lines.includes(resultLine(clipA.name, 'SUCCESSFULLY uploaded')), lines.join('\n'));
    assert.ok(!lines.some((line) => line.includes(clipB.name)), 'clip B was never asked for');
  });
});

// Fields of the presigned POST beyond the fixed seven: temporary credentials
// bring a session token, a policy may require a content type or a success
// status. Each goes into the form after the seven, the file still last.
describe('the presigned form carries every field the service gives', { concurrency: true }, () => {
  test('the fields beyond the seven follow them in the answer\'s order, the file last', { timeout: TEST_TIMEOUT }, async (t) => {
    const token = `IQoJb3JpZ2luX2VjE${'Zm9vYmFy/+='.repeat(90)}`;  // about 1 KiB, as STS issues them
    const scene = await startUploadScene(t, {
      store: null,
      editPost: (post) => ({
        ...post,
        fields: { ...post.fields, 'X-Amz-Security-Token': token, 'Content-Type': 'video/mp4', success_action_status: '204', 'x-amz-meta-size': 12 },
      }),
    });
    const { cloud, peer } = scene;
    const video = recordVideo(t, { label: 'extra', size: 20 * 1024 + 9 });
    await scene.signIn();
    await scene.sendEventNode(video);
    const since = await scene.uploadAll();
    assert.equal((await peer.waitFrame(MSG.TRIP_NODE_UPLOAD_STATUS, scaled(60000), since.frames)).text, statusText(1, 200, 'request-1'));

    const [post] = cloud.requestsTo('storage');
    const parts = parseMultipart(post.bodyBytes, headerValue(post, 'Content-Type'));
    // A member that is no string (the number) has no form part.
    assert.deepEqual(parts.map((p) => p.name),
      [...FORM_TEXT_PARTS, 'X-Amz-Security-Token', 'Content-Type', 'success_action_status', 'file']);
    const [upload] = scene.uploads;
    for (const part of parts.slice(0, -1)) assert.equal(part.body.toString(), upload.fields[part.name], `part "${part.name}"`);
    assert.ok(parts.at(-1).body.equals(video.bytes));
  });

  test('a policy that requires more fields: the store refuses the form without them and stores the file with them', { timeout: TEST_TIMEOUT }, async (t) => {
    const formFields = { 'Content-Type': 'video/mp4', success_action_status: '204' };
    // The first target loses the two fields its policy names.
    const withoutThem = (post) => ({
      ...post,
      fields: Object.fromEntries(Object.entries(post.fields).filter(([name]) => !(name in formFields))),
    });
    const scene = await startUploadScene(t, { store, formFields, editPost: (post, n) => (n === 1 ? withoutThem(post) : post) });
    const { peer } = scene;
    const video = recordVideo(t, { label: 'policy', size: 300 * 1024 + 1 });
    await scene.signIn();

    await scene.sendEventNode(video);
    let since = await scene.uploadAll();
    await peer.waitFrame(MSG.TRIP_NODE_UPLOAD_STATUS, scaled(60000), since.frames);
    const refused = peer.frames.slice(since.frames);
    assert.deepEqual(refused.map((f) => f.id), [MSG.MEDIA_UPLOAD, MSG.TRIP_NODE_UPLOAD_STATUS]);
    assert.deepEqual(refused[0].json, { code: 0, status: 403, message: '' });
    await assert.rejects(store.getObject(scene.uploads[0].key), (err) => err.name === 'NoSuchKey');

    await scene.sendEventNode(video);
    since = await scene.uploadAll();
    const frame = await peer.waitFrame(MSG.TRIP_NODE_UPLOAD_STATUS, scaled(60000), since.frames);
    assert.equal(frame.text, statusText(1, 200, 'request-2'));
    assert.equal(peer.frames.length - since.frames, 1, 'no failure frame');
    assert.deepEqual(Object.keys(scene.uploads[1].fields), [...FORM_TEXT_PARTS, 'Content-Type', 'success_action_status']);
    assert.equal(await store.objectSha256(scene.uploads[1].key), video.sha256);
    const stored = await store.client.send(new HeadObjectCommand({ Bucket: store.bucket, Key: scene.uploads[1].key }));
    assert.equal(stored.ContentType, 'video/mp4');
  });

  test('a field the daemon cannot keep whole fails the upload init, naming it', { timeout: TEST_TIMEOUT }, async (t) => {
    const scene = await startUploadScene(t, {
      store: null,
      editPost: (post) => ({ ...post, fields: { ...post.fields, 'X-Amz-Security-Token': 't'.repeat(4096) } }),
    });
    const { cloud, peer } = scene;
    const video = recordVideo(t, { label: 'toolong' });
    await scene.signIn();
    await scene.sendEventNode(video);
    const since = await scene.uploadAll();
    const frame = await peer.waitFrame(MSG.TRIP_NODE_UPLOAD, scaled(60000), since.frames);
    const line = 'form field "X-Amz-Security-Token" is 4096 bytes, at most 4095 without NUL';
    assert.deepEqual(frame.json, { code: 0, status: 200, message: line });
    await scene.daemon.waitOutput(`===> upload init refused: ${line}\n`, scaled(10000), { stream: 'stdout', since: since.log.stdout });
    assert.equal(cloud.requestsTo('storage').length, 0, 'no form is sent');
  });
});
