// Every incident the RTOS reports reaches the cloud once: one without a
// video of its own still gets its node event, two requests for one clip are
// two incidents, and a phone link that flaps or drops now and then neither
// storms the cloud nor keeps a clip from the store.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { EV, MSG, statusText } from './lib/events.mjs';
import { relayTo } from './lib/link.mjs';
import { scaled, sleep } from './lib/timeouts.mjs';
import { recordVideo, startUploadScene, uniqueName } from './lib/upload_scene.mjs';

const TEST_TIMEOUT = scaled(180000);
const NO_NAME_LINE = 'upload refused: the event node data brought no video name of its own';

async function until(condition, timeoutMs = scaled(10000)) {
  const end = Date.now() + timeoutMs;
  while (!condition()) {
    if (Date.now() > end) throw new Error(`not within ${timeoutMs} ms: ${condition}`);
    await sleep(20);
  }
}

// How many requests each endpoint got, from request `since` on.
function perEndpoint(cloud, since = 0) {
  const counts = {};
  for (const r of cloud.requests.slice(since)) counts[r.endpoint] = (counts[r.endpoint] ?? 0) + 1;
  return counts;
}

const statusFrames = (peer, since) => peer.frames.slice(since).filter((f) => f.id === MSG.TRIP_NODE_UPLOAD_STATUS);

describe('incidents and the phone link', { concurrency: true }, () => {
  // "" and "none" are placeholders; a name longer than its field is refused.
  // Each keeps the name before it, which is not this incident's clip.
  const names = [
    { label: 'an empty name', name: () => '' },
    { label: '"none"', name: () => 'none' },
    { label: 'a refused name', name: () => `${uniqueName('long', '')}-${'n'.repeat(70)}.mp4` },
  ];
  test('an incident without a video name of its own: its node or mayday request goes out with its values, nothing is posted', { timeout: TEST_TIMEOUT }, async (t) => {
    const scene = await startUploadScene(t);
    const { cloud, peer } = scene;
    await scene.signIn();
    // One earlier clip, whose name the placeholders keep.
    const earlier = recordVideo(t, { label: 'earlier' });
    await scene.sendEventNode(earlier);
    let since = await scene.uploadAll();
    await peer.waitFrame(MSG.TRIP_NODE_UPLOAD_STATUS, scaled(30000), since.frames);

    let speed = 60;
    for (const type of ['MayDay', 'Emergency']) {
      for (const row of names) {
        await t.test(`${type} with ${row.label}`, async () => {
          speed += 1;
          const time = `2024-05-01T10:${speed}:00Z`;
          await scene.sendEventNode({ name: row.name(), size: 4096 },
            { node: { type }, sensor: { speed: String(speed) }, time: { incident_time: time } });
          since = await scene.uploadAll();
          const frame = await peer.waitFrame(MSG.TRIP_NODE_UPLOAD_STATUS, scaled(30000), since.frames);
          await sleep(scaled(1500));  // a retry or a post would show by now
          assert.equal(frame.text, statusText(0, 0, 'NO_VIDEO_NAME'));
          assert.deepEqual(peer.frames.slice(since.frames).map((f) => f.id), [MSG.TRIP_NODE_UPLOAD_STATUS]);
          const requests = cloud.requests.slice(since.requests);
          assert.deepEqual(requests.map((r) => r.endpoint), [type === 'MayDay' ? 'mayday' : 'tripNode']);
          const node = requests[0].json.trip_nodes;
          assert.equal(node.node_type, type);
          assert.equal(node.device_time, time);
          assert.match(node.sensor, new RegExp(`\\b${speed}\\b`));
          const lines = await scene.logLinesSince(since.log);
          assert.ok(lines.includes(NO_NAME_LINE), lines.join('\n'));
        });
      }
    }
  });

  test('a mayday without a video name whose request fails: its failure frame, the retry, then the end without a post', { timeout: TEST_TIMEOUT }, async (t) => {
    const scene = await startUploadScene(t);
    const { cloud, peer } = scene;
    await scene.signIn();
    cloud.script('mayday', { code: 503, body: 'busy' });
    await scene.sendEventNode({ name: 'none', size: 4096 }, { node: { type: 'MayDay' } });
    const since = await scene.uploadAll();
    await until(() => statusFrames(peer, since.frames).length > 0, scaled(30000));
    const frames = peer.frames.slice(since.frames);
    assert.deepEqual(frames.map((f) => f.text), [statusText(0, 503, ''), statusText(0, 0, 'NO_VIDEO_NAME')]);
    assert.deepEqual(frames.map((f) => f.id), [MSG.CREATE_TRIP_NODE_EVENT, MSG.TRIP_NODE_UPLOAD_STATUS]);
    assert.deepEqual(perEndpoint(cloud, since.requests), { mayday: 2 });
  });

  // Two incidents of one clip: each has its own node in the cloud, and the
  // upload init issues targets per node, so the clip is posted once for each.
  test('MayDay then Favorite for one clip while the link is down: both reach the cloud when it returns, the clip posted once per incident', { timeout: TEST_TIMEOUT }, async (t) => {
    const scene = await startUploadScene(t);
    const { cloud, daemon, peer } = scene;
    await scene.signIn();
    const clip = recordVideo(t, { label: 'two-incidents' });
    // No link: the first attempts meet a cloud they cannot reach.
    const unreachable = { code: 503, body: 'no route' };
    cloud.script('mayday', unreachable);
    cloud.script('tripNode', unreachable);
    const since = { frames: peer.mark(), requests: cloud.requests.length, log: daemon.mark() };
    for (const type of ['MayDay', 'Favorite']) {
      await scene.sendEventNode(clip, { node: { type } });
      await peer.send(EV.CONNECTION_STATUS, { status: '0' });
      await peer.send(EV.UPLOAD_ALL);
      await peer.send(EV.UPLOAD_ALL);  // the same request again: the same entry
    }
    await daemon.waitOutput(`upload ${clip.name}: attempt 1 failed (the phone link is down); next in 1 s\n`, scaled(10000), { stream: 'stdout', since: since.log });
    await until(() => perEndpoint(cloud, since.requests).tripNode === 1);
    await sleep(scaled(2500));
    assert.deepEqual(perEndpoint(cloud, since.requests), { mayday: 1, tripNode: 1 }, 'no retry while the RTOS says there is no link');

    await peer.send(EV.CONNECTION_STATUS, { status: '2' });
    await until(() => statusFrames(peer, since.frames).length >= 2, scaled(30000));
    await sleep(scaled(1500));
    assert.deepEqual(perEndpoint(cloud, since.requests), { mayday: 2, tripNode: 2, uploadInit: 2, storage: 2, statusUpdate: 2 });
    const updates = cloud.requestsTo('statusUpdate').slice(-2);
    assert.deepEqual(updates.map((r) => r.json.nodeId), ['mayday-2', 'node-2']);
    assert.ok(updates.every((r) => r.json.videoUploadStatus === 'COMPLETED'));
    assert.deepEqual(statusFrames(peer, since.frames).map((f) => f.json.code), [1, 1]);
  });

  // The RTOS's report flaps every 100 ms for 30 s under a slow upload: every
  // attempt it cuts is followed by a pause that grows, on the same node.
  test('event 8 flapping every 100 ms for 30 s during an upload: a handful of attempts on one node, then the clip is stored', { timeout: TEST_TIMEOUT }, async (t) => {
    const scene = await startUploadScene(t, { env: { QX_ENV_UPLOAD_MAX_RATE: String(256 * 1024) } });
    const { cloud, daemon, peer } = scene;
    await scene.signIn();
    const clip = recordVideo(t, { label: 'flapping', size: 2 * 1024 * 1024 });
    await scene.sendEventNode(clip);
    const since = await scene.uploadAll();
    await daemon.waitOutput(/uploaded\.\.\./, scaled(15000), { stream: 'stderr', since: since.log });
    const end = Date.now() + 30000;
    for (let up = false; Date.now() < end; up = !up) {
      await peer.send(EV.CONNECTION_STATUS, { status: up ? '2' : '0' });
      await sleep(100);
    }
    await peer.send(EV.CONNECTION_STATUS, { status: '2' });
    const during = perEndpoint(cloud, since.requests);
    t.diagnostic(`requests in the 30 s of flapping: ${JSON.stringify(during)}`);
    await daemon.waitOutput(new RegExp(`upload ${clip.name}: stored after \\d+ attempts\n`), scaled(90000), { stream: 'stdout', since: since.log });
    await until(() => statusFrames(peer, since.frames).some((f) => f.json.code === 1 && cloud.requestsTo('statusUpdate').at(-1).json.videoUploadStatus === 'COMPLETED'));
    const all = perEndpoint(cloud, since.requests);
    t.diagnostic(`requests until stored: ${JSON.stringify(all)}`);
    assert.equal(all.tripNode, 1, 'one incident, one node');
    assert.ok(during.uploadInit >= 2 && during.uploadInit <= 15, JSON.stringify(during));
    assert.equal(all.statusUpdate, all.uploadInit, 'each attempt told the service');
    const nodes = new Set(cloud.requestsTo('statusUpdate').map((r) => r.json.nodeId));
    assert.equal(nodes.size, 1, `one node: ${[...nodes]}`);
    assert.equal(all.login ?? 0, 0);
  });

  // A link that drops for 300 ms every 2 s, each drop reported by event 8,
  // under a 12-s upload. A reported loss may end the transfer it falls in
  // (the progress rule), so while the drops go on no attempt of a clip that
  // long is sure to end; what matters is that the cut attempts come with
  // pauses, on one node, and that the clip is stored once the link holds.
  // The drops stop after ten of them, so the test ends on every build's speed.
  test('a link that drops 300 ms every 2 s, each drop reported: a few attempts on one node, the clip stored in the end', { timeout: TEST_TIMEOUT }, async (t) => {
    const relay = { current: null };
    const scene = await startUploadScene(t, { editPost: (post) => ({ ...post, url: post.url.replace(/^https:\/\/127\.0\.0\.1:\d+/, `https://127.0.0.1:${relay.current.port}`) }) });
    relay.current = await relayTo(t, scene.cloud.url, { rateBytesPerSec: 1024 * 1024 });
    const { cloud, daemon, peer } = scene;
    await scene.signIn();
    const clip = recordVideo(t, { label: 'drops', size: 12 * 1024 * 1024 });
    await scene.sendEventNode(clip);
    const since = await scene.uploadAll();
    let stored = false;
    let drops = 0;
    const done = daemon.waitOutput(new RegExp(`upload ${clip.name}: stored after (\\d+) attempts\n`), scaled(120000), { stream: 'stdout', since: since.log })
      .then((m) => { stored = true; return m; });
    while (!stored && drops < 10) {
      await sleep(1700);
      if (stored) break;
      relay.current.hold();
      drops += 1;
      await peer.send(EV.CONNECTION_STATUS, { status: '0' });
      await sleep(300);
      relay.current.release();
      await peer.send(EV.CONNECTION_STATUS, { status: '2' });
    }
    await done;
    const counts = perEndpoint(cloud, since.requests);
    t.diagnostic(`requests until stored: ${JSON.stringify(counts)} after ${drops} drops`);
    assert.ok(drops >= 3, `the upload met the drops: ${drops}`);
    assert.ok(relay.current.stats.bytesUp > clip.size, 'the form went over the dropping link');
    assert.equal(counts.tripNode, 1, 'one incident, one node');
    assert.ok(counts.storage <= drops + 1, `no storm: ${counts.storage} posts over ${drops} drops`);
    await until(() => statusFrames(peer, since.frames).some((f) => f.json.code === 1));
    assert.equal(cloud.requestsTo('statusUpdate').at(-1).json.videoUploadStatus, 'COMPLETED');
  });
});
