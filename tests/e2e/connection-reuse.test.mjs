// Each worker keeps a connection cache of its own: the requests of a
// pipeline reuse a live connection per host, a new connection resumes the
// TLS session, and a connection the server closed while it was idle costs a
// new connection, never a failed operation.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { MSG, statusText } from './lib/events.mjs';
import { startTestCloud } from './lib/scene.mjs';
import { scaled, sleep } from './lib/timeouts.mjs';
import { recordVideo, startUploadScene } from './lib/upload_scene.mjs';

const TEST_TIMEOUT = scaled(120000);

// A scene whose presigned target is a second test server of the same CA,
// so the pipeline talks to two hosts, as with the cloud and its store.
async function startTwoHostScene(t, cloudOptions) {
  let store;
  const scene = await startUploadScene(t, {
    cloud: cloudOptions,
    editPost: (post) => ({ ...post, url: `${store.url}/storage/videos` }),
  });
  store = await startTestCloud(t, { ca: scene.ca, ...cloudOptions });
  return { ...scene, store };
}

// One pipeline from the upload command to its frame; resolves with the
// frames and the log lines that came.
async function runPipeline(scene, video) {
  await scene.sendEventNode(video);
  const since = await scene.uploadAll();
  await scene.peer.waitFrame(MSG.TRIP_NODE_UPLOAD_STATUS, scaled(60000), since.frames);
  return {
    frames: scene.peer.frames.slice(since.frames).map((f) => f.text),
    lines: await scene.logLinesSince(since.log),
  };
}

describe('connection reuse', { concurrency: true }, () => {
  test('a login and two pipelines make one connection per host and worker', { timeout: TEST_TIMEOUT }, async (t) => {
    const scene = await startTwoHostScene(t, { closeIdleAfterMs: scaled(60000) });
    await scene.signIn();
    for (const n of [1, 2]) {
      const run = await runPipeline(scene, recordVideo(t, { label: `reuse-${n}` }));
      assert.deepEqual(run.frames, [statusText(1, 200, `request-${n}`)], `pipeline ${n}`);
    }
    assert.equal(scene.cloud.requests.length, 7, 'login and two rounds of three requests');
    assert.equal(scene.store.requestsTo('storage').length, 2);
    // The login is the message worker's, the pipelines the upload worker's.
    assert.equal(scene.cloud.connections.length, 2, 'the cloud: two connections for seven requests');
    assert.equal(scene.store.connections.length, 1, 'the store: one connection for two forms');
  });

  // The servers close a connection idle for 100 ms, and each pipeline
  // starts after longer than that: its first request finds the closed
  // connection and takes a fresh one. (A request that creates something and
  // leaves just as the server closes fails instead: nobody can tell whether
  // the server took it, so it is not sent twice.)
  test('connections the servers close once idle: every operation succeeds, and new connections resume the TLS session', { timeout: TEST_TIMEOUT }, async (t) => {
    const scene = await startTwoHostScene(t, { closeIdleAfterMs: 100 });
    await scene.signIn();
    for (const n of [1, 2]) {
      await sleep(500);
      const run = await runPipeline(scene, recordVideo(t, { label: `closed-${n}` }));
      assert.deepEqual(run.frames, [statusText(1, 200, `request-${n}`)], `pipeline ${n}`);
      assert.ok(!run.lines.some((line) => /server error|Failed/.test(line)), run.lines.join('\n'));
    }
    for (const [host, server] of [['cloud', scene.cloud], ['store', scene.store]]) {
      const resumed = server.connections.filter((c) => c.resumed).length;
      t.diagnostic(`${host}: ${server.connections.length} connections, ${resumed} resumed`);
      assert.ok(server.connections.length >= 2, `${host}: the closed connections were replaced`);
      assert.equal(server.connections[0].resumed, false, `${host}: the first connection has a full handshake`);
      // A connection that resumed a session and was then closed leaves the
      // next one a full handshake (the library and the test server's session
      // tickets); the one after that resumes again. The cloud's first two
      // connections are the two workers' first ones, both full.
      assert.ok(resumed >= 1, `${host}: a later connection resumes an earlier one's session`);
    }
  });
});
