// Both workers talking to the cloud at the same moment. The test cloud holds
// the first request of each round until the other worker's request has come
// too, so the two are surely in flight together; then each request must still
// carry its own URL, its own record's values and its own node number.
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { EV, MSG, nodeData, statusText } from './lib/events.mjs';
import { startScene } from './lib/scene.mjs';
import { defer } from './lib/scope.mjs';
import { scaled } from './lib/timeouts.mjs';

// The daemon reads its videos from this fixed folder; names are unique per test.
const SD_CARD = '/tmp/SD0';

function nodePath(tripId) {
  return `/device/v1/camera/trip/${tripId}/node?deviceType=camera&ut=usr`;
}

function recordVideo(t) {
  fs.mkdirSync(SD_CARD, { recursive: true });
  const name = `e2e-overlap-${process.pid}-${randomBytes(4).toString('hex')}.mp4`;
  const file = path.join(SD_CARD, name);
  const bytes = randomBytes(64 * 1024);
  fs.writeFileSync(file, bytes);
  defer(t, () => fs.rmSync(file, { force: true }));
  return { name, bytes };
}

// The two records differ in every value a request carries.
const TRIP = { time: '2024-01-01T01:01:01Z', lat: '11.11', type: 'Trip-Node' };
const EVENT = { time: '2024-02-02T02:02:02Z', lat: '21.21', type: 'Emergency' };

function tripNodeData() {
  return nodeData({
    trip: { id: 'trip-of-trip-node' },
    node: { type: TRIP.type },
    time: { incident_time: TRIP.time },
    sensor: { lat: TRIP.lat },
  });
}

function eventNodeData(tripId, video) {
  return nodeData({
    trip: { id: tripId },
    node: { type: EVENT.type },
    video: { name: video.name, size: String(video.bytes.length) },
    time: { incident_time: EVENT.time },
    sensor: { lat: EVENT.lat },
  });
}

// Resolves once `count` requests to `endpoint` have come from index `since` on.
function arrivals(cloud, endpoint, count, since) {
  const enough = () => cloud.requests.slice(since).filter((r) => r.endpoint === endpoint).length >= count;
  return cloud.waitRequest((r) => r.endpoint === endpoint && enough(), scaled(20000), since);
}

function assertNodeFrom(request, source, what) {
  const node = request.json.trip_nodes;
  assert.equal(node.device_time, source.time, `${what}: device_time`);
  assert.equal(node.node_type, source.type, `${what}: node_type`);
  assert.match(node.sensor, new RegExp(`"latitude":${source.lat.replace('.', '\\.')},`), `${what}: sensor`);
}

test('the two workers send at the same time without mixing their URLs, bodies or node numbers', { timeout: scaled(150000) }, async (t) => {
  const scene = await startScene(t);
  const { cloud, peer } = scene;
  const video = recordVideo(t);
  await scene.sendUserInfo();
  assert.equal((await scene.login()).text, statusText(1, 200, 'AWS_USER_LOGIN'));
  await scene.tripNodeData(tripNodeData());

  await t.test('a trip init beside the upload pipeline', async () => {
    await peer.send(EV.EVENT_NODE_DATA, eventNodeData('trip-of-event-node', video));
    const since = cloud.requests.length;
    const frames = peer.mark();
    cloud.script('tripInit', { until: () => arrivals(cloud, 'tripNode', 1, since) });
    cloud.script('tripNode', { until: () => arrivals(cloud, 'tripInit', 1, since) });
    await peer.send(EV.TRIP_INIT);
    await peer.send(EV.UPLOAD_ALL);

    const initFrame = await peer.waitFrame(MSG.TRIP_INIT, scaled(20000), frames);
    const uploadFrame = await peer.waitFrame(MSG.TRIP_NODE_UPLOAD_STATUS, scaled(30000), frames);
    assert.equal(initFrame.text, statusText(1, 200, 'trip-0001'));
    assert.equal(uploadFrame.text, statusText(1, 200, 'request-1'));
    assert.deepEqual(peer.frames.slice(frames).map((f) => f.id).sort(), [MSG.TRIP_INIT, MSG.TRIP_NODE_UPLOAD_STATUS].sort(),
      'no failure frame from either worker');

    const round = cloud.requests.slice(since);
    const init = round.find((r) => r.endpoint === 'tripInit');
    assert.equal(init.json.incident_time, TRIP.time);
    assert.equal(init.json.event_data.latitude, TRIP.lat);
    assert.equal(init.json.attributes, TRIP.type);

    const eventNode = round.find((r) => r.endpoint === 'tripNode');
    assert.equal(eventNode.path, nodePath('trip-of-event-node'));
    assertNodeFrom(eventNode, EVENT, 'event node');

    const uploadInit = round.find((r) => r.endpoint === 'uploadInit');
    assert.equal(uploadInit.json.incident_time, EVENT.time);
    assert.equal(uploadInit.json.event_data.latitude, EVENT.lat);
    assert.equal(uploadInit.json.attributes, EVENT.type);

    const stored = round.find((r) => r.endpoint === 'storage');
    assert.ok(stored.bodyBytes.includes(video.bytes), 'the video reached the presigned target whole');

    const status = round.find((r) => r.endpoint === 'statusUpdate');
    assert.equal(status.method, 'PUT');
    assert.equal(status.json.nodeId, 'node-1');
    assert.equal(status.json.videoUploadStatus, 'COMPLETED');
  });

  // Both node builders share the node counter: each request must get a
  // number of its own, and its own record's values.
  for (let round = 1; round <= 3; round += 1) {
    await t.test(`a trip node beside an event node, round ${round}`, async () => {
      const eventTripId = `trip-of-event-node-${round}`;
      await peer.send(EV.EVENT_NODE_DATA, eventNodeData(eventTripId, video));
      const since = cloud.requests.length;
      const frames = peer.mark();
      const bothArrived = () => arrivals(cloud, 'tripNode', 2, since);
      cloud.script('tripNode', { until: bothArrived }, { until: bothArrived });
      await peer.send(EV.CREATE_TRIP_NODE);
      await peer.send(EV.UPLOAD_ALL);

      const nodeFrame = await peer.waitFrame(MSG.CREATE_TRIP_NODE, scaled(20000), frames);
      await peer.waitFrame(MSG.TRIP_NODE_UPLOAD_STATUS, scaled(30000), frames);

      const nodes = cloud.requests.slice(since).filter((r) => r.endpoint === 'tripNode');
      assert.equal(nodes.length, 2);
      // The trip init of the first round gave the trip node its trip id.
      const tripNode = nodes.find((r) => r.path === nodePath('trip-0001'));
      const eventNode = nodes.find((r) => r.path === nodePath(eventTripId));
      assert.ok(tripNode && eventNode, `URLs: ${nodes.map((r) => r.path).join(', ')}`);
      assertNodeFrom(tripNode, TRIP, 'trip node');
      assertNodeFrom(eventNode, EVENT, 'event node');

      const numbers = nodes.map((r) => r.json.trip_nodes.device_node_id).sort((a, b) => a - b);
      assert.deepEqual(numbers, [2 * round, 2 * round + 1]);
      const answered = JSON.parse(tripNode.answer.bodyText).data.nodeId;
      assert.equal(nodeFrame.text, statusText(1, 200, answered));
    });
  }
});
