// The upload queue: every clip the RTOS asks for is attempted until it is in
// the store and the service was told, each with its own values, through
// link loss, cloud outages and restarts; a waiting clip holds nothing else
// back.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { sharedStore } from '../../testbed/store/shared.mjs';
import { startDaemon } from './lib/daemon.mjs';
import { EV, MSG, parkingReport, statusText } from './lib/events.mjs';
import { fakeClock, fakeClockUnavailable } from './lib/faketime.mjs';
import { relayTo } from './lib/link.mjs';
import { scaled, sleep } from './lib/timeouts.mjs';
import { makeTempDir } from './lib/tempdir.mjs';
import { recordVideo, startUploadScene } from './lib/upload_scene.mjs';

const TEST_TIMEOUT = scaled(120000);
const CURLE_ABORTED_BY_CALLBACK = 42;

let store;
before(async () => {
  store = await sharedStore();
});
after(() => store?.stop());

async function until(condition, timeoutMs = scaled(10000)) {
  const end = Date.now() + timeoutMs;
  while (!condition()) {
    if (Date.now() > end) throw new Error(`not within ${timeoutMs} ms: ${condition}`);
    await sleep(20);
  }
}

const storedLine = (name, attempts) => `upload ${name}: stored after ${attempts} attempts\n`;

// The status frames from `since` on, as texts.
const statusFrames = (peer, since) => peer.frames.slice(since).filter((f) => f.id === MSG.TRIP_NODE_UPLOAD_STATUS).map((f) => f.text);

// A dark link: the daemon runs twenty times as fast as real time, so its
// 120 s stall limit passes in six real seconds; the dark lasts eight (160 s
// of the daemon's time). Either the RTOS says the link is gone, and no
// retry starts before it says the link is back (within the longest pause,
// 15 minutes, there is none: one failed attempt, the second stores the
// clip), or it says nothing, the harder case: the
// connections just go quiet, the daemon's stall rule alone ends the
// attempt, its status update meets the same dark and the retries are free
// to run into it.
const DARK_REAL_MS = 8000;
const PACED = { rateBytesPerSec: 1024 * 1024 };
const DARK_LINK_CASES = [
  { title: 'the RTOS reports the link down', reportsDown: true, attempts: '2' },
  { title: 'the RTOS says nothing', reportsDown: false, attempts: '\\d+' },
];

describe('the upload queue', { concurrency: true }, () => {
  test('a cloud outage while three clips arrive: each is stored once, each with its final frame', { timeout: TEST_TIMEOUT }, async (t) => {
    const scene = await startUploadScene(t, { store, env: { QX_ENV_VIDEO_UPLOD_RETRY_TIME: '2' } });
    const { cloud, daemon, peer } = scene;
    await scene.signIn();
    // The outage: the node endpoint answers 503 six times, across the three
    // clips' first attempts and some retries.
    const down = { code: 503, body: 'outage' };
    cloud.script('tripNode', down, down, down, down, down, down);
    const clips = ['a', 'b', 'c'].map((label) => recordVideo(t, { label: `outage-${label}` }));
    const since = peer.mark();
    for (const clip of clips) {
      await scene.sendEventNode(clip);
      await scene.uploadAll();
    }
    for (const clip of clips) await daemon.waitOutput(new RegExp(`upload ${clip.name}: stored after \\d+ attempts\\n`), scaled(90000), { stream: 'stdout' });
    const finalsIn = () => statusFrames(peer, since).filter((text) => JSON.parse(text).code === 1);
    await until(() => finalsIn().length >= 3);
    await scene.logBarrier();
    const finals = finalsIn();
    assert.equal(finals.length, 3, statusFrames(peer, since).join('\n'));
    const updates = cloud.requestsTo('statusUpdate').filter((r) => r.json.videoUploadStatus === 'COMPLETED');
    assert.deepEqual(updates.map((r) => r.json.media_size), clips.map((c) => c.size));
    const posts = cloud.requestsTo('uploadInit');
    assert.equal(posts.length, 3, 'each clip asked for its targets once: the outage came before');
    // Their pauses are drawn apart, so they may come back in any order.
    const stored = await Promise.all(scene.uploads.map((u) => store.objectSha256(u.key)));
    for (const [i, clip] of clips.entries()) assert.ok(stored.includes(clip.sha256), `clip ${i} stored whole`);
  });

  test('a link blip mid-upload: the cut attempt does not count, and the next follows the link\'s return after the short pause of a cut', { timeout: TEST_TIMEOUT }, async (t) => {
    // A slow upload (the rate cap) and a retry pause far longer than the test.
    const scene = await startUploadScene(t, { store, env: { QX_ENV_VIDEO_UPLOD_RETRY_TIME: '600', QX_ENV_UPLOAD_MAX_RATE: String(256 * 1024) } });
    const { daemon, peer } = scene;
    const clip = recordVideo(t, { label: 'blip', size: 3 * 1024 * 1024 });
    await scene.signIn();
    await scene.sendEventNode(clip);
    const since = await scene.uploadAll();
    await daemon.waitOutput(/uploaded\.\.\./, scaled(15000), { stream: 'stderr', since: since.log });
    await peer.send(EV.CONNECTION_STATUS, { status: '0' });
    await daemon.waitOutput(`server error:${CURLE_ABORTED_BY_CALLBACK}\n`, scaled(30000), { stream: 'stdout', since: since.log });
    await daemon.waitOutput(`upload ${clip.name}: attempt 1 failed (the phone link is down); next in 5 s\n`, scaled(10000), { stream: 'stdout', since: since.log });
    await peer.send(EV.CONNECTION_STATUS, { status: '2' });
    await daemon.waitOutput(storedLine(clip.name, 2), scaled(60000), { stream: 'stdout', since: since.log });
    await until(() => statusFrames(peer, since.frames).length >= 2);
    const texts = statusFrames(peer, since.frames);
    assert.deepEqual(texts.map((text) => JSON.parse(text).code), [1, 1], texts.join('\n'));
    assert.equal(await store.objectSha256(scene.uploads.at(-1).key), clip.sha256);
  });

  for (const { title, reportsDown, attempts } of DARK_LINK_CASES) {
    test(`a link dark past the stall limit mid-upload, ${title}: nothing is given up and the clip is stored once it is back`, { timeout: TEST_TIMEOUT, skip: fakeClockUnavailable() || false }, async (t) => {
      // Both servers behind the phone's link, paced so that the dark falls
      // mid-upload; the file is far larger than what the socket buffers hold.
      const storeRelay = await relayTo(t, store.endpoint, PACED);
      const storeOrigin = new URL(store.endpoint).origin;
      const overLink = (url) => url.replace(storeOrigin, `https://127.0.0.1:${storeRelay.port}`);
      const clock = fakeClock(t, '+0 x20', { realMonotonic: false });
      const scene = await startUploadScene(t, { store, env: clock.env, editPost: (post) => ({ ...post, url: overLink(post.url) }) });
      const { daemon, peer } = scene;
      const cloudRelay = await relayTo(t, scene.cloud.url, PACED);
      const cloudBase = `https://127.0.0.1:${cloudRelay.port}`;
      const relays = [storeRelay, cloudRelay];
      const clip = recordVideo(t, { label: 'dark', size: 16 * 1024 * 1024 + 7 });
      await scene.sendUserInfo({ serial: scene.serial, authBase: cloudBase, api: cloudBase });
      assert.equal((await scene.login()).text, statusText(1, 200, 'AWS_USER_LOGIN'));
      await scene.sendEventNode(clip);
      const since = await scene.uploadAll();
      await until(() => storeRelay.stats.bytesUp > 2 * 1024 * 1024, scaled(30000));

      for (const relay of relays) relay.hold();
      const darkSince = Date.now();
      if (reportsDown) await peer.send(EV.CONNECTION_STATUS, { status: '0' });
      // Any transport error: how a dead connection ends is not this test's.
      await daemon.waitOutput(new RegExp(`upload ${clip.name}: attempt 1 failed \\(.+\\); next in \\d+ s\n`), scaled(30000), { stream: 'stdout', since: since.log });
      await sleep(Math.max(0, DARK_REAL_MS - (Date.now() - darkSince)));

      const back = daemon.mark();
      for (const relay of relays) {
        relay.configure({ rateBytesPerSec: Infinity });
        relay.release();
      }
      await peer.send(EV.CONNECTION_STATUS, { status: '2' });
      await daemon.waitOutput(new RegExp(`upload ${clip.name}: stored after ${attempts} attempts\n`), scaled(60000), { stream: 'stdout', since: back });
      // The success frame carries the request id of the attempt that stored the clip.
      const success = statusText(1, 200, `request-${scene.uploads.length}`);
      await until(() => statusFrames(peer, since.frames).includes(success));
      const lines = await scene.logLinesSince(since.log);
      assert.deepEqual(lines.filter((line) => line.includes(': given up')), [], lines.join('\n'));
      assert.equal(statusFrames(peer, since.frames).at(-1), success);
      assert.equal(scene.cloud.requestsTo('statusUpdate').at(-1).json.videoUploadStatus, 'COMPLETED');
      assert.equal(await store.objectSha256(scene.uploads.at(-1).key), clip.sha256);
    });
  }

  test('a parking request is served while a clip waits for its retry', { timeout: TEST_TIMEOUT }, async (t) => {
    const scene = await startUploadScene(t, { env: { QX_ENV_VIDEO_UPLOD_RETRY_TIME: '600' } });
    const { cloud, daemon, peer } = scene;
    const clip = recordVideo(t, { label: 'waits' });
    await scene.signIn();
    cloud.script('tripNode', { code: 503, body: 'outage' });
    await scene.sendEventNode(clip);
    const since = await scene.uploadAll();
    await daemon.waitOutput(`upload ${clip.name}: attempt 1 failed (node event, status 503); next in 600 s\n`, scaled(15000), { stream: 'stdout', since: since.log });
    const frames = peer.mark();
    await peer.send(EV.PARKING_MODE, parkingReport({ id: 'CAM-9' }));
    const parked = await peer.waitFrame(MSG.PARKING_MODE, scaled(5000), frames);
    assert.equal(parked.json.code, 1, parked.text);
  });

  test('an event 12 right after an event 20 is the next clip\'s: the first clip is still stored', { timeout: TEST_TIMEOUT }, async (t) => {
    const scene = await startUploadScene(t, { store });
    const { cloud, daemon, peer } = scene;
    const first = recordVideo(t, { label: 'first' });
    const second = recordVideo(t, { label: 'second', size: 10 * 1024 + 1 });
    await scene.signIn();
    await scene.sendEventNode(first);
    const since = await scene.uploadAll();
    await scene.sendEventNode(second);
    await daemon.waitOutput(storedLine(first.name, 1), scaled(30000), { stream: 'stdout', since: since.log });
    await peer.waitFrame(MSG.TRIP_NODE_UPLOAD_STATUS, scaled(10000), since.frames);
    assert.deepEqual(statusFrames(peer, since.frames), [statusText(1, 200, 'request-1')]);
    assert.equal(cloud.requestsTo('statusUpdate')[0].json.media_size, first.size);
    assert.equal(await store.objectSha256(scene.uploads[0].key), first.sha256);
  });

  test('a second daemon on the same state folder names the one that holds it and keeps its queue in memory', { timeout: TEST_TIMEOUT }, async (t) => {
    const stateDir = path.join(makeTempDir(t, 'mr-state-'), 'state');
    const scene = await startUploadScene(t, { store, env: { QX_ENV_STATE_DIR: stateDir } });
    const lock = path.join(stateDir, 'mediarelay.lock');
    await until(() => fs.existsSync(lock) && fs.readFileSync(lock, 'latin1') !== '');
    assert.equal(fs.readFileSync(lock, 'latin1'), `${scene.daemon.pid}\n`);
    const second = startDaemon(t, { socketPath: path.join(makeTempDir(t, 'mr-link-'), 'none.sock'), caBundle: scene.caBundle, cwd: scene.dir, env: { QX_ENV_STATE_DIR: stateDir } });
    await second.waitOutput(`Queue lives in memory: ${stateDir} is used by another daemon (pid ${scene.daemon.pid})\n`, scaled(10000), { stream: 'stdout' });
    assert.equal(fs.readFileSync(lock, 'latin1'), `${scene.daemon.pid}\n`, 'the holder\'s pid stays');
  });

  test('a state folder removed while the daemon runs is made again at the next write, with the clip in it', { timeout: TEST_TIMEOUT }, async (t) => {
    const stateDir = path.join(makeTempDir(t, 'mr-state-'), 'state');
    const scene = await startUploadScene(t, { store, env: { QX_ENV_STATE_DIR: stateDir, QX_ENV_VIDEO_UPLOD_RETRY_TIME: '600' } });
    const { cloud, daemon } = scene;
    const clip = recordVideo(t, { label: 'remade' });
    await scene.signIn();
    const lock = path.join(stateDir, 'mediarelay.lock');
    await until(() => fs.existsSync(lock));
    fs.rmSync(stateDir, { recursive: true, force: true });
    cloud.script('tripNode', { code: 503, body: 'outage' });
    await scene.sendEventNode(clip);
    const since = await scene.uploadAll();
    await daemon.waitOutput(`Queue folder ${stateDir} was removed; made again, 0 entries to write again\n`, scaled(15000), { stream: 'stdout', since: since.log });
    await daemon.waitOutput(`upload ${clip.name}: attempt 1 failed (node event, status 503); next in 600 s\n`, scaled(15000), { stream: 'stdout', since: since.log });
    assert.equal(fs.statSync(stateDir).mode & 0o777, 0o700);
    assert.equal(fs.readFileSync(lock, 'latin1'), `${daemon.pid}\n`);
    const entries = fs.readdirSync(stateDir).filter((name) => name.startsWith('entry-'));
    assert.equal(entries.length, 1, `one entry: ${entries}`);
    const entry = JSON.parse(fs.readFileSync(path.join(stateDir, entries[0]), 'utf8'));
    assert.equal(entry.version, 1);
    assert.equal(entry.video_name, clip.name);
  });

  test('a start on a folder of 200 entries reads the oldest 64 and sets the rest aside unread', { timeout: TEST_TIMEOUT }, async (t) => {
    const stateDir = path.join(makeTempDir(t, 'mr-state-'), 'state');
    fs.mkdirSync(stateDir, { mode: 0o700 });
    const hex = (n) => n.toString(16).padStart(16, '0');
    const entryName = (n) => `entry-${hex(n)}-${hex(1000 - n)}`;
    for (let n = 1; n <= 200; ++n) {
      fs.writeFileSync(path.join(stateDir, entryName(n)), JSON.stringify({ version: 1, video_name: `rvsub/kept-${n}.mp4` }), { mode: 0o600 });
    }
    const scene = await startUploadScene(t, { store, env: { QX_ENV_STATE_DIR: stateDir } });
    await scene.daemon.waitOutput('Queue folder holds 200 entries, over the bound of 64: the newest 136 set aside unread as entry-*.unread\n', scaled(10000), { stream: 'stdout' });
    await scene.daemon.waitOutput('upload queue: 64 clips kept from before; resumed after the first login\n', scaled(10000), { stream: 'stdout' });
    const names = fs.readdirSync(stateDir);
    assert.equal(names.filter((name) => /^entry-[0-9a-f]{16}-[0-9a-f]{16}$/.test(name)).length, 64);
    assert.equal(names.filter((name) => name.endsWith('.unread')).length, 136);
    assert.ok(names.includes(entryName(64)) && names.includes(`${entryName(65)}.unread`), 'the oldest by place are the ones read');
  });

  test('a start on the previous release\'s entry files carries each over once, in its place', { timeout: TEST_TIMEOUT }, async (t) => {
    const stateDir = path.join(makeTempDir(t, 'mr-state-'), 'state');
    fs.mkdirSync(stateDir, { mode: 0o700 });
    const previous = new URL('../queue/previous_format/', import.meta.url);
    for (const name of ['entry-0000000000000007', 'entry-0000000000000009']) {
      fs.copyFileSync(new URL(name, previous), path.join(stateDir, name));
      fs.chmodSync(path.join(stateDir, name), 0o600);
    }
    const scene = await startUploadScene(t, { store, env: { QX_ENV_STATE_DIR: stateDir } });
    await scene.daemon.waitOutput('Queue entries carried over from the previous format: 2 of 2 found\n', scaled(10000), { stream: 'stdout' });
    await scene.daemon.waitOutput('upload queue: 2 clips kept from before; resumed after the first login\n', scaled(10000), { stream: 'stdout' });
    const names = fs.readdirSync(stateDir).filter((name) => name.startsWith('entry-')).sort();
    assert.deepEqual(names, ['entry-0000000000000003-0000000000000007', 'entry-0000000000000005-0000000000000009']);
    const later = JSON.parse(fs.readFileSync(path.join(stateDir, names[1]), 'utf8'));
    assert.equal(later.version, 1);
    assert.equal(later.video_name, 'rvsub/b.mp4');
    assert.equal(later.queued_at_s, 1800000100);
  });

  test('kill -9 mid-upload and a restart on the same state folder: stored after the user info and the login', { timeout: TEST_TIMEOUT }, async (t) => {
    const stateDir = path.join(makeTempDir(t, 'mr-state-'), 'state');
    const env = { QX_ENV_STATE_DIR: stateDir, QX_ENV_UPLOAD_MAX_RATE: String(256 * 1024) };
    const scene = await startUploadScene(t, { store, env });
    const { peer } = scene;
    const clip = recordVideo(t, { label: 'killed', size: 3 * 1024 * 1024 });
    await scene.signIn();
    await scene.sendEventNode(clip);
    const since = await scene.uploadAll();
    await scene.daemon.waitOutput(/uploaded\.\.\./, scaled(15000), { stream: 'stderr', since: since.log });
    scene.daemon.signal('SIGKILL');
    await scene.daemon.exited;
    await until(() => peer.disconnected);
    // A kill during an entry's write may leave its temporary file, which the
    // next start removes: the entry itself is whole either way. The lock file
    // stays; its lock went with the process.
    const kept = fs.readdirSync(stateDir).filter((name) => !name.startsWith('.tmp-') && name !== 'mediarelay.lock');
    assert.equal(kept.length, 1, `one entry kept: ${kept}`);
    assert.equal(fs.statSync(stateDir).mode & 0o777, 0o700);
    assert.equal(fs.statSync(path.join(stateDir, kept[0])).mode & 0o777, 0o600);
    assert.ok(!fs.readFileSync(path.join(stateDir, kept[0]), 'latin1').includes('Bearer'), 'no token kept');

    const daemon = startDaemon(t, { socketPath: peer.socketPath, caBundle: scene.caBundle, cwd: scene.dir, env: { QX_ENV_VIDEO_UPLOD_RETRY_TIME: '1', ...env } });
    await daemon.waitOutput('upload queue: 1 clips kept from before; resumed after the first login\n', scaled(10000), { stream: 'stdout' });
    await until(() => !peer.disconnected);
    await scene.sendUserInfo({ serial: scene.serial });
    const frames = peer.mark();
    await scene.login();
    // The killed attempt never ended, so it never counted.
    await daemon.waitOutput(storedLine(clip.name, 1), scaled(60000), { stream: 'stdout' });
    await peer.waitFrame(MSG.TRIP_NODE_UPLOAD_STATUS, scaled(10000), frames);
    assert.deepEqual(statusFrames(peer, frames), [statusText(1, 200, 'request-2')]);
    assert.equal(await store.objectSha256(scene.uploads.at(-1).key), clip.sha256);
    assert.deepEqual(fs.readdirSync(stateDir), ['mediarelay.lock'], 'the stored clip\'s entry is gone');
  });
});
