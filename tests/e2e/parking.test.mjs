// The parking notification of the upload worker: event 22 fills the event
// node's parking values and the worker sends them to the service, reports the
// answer in frame 0x1000000b, and never retries it. A parking command taken
// while an upload retry is armed runs first; the retry follows.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { EV, MSG, parkingReport, statusText } from './lib/events.mjs';
import { startScene } from './lib/scene.mjs';
import { scaled } from './lib/timeouts.mjs';
import { recordVideo, startUploadScene } from './lib/upload_scene.mjs';

const TEST_TIMEOUT = scaled(90000);
const SERIAL = 'SN-PARK-0007';

describe('the parking notification', { concurrency: true }, () => {
  test('event 22 sends the parking values and reports the answer in frame 0x1000000b', { timeout: TEST_TIMEOUT }, async (t) => {
    const scene = await startScene(t);
    const { cloud, daemon, peer } = scene;
    await scene.sendUserInfo({ serial: SERIAL });
    assert.equal((await scene.login()).text, statusText(1, 200, 'AWS_USER_LOGIN'));

    const rows = [
      {
        report: parkingReport({ id: 'CAM-7', latitude: '48.8566', longitude: '2.3522', dateTime: '2024-05-01T11:00:00Z', mode: 'PARKED' }),
        frame: statusText(1, 200, 'parking-noted-1'),
        line: '===> AWS_PARKING_MODE_EVENT: parking-noted-1',
      },
      {
        // A failed answer is reported as it is and not sent again.
        report: parkingReport({ id: 'CAM-12345', mode: 'MOTION' }),
        answer: { code: 503, body: 'later' },
        frame: statusText(0, 503, ''),
      },
    ];
    for (const row of rows) {
      if (row.answer) cloud.script('parking', row.answer);
      const since = daemon.mark();
      const frames = peer.mark();
      const requests = cloud.requests.length;
      await peer.send(EV.PARKING_MODE, row.report);
      const frame = await peer.waitFrame(MSG.PARKING_MODE, scaled(15000), frames);
      assert.equal(frame.text, row.frame);
      const lines = await scene.logLinesSince(since);

      const sent = cloud.requests.slice(requests);
      assert.deepEqual(sent.map((r) => r.endpoint), ['parking'], 'one request, no retry');
      // The camera id of the event shows in the log; the body names the device by its serial.
      const { Id, latitude, longitude, dateTime, mode } = row.report;
      assert.equal(JSON.stringify(sent[0].json), JSON.stringify({ cameraId: SERIAL, latitude, longitude, dateTime, mode }));
      assert.ok(lines.includes(`==> ParkingMode[${Id}]`), lines.join('\n'));
      if (row.line) assert.ok(lines.includes(row.line), lines.join('\n'));
      assert.deepEqual(peer.frames.slice(frames).map((f) => f.id), [MSG.PARKING_MODE]);
    }
  });

  test('a parking command taken while an upload retry is armed runs first, and the retry follows', { timeout: TEST_TIMEOUT }, async (t) => {
    const scene = await startUploadScene(t, { store: null });
    const { cloud, peer } = scene;
    const video = recordVideo(t, { label: 'parkretry' });
    await scene.signIn();
    // The failing node answer waits until the parking event is in the slot,
    // so the pass after the failure finds it there.
    let parkingSent;
    const parkingInSlot = new Promise((resolve) => {
      parkingSent = resolve;
    });
    cloud.script('tripNode', { code: 500, body: 'busy', until: parkingInSlot });
    await scene.sendEventNode(video);
    const since = await scene.uploadAll();
    await cloud.waitRequest('tripNode', scaled(15000), since.requests);
    await peer.send(EV.PARKING_MODE, parkingReport({ id: 'CAM-9' }));
    parkingSent();

    await peer.waitFrame(MSG.TRIP_NODE_UPLOAD_STATUS, scaled(60000), since.frames);
    const lines = await scene.logLinesSince(since.log);
    assert.deepEqual(peer.frames.slice(since.frames).map((f) => f.text), [
      statusText(0, 500, ''),
      statusText(1, 200, 'parking-noted-1'),
      statusText(1, 200, 'request-1'),
    ]);
    assert.deepEqual(peer.frames.slice(since.frames).map((f) => f.id), [MSG.CREATE_TRIP_NODE_EVENT, MSG.PARKING_MODE, MSG.TRIP_NODE_UPLOAD_STATUS]);
    const steps = lines.filter((l) => /^==> (CreateTripNodeEvent|ParkingMode)|^===> Request Failure retry/.test(l));
    assert.deepEqual(steps, [
      '==> CreateTripNodeEvent',
      '==> ParkingMode[CAM-9]',
      '===> Request Failure retry :0',
      '==> CreateTripNodeEvent',
    ]);
  });
});
