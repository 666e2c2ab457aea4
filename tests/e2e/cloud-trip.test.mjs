// The trip flow of the message worker: the trip node data that the RTOS sends
// reach the trip init and the node requests, the trip id of a trip init goes
// into the URL of the following node requests, and every node request takes
// the next node number.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { EV, nodeData, statusText } from './lib/events.mjs';
import { startScene } from './lib/scene.mjs';
import { scaled } from './lib/timeouts.mjs';

const TEST_TIMEOUT = scaled(90000);
const SERIAL = 'SN-TRIP-0042';

function nodePath(tripId) {
  return `/device/v1/camera/trip/${tripId}/node?deviceType=camera&ut=usr`;
}

// Deep equality with member order: the daemon's bodies list their members in
// a fixed order, and JSON.stringify keeps the order in which they were parsed.
function assertSameJson(actual, expected, what) {
  assert.deepEqual(actual, expected, what);
  assert.equal(JSON.stringify(actual), JSON.stringify(expected), `${what}: member order`);
}

async function loggedInScene(t) {
  const scene = await startScene(t);
  await scene.sendUserInfo({ serial: SERIAL });
  assert.equal((await scene.login()).text, statusText(1, 200, 'AWS_USER_LOGIN'));
  return scene;
}

test('trip node data build the trip init and node requests, and the trip id of a trip init goes into the node URL', { timeout: TEST_TIMEOUT }, async (t) => {
  const scene = await loggedInScene(t);
  const { cloud } = scene;
  await scene.tripNodeData(nodeData({
    trip: { id: 'trip-from-rtos' },
    node: { type: 'Favorite' },
    time: { incident_time: '2024-05-01T10:00:00Z', daylight: 'false', offset: '-300' },
    sensor: { lat: '52.52', lon: '13.40', alt: '34', speed: '50', speed_unit: 'kmh', speed_mph: '31', dir: '270.5' },
    gyro: { x: '0.1', y: '0.2', z: '0.3' },
  }));

  const nodeBody = (deviceNodeId) => ({
    trip_nodes: {
      status: 'ACTIVE',
      device_time: '2024-05-01T10:00:00Z',
      device_serial: SERIAL,
      device_node_id: deviceNodeId,
      node_type: 'Favorite',
      time_offset: '-300',
      daylight: 'false',
      // A JSON text inside a string; altitude, latitude, direction and
      // longitude stand in it bare, as the RTOS sent them.
      sensor: '{"gyro":"0.1 0.2 0.3","speed":{"kmh":"50","mph":"31"},"altitude":34,"latitude":52.52,"direction":270.5,"longitude":13.40}',
    },
  });

  // Before any trip init the node goes under the trip id the RTOS sent.
  assert.equal((await scene.createTripNode()).text, statusText(1, 200, 'node-1'));
  let node = cloud.requestsTo('tripNode').at(-1);
  assert.equal(node.path, nodePath('trip-from-rtos'));
  assertSameJson(node.json, nodeBody(1), 'first node request');

  cloud.script('tripInit', { body: { code: 'SUCCESS', data: { trip_init_id: 'T-e2e-4242' } } });
  assert.equal((await scene.tripInit()).text, statusText(1, 200, 'T-e2e-4242'));
  const init = cloud.requestsTo('tripInit').at(-1);
  assertSameJson(init.json, {
    incident_time: '2024-05-01T10:00:00Z',
    event_data: {
      latitude: '52.52',
      longitude: '13.40',
      gyro: '0.1 0.2 0.3',
      speed: { value: '50', unit: 'kmh' },
      direction: 270,
    },
    daylight: true,
    time_offset: -300,
    device_serial: SERIAL,
    attributes: 'Favorite',
  }, 'trip init request');

  assert.equal((await scene.createTripNode()).text, statusText(1, 200, 'node-2'));
  node = cloud.requestsTo('tripNode').at(-1);
  assert.equal(node.path, nodePath('T-e2e-4242'));
  assertSameJson(node.json, nodeBody(2), 'node request after the trip init');

  // A refused trip init (its verdict where a login keeps it) stores nothing.
  cloud.script('tripInit', { body: { status: 'SUCCESS', data: { trip_init_id: 'T-refused' } } });
  assert.equal((await scene.tripInit()).json.code, 0);
  await scene.createTripNode();
  assert.equal(cloud.requestsTo('tripNode').at(-1).path, nodePath('T-e2e-4242'));

  // A trip id sent as a JSON number is stored as its digits.
  cloud.script('tripInit', { body: '{"code":"SUCCESS","data":{"trip_init_id":987654321}}' });
  assert.equal((await scene.tripInit()).text, statusText(1, 200, '987654321'));
  await scene.createTripNode();
  assert.equal(cloud.requestsTo('tripNode').at(-1).path, nodePath('987654321'));
});

test('every node request takes the next node number, whatever became of the one before', { timeout: TEST_TIMEOUT }, async (t) => {
  const scene = await loggedInScene(t);
  const { cloud } = scene;
  await scene.tripNodeData(nodeData());

  const rows = [
    { answer: { body: { code: 'SUCCESS', data: { nodeId: 'N-1' } } }, report: { code: 1, status: 200, message: 'N-1' } },
    { answer: { code: 500, body: 'busy' }, report: { code: 0, status: 500, message: '' } },
    { answer: { hangUp: true }, report: { code: 0, status: 0, message: '' } },
    // A node answer keeps its verdict under "code"; under "status" it is refused.
    { answer: { body: { status: 'SUCCESS', data: { nodeId: 'N-4' } } }, report: { code: 0, status: 200, message: '{"status":"SUCCESS","data":{"nodeId":"N-4"}}' } },
    { answer: { body: '{"code":"SUCCESS","data":{"nodeId":5005}}' }, report: { code: 1, status: 200, message: '5005' } },
  ];
  for (const [i, row] of rows.entries()) {
    cloud.script('tripNode', row.answer);
    const frame = await scene.createTripNode();
    assert.deepEqual(frame.json, row.report, `node request ${i + 1}: ${frame.text}`);
    assert.equal(cloud.requestsTo('tripNode').at(-1).json.trip_nodes.device_node_id, i + 1);
  }
});

// An id from the service or the RTOS is data: it goes into the URL as one
// encoded path segment and cannot send the request, with its bearer token,
// anywhere else. One that names no segment sends nothing.
test('ids go into the request path as one segment, and an id that names none is refused', { timeout: TEST_TIMEOUT }, async (t) => {
  const scene = await loggedInScene(t);
  const { cloud, peer, daemon } = scene;
  await scene.tripNodeData(nodeData());
  const hostile = '../../../../user/login?singleToken=true#';
  const encoded = '..%2F..%2F..%2F..%2Fuser%2Flogin%3FsingleToken%3Dtrue%23';

  cloud.script('tripInit', { body: { code: 'SUCCESS', data: { trip_init_id: hostile } } });
  assert.equal((await scene.tripInit()).text, statusText(1, 200, hostile));
  assert.equal((await scene.createTripNode()).text, statusText(1, 200, 'node-1'));
  const node = cloud.requestsTo('tripNode').at(-1);
  assert.equal(node.path, nodePath(encoded));
  assert.equal(node.tripId, hostile);

  // The event node's trip id from the RTOS, on the mayday endpoint.
  await peer.send(EV.EVENT_NODE_DATA, nodeData({ trip: { id: `${hostile}x` }, node: { type: 'MayDay' } }));
  const since = cloud.requests.length;
  await peer.send(EV.UPLOAD_ALL);
  const mayday = await cloud.waitRequest('mayday', scaled(30000), since);
  assert.equal(mayday.path, `/device/v1/camera/trip/${encoded}x/mayday`);
  assert.equal(cloud.requestsTo('login').length, 1, 'only the sign-in reached the login path');

  for (const id of ['..', '.']) {
    cloud.script('tripInit', { body: { code: 'SUCCESS', data: { trip_init_id: id } } });
    assert.equal((await scene.tripInit()).text, statusText(1, 200, id));
    const before = cloud.requestsTo('tripNode').length;
    const mark = daemon.mark();
    assert.equal((await scene.createTripNode()).text, statusText(0, 0, 'refused trip id'), id);
    await daemon.waitOutput(`===> refused trip id "${id}": not usable as one URL path segment\n`, scaled(10000), { stream: 'stdout', since: mark });
    assert.equal(cloud.requestsTo('tripNode').length, before, `nothing sent for "${id}"`);
  }
});
