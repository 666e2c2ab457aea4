// The camera's side of a phone's link, in network namespaces of its own: the
// daemon runs in one, reaches the test cloud and a second test server as
// its store through a router namespace, and the test changes the link under
// it. A connection that a change killed must not cost the next clip: it
// goes out on fresh connections. What the daemon waited each time is
// printed as a diagnostic.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { EV, MSG, statusText } from './lib/events.mjs';
import { fakeClock, fakeClockUnavailable } from './lib/faketime.mjs';
import { makePhoneLink, namespacesUnavailable } from './lib/netns.mjs';
import { startTestCloud } from './lib/scene.mjs';
import { scaled, sleep } from './lib/timeouts.mjs';
import { recordVideo, startUploadScene } from './lib/upload_scene.mjs';

const unavailable = namespacesUnavailable();
const TEST_TIMEOUT = scaled(240000);
const SMALL_SEGMENTS_LINE = 'upload in TCP segments of 1200 bytes: an attempt on this link stalled';

// The daemon in the camera's namespace; the cloud and the store (a second
// test server, so that the pipeline talks to two hosts) on the far side.
async function startLinkScene(t, { env } = {}) {
  const link = await makePhoneLink(t);
  let store;
  const scene = await startUploadScene(t, {
    env,
    cloud: { listenOn: link.serverAddress },
    editPost: (post) => ({ ...post, url: `${store.url}/storage/videos` }),
    launcher: link.launcher,
  });
  store = await startTestCloud(t, { ca: scene.ca, listenOn: link.serverAddress });
  await scene.signIn();
  return { ...scene, link, store };
}

// One clip from event 12 to its status frame. Resolves with the frame, the
// log lines and the milliseconds the daemon took.
async function runClip(scene, video, timeoutMs) {
  const started = Date.now();
  await scene.sendEventNode(video);
  const since = await scene.uploadAll();
  const frame = await scene.peer.waitFrame(MSG.TRIP_NODE_UPLOAD_STATUS, timeoutMs, since.frames);
  return { frame, tookMs: Date.now() - started, lines: await scene.logLinesSince(since.log) };
}

function storedFrame(scene) {
  return statusText(1, 200, `request-${scene.cloud.requestsTo('uploadInit').length}`);
}

describe('a changing phone link', { concurrency: true, skip: unavailable || false }, () => {
  // The hotspot switch: the camera's address changes between two clips.
  // With event 8 telling of it, the next transfers start on fresh
  // connections at once; without it, the dead connection fails the first
  // request within its limit and the retry goes out fresh.
  const switches = [
    { name: 'reported by event 8 (down, then Wi-Fi)', reported: true, within: 20000 },
    { name: 'not reported at all', reported: false, within: 60000 },
  ];
  for (const row of switches) {
    test(`an address change ${row.name}: the next clip is stored within ${row.within / 1000} s`, { timeout: TEST_TIMEOUT }, async (t) => {
      const scene = await startLinkScene(t);
      const first = await runClip(scene, recordVideo(t, { label: 'before-switch' }), scaled(60000));
      assert.equal(first.frame.text, storedFrame(scene));
      const storeConnections = scene.store.connections.length;

      if (row.reported) await scene.peer.send(EV.CONNECTION_STATUS, { status: '0' });
      scene.link.changeCameraAddress();
      const second = await runClip(scene, recordVideo(t, { label: 'after-switch' }), scaled(row.within));
      t.diagnostic(`stored ${second.tookMs} ms after the switch`);
      assert.equal(second.frame.text, storedFrame(scene), second.lines.join('\n'));
      assert.ok(scene.store.connections.length > storeConnections, 'the store was reached on a new connection');
    });
  }

  // Both servers keep taking new connections, but the ones the upload
  // worker holds fall silent: the first request on them gets no answer and
  // fails within its limit; the retry goes out on fresh connections to both,
  // the form included.
  test('servers that fall silent on the kept connections: the retry is stored on fresh ones', { timeout: TEST_TIMEOUT }, async (t) => {
    const scene = await startLinkScene(t);
    const first = await runClip(scene, recordVideo(t, { label: 'before-silence' }), scaled(60000));
    assert.equal(first.frame.text, storedFrame(scene));
    const held = [scene.cloud.port, scene.store.port].flatMap((port) => scene.link.connectionsTo(port));
    assert.ok(held.length >= 2, `kept connections: ${held}`);
    scene.link.silence(held);

    const second = await runClip(scene, recordVideo(t, { label: 'after-silence' }), scaled(120000));
    t.diagnostic(`stored ${second.tookMs} ms after the silence began`);
    assert.equal(second.frame.text, storedFrame(scene), second.lines.join('\n'));
    assert.ok(second.lines.some((line) => /^transfer error:28 /.test(line)), second.lines.join('\n'));
    assert.ok(second.lines.some((line) => /^===> Request Failure retry :\d+$/.test(line)), second.lines.join('\n'));
  });

  // A path that drops full-size packets and the ICMP that would say so: the
  // JSON requests pass, the form does not, and the stall rule ends it (the
  // daemon's clock runs twenty times as fast; the socket's own limit is
  // longer than the rule). The attempt that went quiet makes the queue's
  // retry of the same clip ask for small segments, and that one is stored;
  // the next clip on the mended link goes in full-size segments again. The
  // scene's retry pause is 1 s.
  test('a path-MTU black hole: the retry after the stalled attempt uses small segments and is stored, the next clip full-size ones', { timeout: TEST_TIMEOUT, skip: fakeClockUnavailable() || false }, async (t) => {
    const clock = fakeClock(t, '+0 x20', { realMonotonic: false });
    const scene = await startLinkScene(t, { env: clock.env });
    scene.link.blackHole(1280);
    const video = recordVideo(t, { label: 'black-hole', size: 512 * 1024 });
    const first = await runClip(scene, video, scaled(120000));
    t.diagnostic(`the quiet attempt ended after ${first.tookMs} ms`);
    assert.equal(first.frame.json.code, 1, first.frame.text);  // the status update went through
    assert.ok(first.lines.includes(`======================>>> ${video.name} has been FAILED`), first.lines.join('\n'));
    assert.ok(first.lines.includes('upload stalled: nothing moved for 120 s'), first.lines.join('\n'));
    assert.ok(first.lines.includes('server error:42'), first.lines.join('\n'));

    const since = { frames: scene.peer.mark(), log: scene.daemon.mark() };
    await scene.daemon.waitOutput(`upload ${video.name}: attempt 1 failed (media upload, status 0); next in 1 s\n`,
      scaled(10000), { stream: 'stdout' });
    // The worker's wait for a due time is a condition variable's, which the
    // faked clock does not reach: once the pause is over by the daemon's
    // clock (half a real second is ten of its seconds), a link report (the
    // same Wi-Fi) wakes it.
    await sleep(500);
    await scene.peer.send(EV.CONNECTION_STATUS, { status: '2' });
    const retried = await scene.peer.waitFrame(MSG.TRIP_NODE_UPLOAD_STATUS, scaled(60000), since.frames);
    const lines = await scene.logLinesSince(since.log);
    assert.equal(retried.text, storedFrame(scene), lines.join('\n'));
    assert.ok(lines.includes(SMALL_SEGMENTS_LINE), lines.join('\n'));

    scene.link.mendHole();
    const next = await runClip(scene, recordVideo(t, { label: 'after-hole' }), scaled(60000));
    assert.equal(next.frame.text, storedFrame(scene), next.lines.join('\n'));
    assert.ok(!next.lines.includes(SMALL_SEGMENTS_LINE), next.lines.join('\n'));
  });
});
