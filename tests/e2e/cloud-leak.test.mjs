// A few hundred requests of every kind, through every outcome (success,
// refusal, HTTP failure, empty answer, dropped connection, long and large
// bodies), then SIGTERM: LeakSanitizer checks the heap at exit. Meaningful
// only in the Asan build, so it is skipped elsewhere.
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { EV, MSG, nodeData, parkingReport } from './lib/events.mjs';
import { startScene } from './lib/scene.mjs';
import { defer } from './lib/scope.mjs';
import { isAsanBuild, scaled } from './lib/timeouts.mjs';

const REQUESTS = 300;
const SD_CARD = '/tmp/SD0';

// Answer n of an endpoint is cycle[n % cycle.length]; {} is the success answer.
function cycling(cycle) {
  return ({ n }) => cycle[n % cycle.length];
}

const padding = 'p'.repeat(100 * 1024);
const answerCycles = {
  login: [
    {},
    { code: 401, body: 'denied' },
    { body: '' },
    { body: `refused ${'x'.repeat(3000)}` },
    { hangUp: true },
    // A success whose body arrives in many pieces.
    { body: { status: 'SUCCESS', data: { jwtToken: 'big-answer-token' }, padding } },
  ],
  tripInit: [
    {},
    { code: 500, body: 'later' },
    { body: { status: 'SUCCESS' } },
    // A trip id longer than its field.
    { body: { code: 'SUCCESS', data: { trip_init_id: `T${'9'.repeat(200)}` } } },
  ],
  tripNode: [{}, { code: 404, body: 'gone' }, {}, { body: 'x' }, { hangUp: true }],
  uploadInit: [{}, { code: 503, body: 'busy' }, {}, { body: '{"code":"FAIL"}' }],
  statusUpdate: [{}, { code: 500, body: 'no' }, { body: '{"code":"SUCCESS"}' }],
  parking: [{}, { code: 422, body: 'bad' }, { body: '{"code":"SUCCESS","message":"not an object"}' }],
  storage: [{}, { code: 403, body: '<Error>AccessDenied</Error>' }, { hangUp: true }],
};

function recordVideo(t) {
  fs.mkdirSync(SD_CARD, { recursive: true });
  const name = `e2e-leak-${process.pid}-${randomBytes(4).toString('hex')}.mp4`;
  const file = path.join(SD_CARD, name);
  fs.writeFileSync(file, randomBytes(16 * 1024));
  defer(t, () => fs.rmSync(file, { force: true }));
  return name;
}

test('a few hundred requests of every outcome leave no leak', {
  skip: !isAsanBuild && 'needs the Asan build (LeakSanitizer)',
  timeout: scaled(240000),
}, async (t) => {
  const scene = await startScene(t, {
    // An armed retry runs at the next empty pass instead of after 30 s.
    env: { QX_ENV_VIDEO_UPLOD_RETRY_TIME: '0', ASAN_OPTIONS: `${process.env.ASAN_OPTIONS || ''}:detect_leaks=1` },
  });
  const { cloud, peer, daemon } = scene;
  for (const [endpoint, cycle] of Object.entries(answerCycles)) cloud.setDefault(endpoint, cycling(cycle));
  const videoName = recordVideo(t);
  await scene.sendUserInfo();

  const enough = () => cloud.requests.length >= REQUESTS;
  const frameTimeout = scaled(40000);

  async function driveMessageWorker() {
    for (let i = 0; !enough(); i += 1) {
      await scene.tripNodeData(nodeData({ trip: { num: String(i % 2), id: `trip-leak-${i}` } }));
      await scene.login();
      await scene.tripInit();
      await scene.createTripNode();
    }
  }

  const pipelineEnd = new Set([MSG.TRIP_NODE_UPLOAD_STATUS, MSG.CREATE_TRIP_NODE_EVENT, MSG.TRIP_NODE_UPLOAD]);
  async function driveUploadWorker() {
    for (let i = 0; !enough(); i += 1) {
      const since = peer.mark();
      if (i % 4 === 3) {
        await peer.send(EV.PARKING_MODE, parkingReport({ mode: `PARKED-${i}` }));
        await peer.waitFrame(MSG.PARKING_MODE, frameTimeout, since);
        continue;
      }
      const type = i % 4 === 1 ? 'MayDay' : 'Emergency';
      await peer.send(EV.EVENT_NODE_DATA, nodeData({ node: { type }, video: { name: videoName, size: '16384' } }));
      await peer.send(EV.UPLOAD_ALL);
      await peer.waitFrame((f) => pipelineEnd.has(f.id), frameTimeout, since);
    }
  }

  await Promise.all([driveMessageWorker(), driveUploadWorker()]);
  const endpointsSeen = new Set(cloud.requests.map((r) => r.endpoint));
  for (const endpoint of Object.keys(answerCycles)) assert.ok(endpointsSeen.has(endpoint), `no request reached ${endpoint}`);

  const exit = await daemon.stop();
  assert.equal(daemon.sanitizerReport(), null);
  assert.deepEqual({ code: exit.code, signal: exit.signal }, { code: 0, signal: null }, daemon.describeOutput());
});
