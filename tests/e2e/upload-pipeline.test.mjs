// The upload pipeline on its good road: the RTOS's events lead to the event
// node, the presigned targets, the form upload into the real S3 store and the
// status update, and the RTOS hears of it in one frame. The store judges the
// form by its own signature and policy rules, so a stored object proves that
// the daemon sent every field whole and the file last.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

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
    assertSameJson(status.json, {
      requestID: 'request-1',
      nodeId: 'node-1',
      incidentReportId: 'incident-1',
      video_url: `${upload.url}/${upload.key}`,
      map_file_url: `${upload.mapUrl}/${upload.mapKey}`,
      media_size: video.size,
      videoUploadStatus: 'COMPLETED',
      mapFileUploadStatus: 'COMPLETED',
      device_serial: scene.serial,
    }, 'status update body');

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
    assert.ok(daemon.stderr.slice(since.log.stderr).includes('\r100% uploaded...\n\n'), 'the percentage ends at 100 on stderr');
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
