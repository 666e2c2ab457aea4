// A request answered 401 because the token ran out: the worker logs in once
// with the stored account, with the request, lines and frame of event 13's
// login, and sends the request once more with the new token; a second 401 is
// the failure it is. One login at a time, and only while the stored token is
// the one refused.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { headerValue } from '../../testbed/cloud/cloud.mjs';
import { EV, MSG, nodeData, statusText } from './lib/events.mjs';
import { scaled } from './lib/timeouts.mjs';
import { recordVideo, startUploadScene } from './lib/upload_scene.mjs';

const TEST_TIMEOUT = scaled(90000);
const LOGIN_FRAME = statusText(1, 200, 'AWS_USER_LOGIN');

function bearers(requests) {
  return requests.map((r) => `${r.endpoint} ${headerValue(r, 'Authorization') || '-'}`);
}

test('the upload init answered 401 as the token runs out: one login, the same request again, the clip stored', { timeout: TEST_TIMEOUT }, async (t) => {
  const scene = await startUploadScene(t);
  const { cloud, peer } = scene;
  await scene.signIn();
  const video = recordVideo(t, { label: 'relogin' });
  await scene.sendEventNode(video);
  cloud.script('uploadInit', { expireTokens: true });
  const since = await scene.uploadAll();

  const done = await peer.waitFrame(MSG.TRIP_NODE_UPLOAD_STATUS, scaled(60000), since.frames);
  assert.equal(done.text, statusText(1, 200, 'request-2'));
  const frames = peer.frames.slice(since.frames);
  assert.deepEqual(frames.map((f) => [f.id, f.text]), [[MSG.USER_LOGIN, LOGIN_FRAME], [MSG.TRIP_NODE_UPLOAD_STATUS, done.text]]);
  const round = cloud.requests.slice(since.requests);
  assert.deepEqual(bearers(round), [
    'tripNode Bearer test-token-1',
    'uploadInit Bearer test-token-1',
    'login -',
    'uploadInit Bearer test-token-2',
    'storage -',
    'statusUpdate Bearer test-token-2',
  ]);
  assert.equal(round[3].body, round[1].body, 'the same request, sent once more');
  assert.ok(round[4].bodyBytes.includes(video.bytes), 'the clip reached the store whole');

  const lines = await scene.logLinesSince(since.log);
  const from = lines.indexOf('401 - Authentication failure');
  assert.ok(from >= 0, lines.join('\n'));
  assert.deepEqual(lines.slice(from + 2, from + 4), ['==> UserLogin', 'Succeeded'], lines.join('\n'));
  assert.equal(lines.filter((l) => l === '==> UserLogin').length, 1, lines.join('\n'));
  assert.ok(lines.includes(`======================>>> ${video.name} has been SUCCESSFULLY uploaded`), lines.join('\n'));
});

test('the message worker logs in again on a 401, and never more than once per request', { timeout: TEST_TIMEOUT }, async (t) => {
  const scene = await startUploadScene(t);
  const { cloud, peer } = scene;
  await scene.signIn();
  // Each row: the trip init's scripted answers, the trip init's frame, and
  // the requests after the command with their bearer tokens.
  const rows = [
    {
      name: 'the token ran out',
      answers: [{ expireTokens: true }],
      frame: statusText(1, 200, 'trip-0002'),
      sent: ['tripInit Bearer test-token-1', 'login -', 'tripInit Bearer test-token-2'],
    },
    {
      name: 'refused again after the login',
      answers: [{ code: 401, body: 'no' }, { code: 401, body: 'still no' }],
      frame: statusText(0, 401, ''),
      sent: ['tripInit Bearer test-token-2', 'login -', 'tripInit Bearer test-token-3'],
    },
  ];
  for (const row of rows) {
    cloud.script('tripInit', ...row.answers);
    const requests = cloud.requests.length;
    const frames = peer.mark();
    const frame = await scene.tripInit();
    assert.equal(frame.text, row.frame, row.name);
    assert.deepEqual(peer.frames.slice(frames).map((f) => [f.id, f.text]),
      [[MSG.USER_LOGIN, LOGIN_FRAME], [MSG.TRIP_INIT, row.frame]], row.name);
    assert.deepEqual(bearers(cloud.requests.slice(requests)), row.sent, row.name);
  }
});

// Both workers' requests refused at once: one login, whose token both send
// again with. The second refused request finds the token no longer the one
// it carried and does not log in again, which would void the first's token
// where the service keeps one per account.
test('both workers answered 401 at once: one login, both requests again with its token', { timeout: TEST_TIMEOUT }, async (t) => {
  const scene = await startUploadScene(t);
  const { cloud, peer } = scene;
  await scene.signIn();
  await scene.tripNodeData(nodeData());
  const video = recordVideo(t, { label: 'relogin-both' });
  await scene.sendEventNode(video);
  // Each refusal waits until the other request is in too.
  let arrived = 0;
  let bothIn;
  const both = new Promise((resolve) => {
    bothIn = resolve;
  });
  const whenBoth = () => {
    arrived += 1;
    if (arrived === 2) bothIn();
    return both;
  };
  cloud.script('tripInit', { code: 401, body: 'expired', until: whenBoth });
  cloud.script('tripNode', { code: 401, body: 'expired', until: whenBoth });
  const since = await scene.uploadAll();
  await peer.send(EV.TRIP_INIT);

  await peer.waitFrame(MSG.TRIP_INIT, scaled(30000), since.frames);
  await peer.waitFrame(MSG.TRIP_NODE_UPLOAD_STATUS, scaled(60000), since.frames);
  const round = bearers(cloud.requests.slice(since.requests));
  assert.equal(round.filter((r) => r === 'login -').length, 1, round.join('\n'));
  const after = round.slice(round.indexOf('login -') + 1);
  assert.ok(after.includes('tripInit Bearer test-token-2'), round.join('\n'));
  assert.ok(after.includes('tripNode Bearer test-token-2'), round.join('\n'));
  const frames = peer.frames.slice(since.frames);
  assert.equal(frames.filter((f) => f.id === MSG.USER_LOGIN).length, 1);
  assert.equal(frames.find((f) => f.id === MSG.TRIP_INIT).json.code, 1);
  assert.equal(frames.find((f) => f.id === MSG.TRIP_NODE_UPLOAD_STATUS).json.code, 1);
});
