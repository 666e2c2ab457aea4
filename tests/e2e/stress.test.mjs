// Both workers in their exchanges at once, round after round, while the RTOS
// rewrites the trip node and the event node about a hundred times a second.
// Every node event carries one number in all of its values, so a request
// built from halves of two events, from the other record or from the other
// worker's scratch shows it; in the Tsan build any race the storm brings out
// fails the test through the daemon's sanitizer report.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { headerValues } from '../../testbed/cloud/cloud.mjs';
import { startEventBurst } from './lib/event_burst.mjs';
import { ACK_TEXT, EV, MSG, nodeData, statusText } from './lib/events.mjs';
import { scaled } from './lib/timeouts.mjs';
import { FORM_TEXT_PARTS, parseMultipart, recordVideo, startUploadScene } from './lib/upload_scene.mjs';

const ROUNDS = 8;
// Node events the stream must have sent since a round began before the
// round's login is answered: the storm surely overlaps the exchanges.
const EVENTS_PER_ROUND = 150;

// Which record an event fills, and the node type that tells its requests apart.
const STREAMS = {
  trip: { event: EV.TRIP_NODE_DATA, letter: 't', type: 'Trip-Node' },
  event: { event: EV.EVENT_NODE_DATA, letter: 'e', type: 'Emergency' },
};

// Node event number k: every value the requests carry is made from k.
function taggedNode(stream, k, video) {
  const { letter, type } = STREAMS[stream];
  return nodeData({
    trip: { num: '1', id: `trip-${letter}-${k}` },
    node: { status: 'ACTIVE', id: String(k % 1000), type },
    video: { name: video.name, size: String(video.size) },
    time: { incident_time: `T${letter}-${k}`, daylight: 'true', offset: `-${k}` },
    sensor: { lat: `${k}.25`, lon: `${k}.75`, alt: String(k), speed: String(k), speed_unit: `u${k}`, speed_mph: String(k + 1), dir: String(k) },
    gyro: { x: `${k}.1`, y: `${k}.2`, z: `${k}.3` },
  });
}

// The stream's k from a time value, checking that it is of `stream`.
function tagOf(stream, time, what) {
  const m = /^T([a-z])-(\d+)$/.exec(time || '');
  assert.ok(m, `${what}: no node event's time: ${time}`);
  assert.equal(m[1], STREAMS[stream].letter, `${what}: carries the other record's values (${time})`);
  return Number(m[2]);
}

function nodePath(tripId) {
  return `/device/v1/camera/trip/${tripId}/node?deviceType=camera&ut=usr`;
}

// A node request whose body and URL come whole from node event k of `stream`.
function assertNodeRequest(request, stream, serial) {
  const node = request.json && request.json.trip_nodes;
  assert.ok(node, `${stream} node body: ${request.body}`);
  const k = tagOf(stream, node.device_time, `${stream} node`);
  assert.deepEqual(Object.keys(request.json), ['trip_nodes'], `${stream} node body: ${request.body}`);
  assert.deepEqual({ ...node, sensor: JSON.parse(node.sensor) }, {
    status: 'ACTIVE',
    device_time: `T${STREAMS[stream].letter}-${k}`,
    device_serial: serial,
    device_node_id: node.device_node_id,
    node_type: STREAMS[stream].type,
    time_offset: `-${k}`,
    daylight: 'true',
    sensor: {
      gyro: `${k}.1 ${k}.2 ${k}.3`, speed: { kmh: String(k), mph: String(k + 1) },
      altitude: k, latitude: k + 0.25, direction: k, longitude: k + 0.75,
    },
  }, `${stream} node body mixes node events: ${request.body}`);
  assert.ok(Number.isInteger(node.device_node_id), `device_node_id: ${node.device_node_id}`);
  assert.equal(request.path, nodePath(`trip-${STREAMS[stream].letter}-${k}`), `${stream} node URL is of another event than its body`);
  return k;
}

function assertUploadInit(request, serial, incidentReportId) {
  const k = tagOf('event', request.json && request.json.incident_time, 'upload init');
  assert.deepEqual(request.json, {
    trip_id: `trip-e-${k}`,
    incident_report_id: incidentReportId,
    incident_time: `Te-${k}`,
    event_data: {
      latitude: `${k}.25`, longitude: `${k}.75`, gyro: `${k}.1 ${k}.2 ${k}.3`,
      speed: { value: String(k), unit: `u${k}` }, direction: k,
    },
    daylight: true,
    time_offset: -k,
    device_serial: serial,
    attributes: 'Emergency',
  }, `upload init body mixes node events: ${request.body}`);
}

function assertStoredForm(post, upload, video) {
  assert.equal(post.path, new URL(upload.url).pathname);
  assert.deepEqual(headerValues(post, 'Authorization'), [], 'no token travels to the store');
  const parts = parseMultipart(post.bodyBytes, headerValues(post, 'Content-Type')[0]);
  assert.deepEqual(parts.map((p) => p.name), [...FORM_TEXT_PARTS, 'file']);
  for (const part of parts.slice(0, -1)) assert.equal(part.body.toString(), upload.fields[part.name], `form part "${part.name}"`);
  assert.equal(parts.at(-1).filename, video.name);
  assert.ok(parts.at(-1).body.equals(video.bytes), 'the file part is this round\'s video');
}

// The node kind of a node request, by its body.
function nodeKind(record) {
  return record.json && record.json.trip_nodes && record.json.trip_nodes.node_type === STREAMS.event.type ? 'event' : 'trip';
}

test('both workers at once, round after round, while node events rewrite both records', { timeout: scaled(200000) }, async (t) => {
  const scene = await startUploadScene(t, { store: null });
  const { cloud, peer, daemon, serial } = scene;
  await scene.signIn();
  await peer.send(EV.CONNECTION_STATUS, { status: '2' });

  // Holds for the round in progress, one per request kind; a request that
  // finds none is answered at once. Each is used by one request.
  let holds = {};
  const takeHold = (kind) => {
    const hold = holds[kind];
    delete holds[kind];
    return hold ? { until: hold } : {};
  };
  for (const endpoint of ['login', 'uploadInit']) cloud.setDefault(endpoint, () => takeHold(endpoint));
  cloud.setDefault('tripNode', ({ record }) => takeHold(nodeKind(record)));

  let tag = 0;
  let logins = 1;

  for (let round = 1; round <= ROUNDS; round += 1) {
    // Odd rounds: both node builders at once, then the login beside the
    // upload init. Even rounds: the login beside the event node, then the
    // trip node beside the upload init and the form.
    const loginFirst = round % 2 === 0;
    await t.test(`round ${round}: ${loginFirst ? 'a login, then a trip node' : 'a trip node, then a login'} beside the upload pipeline`, async () => {
      const video = recordVideo(t, { label: `stress${round}`, size: 40 * 1024 + round });
      const since = cloud.requests.length;
      const frames = peer.mark();
      const firstTag = tag;
      const arrived = (pred) => cloud.waitRequest(pred, scaled(60000), since);
      const tripNodeArrived = () => arrived((r) => r.endpoint === 'tripNode' && nodeKind(r) === 'trip');
      const eventNodeArrived = () => arrived((r) => r.endpoint === 'tripNode' && nodeKind(r) === 'event');

      // Both records hold values of this round before any command.
      await peer.send(EV.TRIP_NODE_DATA, taggedNode('trip', tag++, video));
      await peer.send(EV.EVENT_NODE_DATA, taggedNode('event', tag++, video));
      const burst = startEventBurst(peer, (i) => {
        const stream = i % 2 === 0 ? 'trip' : 'event';
        return [STREAMS[stream].event, taggedNode(stream, tag++, video)];
      });
      const stormed = () => burst.waitSent(EVENTS_PER_ROUND);

      // Posts a command with the stream held until its worker has taken it:
      // the builder's entry line shows that the slot is empty again.
      const post = (eventId, entryLine) => burst.exclusive(async () => {
        const mark = daemon.mark();
        await peer.send(eventId);
        await daemon.waitOutput(`==> ${entryLine}\n`, scaled(20000), { stream: 'stdout', since: mark });
      });

      // A daemon that dies (a sanitizer halts it) ends the round at once.
      const died = daemon.exited.then((exit) => {
        throw new Error(`the daemon exited (${JSON.stringify(exit)})\n${daemon.sanitizerReport() || daemon.describeOutput()}`);
      });
      died.catch(() => {});
      const drive = async () => {
        if (loginFirst) {
          holds = {
            login: () => Promise.all([eventNodeArrived(), stormed()]),
            event: () => peer.waitFrame(MSG.USER_LOGIN, scaled(60000), frames),
            uploadInit: tripNodeArrived,
            trip: () => arrived('statusUpdate'),
          };
          await post(EV.USER_LOGIN, 'UserLogin');
          await post(EV.UPLOAD_ALL, 'CreateTripNodeEvent');
          await peer.waitFrame(MSG.USER_LOGIN, scaled(60000), frames);
          await post(EV.CREATE_TRIP_NODE, 'CreateTripNode');
        } else {
          holds = {
            trip: eventNodeArrived,
            uploadInit: () => arrived('login'),
            login: () => Promise.all([arrived('statusUpdate'), stormed()]),
          };
          await post(EV.CREATE_TRIP_NODE, 'CreateTripNode');
          await post(EV.UPLOAD_ALL, 'CreateTripNodeEvent');
          await peer.waitFrame(MSG.CREATE_TRIP_NODE, scaled(60000), frames);
          await post(EV.USER_LOGIN, 'UserLogin');
        }
        for (const id of [MSG.USER_LOGIN, MSG.CREATE_TRIP_NODE, MSG.TRIP_NODE_UPLOAD_STATUS]) {
          await peer.waitFrame(id, scaled(60000), frames);
        }
      };
      try {
        await Promise.race([drive(), died]);
      } finally {
        await burst.stop();
      }
      assert.deepEqual(holds, {}, 'every hold was used');
      t.diagnostic(`round ${round}: ${tag - firstTag} node events`);

      const requests = cloud.requests.slice(since);
      assert.deepEqual(requests.map((r) => r.endpoint).sort(), ['login', 'statusUpdate', 'storage', 'tripNode', 'tripNode', 'uploadInit'],
        `requests: ${requests.map((r) => `${r.method} ${r.path}`).join(', ')}`);
      const by = {};
      for (const r of requests) by[r.endpoint === 'tripNode' ? nodeKind(r) : r.endpoint] = r;
      assert.ok(by.trip && by.event, 'one trip node and one event node');

      // Node values come whole from one node event of the record's own stream.
      for (const kind of ['trip', 'event']) {
        const k = assertNodeRequest(by[kind], kind, serial);
        assert.ok(k >= firstTag && k < tag, `${kind} node: event ${k} is not of this round`);
      }
      assertUploadInit(by.uploadInit, serial, round === 1 ? '' : `incident-${round - 1}`);
      const [upload] = scene.uploads.slice(-1);
      assertStoredForm(by.storage, upload, video);
      const eventNodeId = JSON.parse(by.event.answer.bodyText).data.nodeId;
      assert.deepEqual(by.statusUpdate.json, {
        requestID: `request-${round}`,
        nodeId: eventNodeId,
        incidentReportId: `incident-${round}`,
        video_url: `${upload.url}/${upload.key}`,
        map_file_url: `${upload.mapUrl}/${upload.mapKey}`,
        media_size: video.size,
        videoUploadStatus: 'COMPLETED',
        mapFileUploadStatus: 'COMPLETED',
        device_serial: serial,
      }, 'status update body');
      assert.equal(by.statusUpdate.method, 'PUT');

      // The bearer line is the one of the last login answered before the
      // request was built; the holds decide which that is.
      assert.deepEqual(by.login.json, { email: 'driver@example.com', password: 'secret-pass' });
      assert.deepEqual(headerValues(by.login, 'Authorization'), [], 'the login carries no token');
      const before = `Bearer test-token-${logins}`;
      const after = `Bearer test-token-${logins + 1}`;
      const expected = loginFirst
        ? { event: before, uploadInit: after, statusUpdate: after, trip: after }
        : { event: before, uploadInit: before, statusUpdate: before, trip: before };
      for (const [kind, header] of Object.entries(expected)) {
        assert.deepEqual(headerValues(by[kind], 'Authorization'), [header], `${kind}: bearer line`);
      }
      logins += 1;

      // Each command got its own frame; the acknowledgements of the node
      // events are the only others.
      const got = peer.frames.slice(frames);
      const acks = got.filter((f) => f.id === MSG.VIDEO_UPLOAD_DONE);
      for (const ack of acks) assert.equal(ack.text, ACK_TEXT);
      assert.deepEqual(got.filter((f) => f.id !== MSG.VIDEO_UPLOAD_DONE).map((f) => [f.id, f.text]).sort(), [
        [MSG.USER_LOGIN, statusText(1, 200, 'AWS_USER_LOGIN')],
        [MSG.CREATE_TRIP_NODE, statusText(1, 200, JSON.parse(by.trip.answer.bodyText).data.nodeId)],
        [MSG.TRIP_NODE_UPLOAD_STATUS, statusText(1, 200, `request-${round}`)],
      ].sort());
    });
  }

  await t.test('across the whole run: every node number once, every request on its own endpoint', () => {
    const numbers = cloud.requestsTo('tripNode').map((r) => r.json.trip_nodes.device_node_id).sort((a, b) => a - b);
    assert.deepEqual(numbers, Array.from({ length: 2 * ROUNDS }, (_, i) => i + 1));
    for (const r of cloud.requests) assert.ok(r.endpoint, `a request no endpoint knows: ${r.method} ${r.path}`);
    assert.equal(daemon.sanitizerReport(), null);
  });
});

// The endpoint of a node event, and so where its answer states the verdict,
// is chosen by the node type the request goes out with. The RTOS may send
// the next event node while that request is on its way.
test('an event node of another type that comes while a node event is on its way does not change how its answer is read', { timeout: scaled(120000) }, async (t) => {
  const scene = await startUploadScene(t, { store: null });
  const { cloud, peer } = scene;
  await scene.signIn();
  const video = recordVideo(t, { label: 'retype', size: 8 * 1024 + 1 });
  const cases = [
    { sent: 'MayDay', endpoint: 'mayday', then: 'Emergency' },
    { sent: 'Emergency', endpoint: 'tripNode', then: 'MayDay' },
  ];
  for (const [n, c] of cases.entries()) {
    await t.test(`${c.sent}, then ${c.then}`, async () => {
      await scene.sendEventNode(video, { node: { type: c.sent } });
      let retyped;
      cloud.script(c.endpoint, { until: new Promise((resolve) => { retyped = resolve; }) });
      const since = await scene.uploadAll();
      const request = await cloud.waitRequest(c.endpoint, scaled(20000), since.requests);
      assert.equal(request.json.trip_nodes.node_type, c.sent);
      await peer.send(EV.EVENT_NODE_DATA, nodeData({ node: { type: c.then }, video: { name: video.name, size: String(video.size) } }));
      await scene.logBarrier();  // the new type is in the record
      retyped();

      const frame = await peer.waitFrame(MSG.TRIP_NODE_UPLOAD_STATUS, scaled(30000), since.frames);
      assert.equal(frame.text, statusText(1, 200, `request-${n + 1}`));
      assert.deepEqual(peer.frames.slice(since.frames).map((f) => f.id), [MSG.TRIP_NODE_UPLOAD_STATUS], 'no refusal, no retry');
      const status = cloud.requests.slice(since.requests).find((r) => r.endpoint === 'statusUpdate');
      assert.equal(status.json.nodeId, JSON.parse(request.answer.bodyText).data.nodeId);
    });
  }
});
