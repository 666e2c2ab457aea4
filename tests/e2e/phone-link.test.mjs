// The upload pipeline over a phone's link: 100 ms of round trip and
// 10 Mbit/s between the daemon and both the cloud and the store, through
// relays that pass TLS through untouched. The daemon still verifies both
// servers, stores the file whole and reports success, and every connection
// it opened ran through the link and carried an exchange.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { sharedStore } from '../../testbed/store/shared.mjs';
import { MSG, statusText } from './lib/events.mjs';
import { relayTo } from './lib/link.mjs';
import { scaled } from './lib/timeouts.mjs';
import { recordVideo, startUploadScene } from './lib/upload_scene.mjs';

const LINK = { delayMs: 50, rateBytesPerSec: 10e6 / 8 };

let store;
before(async () => {
  store = await sharedStore();
});
after(() => store?.stop());

test('the whole upload pipeline over a 100 ms, 10 Mbit/s link stores the file and reports success', { timeout: scaled(120000) }, async (t) => {
  const storeRelay = await relayTo(t, store.endpoint, LINK);
  const storeOrigin = new URL(store.endpoint).origin;
  const overLink = (url) => url.replace(storeOrigin, `https://127.0.0.1:${storeRelay.port}`);
  const scene = await startUploadScene(t, { store, editPost: (post) => ({ ...post, url: overLink(post.url) }) });
  const cloudRelay = await relayTo(t, scene.cloud.url, LINK);
  const cloudBase = `https://127.0.0.1:${cloudRelay.port}`;
  const video = recordVideo(t, { label: 'link', size: 1024 * 1024 + 7 });

  await scene.sendUserInfo({ serial: scene.serial, authBase: cloudBase, api: cloudBase });
  assert.equal((await scene.login()).text, statusText(1, 200, 'AWS_USER_LOGIN'));
  await scene.sendEventNode(video);
  const since = await scene.uploadAll();
  const frame = await scene.peer.waitFrame(MSG.TRIP_NODE_UPLOAD_STATUS, scaled(90000), since.frames);

  assert.equal(frame.text, statusText(1, 200, 'request-1'));
  const [upload] = scene.uploads;
  assert.ok(upload.url.startsWith(`https://127.0.0.1:${storeRelay.port}/`), upload.url);
  assert.equal(await store.objectSha256(upload.key), video.sha256, 'the stored object equals the file');
  assert.deepEqual(scene.cloud.requests.map((r) => r.endpoint), ['login', 'tripNode', 'uploadInit', 'statusUpdate']);

  // One form POST: one connection to the store, which carried the whole
  // file. The cloud's four requests took at least one connection and at
  // most one each; every connection carried a request and an answer.
  assert.equal(storeRelay.stats.connections, 1, 'connections to the store');
  assert.ok(storeRelay.stats.bytesUp > video.size, `bytes to the store: ${storeRelay.stats.bytesUp}`);
  const cloudConnections = cloudRelay.stats.connections;
  assert.ok(cloudConnections >= 1 && cloudConnections <= scene.cloud.requests.length, `connections to the cloud: ${cloudConnections}`);
  for (const entry of [...cloudRelay.stats.log, ...storeRelay.stats.log]) {
    assert.ok(entry.bytesUp > 0 && entry.bytesDown > 0, `an idle connection: ${JSON.stringify(entry)}`);
  }
});
