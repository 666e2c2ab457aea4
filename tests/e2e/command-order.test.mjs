// Commands the RTOS sends while a worker is busy: none is lost, each is
// served in the order it came, and every acknowledged event gets a frame of
// its own. A parking request that waits behind an upload carries the values
// of its own event, not those of the events that came after it.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { ACK_TEXT, EV, MSG, nodeData, parkingReport, statusText } from './lib/events.mjs';
import { startScene } from './lib/scene.mjs';
import { scaled } from './lib/timeouts.mjs';
import { recordVideo, startUploadScene } from './lib/upload_scene.mjs';

const TEST_TIMEOUT = scaled(90000);

function held() {
  let release;
  const until = new Promise((resolve) => {
    release = resolve;
  });
  return { until, release };
}

describe('commands sent while a worker is busy', { concurrency: true }, () => {
  test('the message worker serves every code in arrival order once it is free', { timeout: TEST_TIMEOUT }, async (t) => {
    const scene = await startScene(t);
    const { cloud, peer } = scene;
    await scene.sendUserInfo();
    assert.equal((await scene.login()).text, statusText(1, 200, 'AWS_USER_LOGIN'));
    await scene.tripNodeData(nodeData());
    assert.equal((await scene.tripInit()).text, statusText(1, 200, 'trip-0001'));

    // Each row: the events sent while a trip init is held in the cloud, then
    // the requests and frames that must follow the held one's.
    const rows = [
      {
        name: '14 then 15',
        events: [[EV.TRIP_INIT], [EV.CREATE_TRIP_NODE]],
        requests: ['tripInit', 'tripNode'],
        frames: [MSG.TRIP_INIT, MSG.CREATE_TRIP_NODE],
      },
      {
        name: '15 then 11',
        events: [[EV.CREATE_TRIP_NODE], [EV.TRIP_NODE_DATA, nodeData()]],
        requests: ['tripNode'],
        frames: [MSG.CREATE_TRIP_NODE, MSG.VIDEO_UPLOAD_DONE],
      },
      {
        // Event 21 is taken and dropped; it displaces nothing.
        name: '13 then 21',
        events: [[EV.USER_LOGIN], [EV.UPLOAD_PROGRESS]],
        requests: ['login'],
        frames: [MSG.USER_LOGIN],
      },
      {
        // Asked again before it was served: served once. Two events 11:
        // two acknowledgements, none merged.
        name: '15, 11, 15, 11',
        events: [[EV.CREATE_TRIP_NODE], [EV.TRIP_NODE_DATA, nodeData()], [EV.CREATE_TRIP_NODE], [EV.TRIP_NODE_DATA, nodeData()]],
        requests: ['tripNode'],
        frames: [MSG.CREATE_TRIP_NODE, MSG.VIDEO_UPLOAD_DONE, MSG.VIDEO_UPLOAD_DONE],
      },
    ];
    for (const row of rows) {
      await t.test(row.name, async () => {
        const hold = held();
        cloud.script('tripInit', { until: hold.until });
        const requests = cloud.requests.length;
        const frames = peer.mark();
        await peer.send(EV.TRIP_INIT);
        await cloud.waitRequest('tripInit', scaled(15000), requests);
        for (const [id, payload] of row.events) await peer.send(id, payload);
        hold.release();
        const last = row.frames.length;
        await peer.waitFrame(() => peer.frames.length - frames >= last + 1, scaled(20000), frames);
        // Nothing more comes once the last one is in.
        await scene.logBarrier();
        const got = peer.frames.slice(frames);
        assert.deepEqual(got.map((f) => f.id), [MSG.TRIP_INIT, ...row.frames]);
        for (const frame of got) if (frame.id === MSG.VIDEO_UPLOAD_DONE) assert.equal(frame.text, ACK_TEXT);
        assert.deepEqual(cloud.requests.slice(requests).map((r) => r.endpoint), ['tripInit', ...row.requests]);
      });
    }
  });

  test('a parking request that waits behind an upload carries its own event\'s values', { timeout: TEST_TIMEOUT }, async (t) => {
    const scene = await startUploadScene(t);
    const { cloud, peer } = scene;
    await scene.signIn();
    const first = recordVideo(t, { label: 'park-first' });
    const second = recordVideo(t, { label: 'park-second' });
    const hold = held();
    cloud.script('tripNode', { until: hold.until });
    await scene.sendEventNode(first);
    const since = await scene.uploadAll();
    await cloud.waitRequest('tripNode', scaled(15000), since.requests);

    const parking = parkingReport({ id: 'CAM-P', latitude: '48.8566', longitude: '2.3522', dateTime: '2024-05-01T11:00:00Z' });
    await peer.send(EV.PARKING_MODE, parking);
    // The next clip's event node, at another place and time.
    await scene.sendEventNode(second, {
      time: { incident_time: '2024-05-01T08:06:06Z' },
      sensor: { lat: '52.52', lon: '13.40' },
    });
    hold.release();
    await peer.waitFrame(MSG.PARKING_MODE, scaled(30000), since.frames);

    const sent = cloud.requests.slice(since.requests).filter((r) => r.endpoint === 'parking');
    assert.equal(sent.length, 1);
    const { latitude, longitude, dateTime } = sent[0].json;
    assert.deepEqual({ latitude, longitude, dateTime }, { latitude: parking.latitude, longitude: parking.longitude, dateTime: parking.dateTime });
  });
});
