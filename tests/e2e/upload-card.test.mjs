// The upload queue on a camera's card and through a power cut: a clip is the
// same clip after the card was out and back (on exFAT, where Linux makes up
// a new inode number each time it reads the card), a clip waits while its
// card is out, and each clip is on disk before anything else happens to it.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';

import { startDaemon } from './lib/daemon.mjs';
import { EV, MSG, statusText } from './lib/events.mjs';
import { exfatCardUnavailable, makeExfatCard } from './lib/exfat_card.mjs';
import { makeTempDir } from './lib/tempdir.mjs';
import { scaled, sleep } from './lib/timeouts.mjs';
import { recordVideo, startUploadScene } from './lib/upload_scene.mjs';

const TEST_TIMEOUT = scaled(120000);
const NO_CARD = exfatCardUnavailable();

async function until(condition, timeoutMs = scaled(10000)) {
  const end = Date.now() + timeoutMs;
  while (!(await condition())) {
    if (Date.now() > end) throw new Error(`not within ${timeoutMs} ms: ${condition}`);
    await sleep(10);
  }
}

const out = { stream: 'stdout' };
const storedLine = (name) => new RegExp(`upload ${name}: stored after \\d+ attempts\\n`);
const failedLine = (name, pause) => `upload ${name}: attempt 1 failed (media upload, status 500); next in ${pause} s\n`;
const STORE_DOWN = { code: 500, body: '<Error><Code>InternalError</Code></Error>' };

// The entry files a state folder holds (not a write's temporary file).
const entriesIn = (stateDir) => (fs.existsSync(stateDir) ? fs.readdirSync(stateDir).filter((name) => name.startsWith('entry-')) : []);
const entryTexts = (stateDir) => entriesIn(stateDir).map((name) => fs.readFileSync(path.join(stateDir, name), 'latin1'));

// The posts to the test cloud's form sink from `since` on that carried `clip` whole.
const wholePosts = (cloud, since, clip) => cloud.requests.slice(since).filter((r) => r.endpoint === 'storage' && r.bodyBytes.includes(clip.bytes));

// An upload scene whose daemon keeps its queue in a state folder of its own.
async function keptQueueScene(t, env) {
  const stateDir = path.join(makeTempDir(t, 'mr-state-'), 'state');
  const keptEnv = { QX_ENV_STATE_DIR: stateDir, ...env };
  const scene = await startUploadScene(t, { env: keptEnv });
  return { scene, stateDir, env: keptEnv };
}

// Kills the daemon as a power cut would and starts it again on the same
// state folder and RTOS peer, with the user info and a login.
async function cutPowerAndRestart(t, scene, env) {
  scene.daemon.signal('SIGKILL');
  await scene.daemon.exited;
  await until(() => scene.peer.disconnected);
  const daemon = startDaemon(t, { socketPath: scene.peer.socketPath, caBundle: scene.caBundle, cwd: scene.dir, env });
  await until(() => !scene.peer.disconnected);
  return daemon;
}

describe('the upload queue on a card', { concurrency: true }, () => {
  test('exFAT: the card out and back between attempts gives the clip another inode number, and it is still the clip', { timeout: TEST_TIMEOUT, skip: NO_CARD || false }, async (t) => {
    // The retry pause is far longer than the test: a retry now (SIGUSR2)
    // starts the retry once the card is back, never while it is out.
    const scene = await startUploadScene(t, { env: { QX_ENV_VIDEO_UPLOD_RETRY_TIME: '600' } });
    const { cloud, daemon } = scene;
    const card = makeExfatCard(t);
    const clip = card.record('reread');
    const others = ['a', 'b', 'c'].map((label) => card.record(`other-${label}`, 1000));
    await scene.signIn();
    cloud.script('storage', STORE_DOWN);
    await scene.sendEventNode(clip);
    const since = await scene.uploadAll();
    await daemon.waitOutput(failedLine(clip.name, 600), scaled(30000), { ...out, since: since.log });

    const before = fs.statSync(clip.file);
    card.reinsert();
    // Read afresh, the other files first: the numbers go out in that order.
    for (const other of others) fs.statSync(other.file);
    const after = fs.statSync(clip.file);
    assert.notEqual(after.ino, before.ino, 'the card gave the unchanged clip another inode number');
    t.diagnostic(`inode ${before.ino} before the card was out, ${after.ino} after`);
    assert.equal(after.size, before.size);
    assert.equal(after.mtimeMs, before.mtimeMs);
    // exFAT keeps no change time: it reads as the modification time.
    assert.equal(after.ctimeMs, after.mtimeMs);

    const retry = daemon.mark();
    const retryRequests = cloud.requests.length;
    daemon.signal('SIGUSR2');
    await daemon.waitOutput(storedLine(clip.name), scaled(30000), { ...out, since: retry });
    const lines = await scene.logLinesSince(since.log);
    assert.deepEqual(lines.filter((line) => line.includes('given up')), [], lines.join('\n'));
    assert.equal(wholePosts(cloud, retryRequests, clip).length, 1, 'the retry posted the clip whole');
    assert.equal(cloud.requestsTo('statusUpdate').at(-1).json.videoUploadStatus, 'COMPLETED');
  });

  test('exFAT: event 2 and the card out while a failed clip waits past its pause, then back with event 1: the clip is stored', { timeout: TEST_TIMEOUT, skip: NO_CARD || false }, async (t) => {
    const scene = await startUploadScene(t, { env: { QX_ENV_VIDEO_UPLOD_RETRY_TIME: '1' } });
    const { cloud, daemon, peer } = scene;
    const card = makeExfatCard(t);
    const clip = card.record('out');
    await scene.signIn();
    cloud.script('storage', STORE_DOWN);
    await scene.sendEventNode(clip);
    const since = await scene.uploadAll();
    await daemon.waitOutput(failedLine(clip.name, 1), scaled(30000), { ...out, since: since.log });
    await peer.send(EV.CARD_REMOVED, 'SD0');
    await daemon.waitOutput('SD0 is removed\n', scaled(5000), { ...out, since: since.log });
    card.unmount();
    // Past its pause, and past several: the clip waits without a count.
    await daemon.waitOutput(`upload ${clip.name}: its card is out; waiting for it\n`, scaled(15000), { ...out, since: since.log });
    await sleep(2500);
    const frames = peer.mark();
    card.mount();
    const back = daemon.mark();
    const backRequests = cloud.requests.length;
    await peer.send(EV.CARD_INSERTED, 'SD0');
    // Due at once: well within the retry pause.
    await daemon.waitOutput(storedLine(clip.name), scaled(10000), { ...out, since: back });
    const lines = await scene.logLinesSince(since.log);
    assert.deepEqual(lines.filter((line) => line.includes('given up')), [], lines.join('\n'));
    assert.ok(lines.includes(`upload ${clip.name}: stored after 2 attempts`), lines.join('\n'));
    await peer.waitFrame(MSG.TRIP_NODE_UPLOAD_STATUS, scaled(5000), frames);
    const finals = peer.frames.slice(frames).filter((f) => f.id === MSG.TRIP_NODE_UPLOAD_STATUS).map((f) => f.text);
    assert.equal(finals.at(-1), statusText(1, 200, 'request-2'), finals.join('\n'));
    assert.equal(wholePosts(cloud, backRequests, clip).length, 1, 'posted whole once the card was back');
  });

  test('a clip queued during another clip\'s transfer is on disk within moments, and a kill then loses neither', { timeout: TEST_TIMEOUT }, async (t) => {
    const { scene, stateDir, env } = await keptQueueScene(t, { QX_ENV_UPLOAD_MAX_RATE: String(256 * 1024), QX_ENV_VIDEO_UPLOD_RETRY_TIME: '1' });
    const { cloud, daemon } = scene;
    const a = recordVideo(t, { label: 'long', size: 3 * 1024 * 1024 });
    const b = recordVideo(t, { label: 'during' });
    await scene.signIn();
    await scene.sendEventNode(a);
    const since = await scene.uploadAll();
    await daemon.waitOutput(/uploaded\.\.\./, scaled(15000), { stream: 'stderr', since: since.log });
    await scene.sendEventNode(b);
    const queuedAt = Date.now();
    await scene.peer.send(EV.UPLOAD_ALL);
    await until(() => entryTexts(stateDir).some((text) => text.includes(b.name)), scaled(1000));
    const took = Date.now() - queuedAt;
    assert.ok(took < scaled(500), `B's entry on disk ${took} ms after its event 20`);
    t.diagnostic(`B's entry on disk ${took} ms after its event 20`);
    assert.equal(wholePosts(cloud, since.requests, a).length, 0, 'A\'s transfer still runs');

    const daemon2 = await cutPowerAndRestart(t, scene, env);
    await daemon2.waitOutput('upload queue: 2 clips kept from before; resumed after the first login\n', scaled(10000), out);
    const restarted = cloud.requests.length;
    await scene.signIn();
    for (const clip of [a, b]) await daemon2.waitOutput(storedLine(clip.name), scaled(60000), out);
    for (const clip of [a, b]) assert.equal(wholePosts(cloud, restarted, clip).length, 1, `${clip.name} stored whole`);
    await until(() => entriesIn(stateDir).length === 0);
  });

  test('a kill after the store\'s answer, before the status update ends: the next start sends only the status update', { timeout: TEST_TIMEOUT }, async (t) => {
    const { scene, stateDir, env } = await keptQueueScene(t, { QX_ENV_VIDEO_UPLOD_RETRY_TIME: '1' });
    const { cloud } = scene;
    const clip = recordVideo(t, { label: 'acked' });
    await scene.signIn();
    // The status update hangs, as it would through a long re-login.
    cloud.script('statusUpdate', { noAnswer: true });
    await scene.sendEventNode(clip);
    const since = await scene.uploadAll();
    const update = await cloud.waitRequest('statusUpdate', scaled(30000), since.requests);
    assert.equal(update.json.videoUploadStatus, 'COMPLETED');
    assert.equal(wholePosts(cloud, since.requests, clip).length, 1);
    const { nodeId, requestID } = update.json;
    assert.ok(nodeId, 'the status update names its node');

    const daemon = await cutPowerAndRestart(t, scene, env);
    await daemon.waitOutput('upload queue: 1 clips kept from before; resumed after the first login\n', scaled(10000), out);
    const restarted = cloud.requests.length;
    await scene.signIn();
    await daemon.waitOutput(storedLine(clip.name), scaled(30000), out);
    const sent = cloud.requests.slice(restarted).map((r) => r.endpoint);
    assert.deepEqual(sent, ['login', 'statusUpdate'], 'only the status update, after the login');
    const again = cloud.requests.slice(restarted).find((r) => r.endpoint === 'statusUpdate').json;
    assert.equal(again.videoUploadStatus, 'COMPLETED');
    assert.deepEqual([again.nodeId, again.requestID], [nodeId, requestID], 'the node and upload the store\'s answer was for');
    await until(() => entriesIn(stateDir).length === 0);
  });

  test('a clip whose attempts end the daemon goes behind the others after 3 and is given up after 8', { timeout: TEST_TIMEOUT }, async (t) => {
    const { scene, env } = await keptQueueScene(t, { QX_ENV_UPLOAD_MAX_RATE: String(256 * 1024), QX_ENV_VIDEO_UPLOD_RETRY_TIME: '1' });
    const hostage = recordVideo(t, { label: 'hostage', size: 3 * 1024 * 1024 });
    const other = recordVideo(t, { label: 'other' });
    await scene.signIn();
    await scene.sendEventNode(hostage);
    await scene.uploadAll();
    let daemon = scene.daemon;
    // Each run ends mid-transfer of the hostage, as a hang killed by the
    // watchdog or a crash would end it.
    const killMidTransfer = async (since) => {
      await daemon.waitOutput(/uploaded\.\.\./, scaled(15000), { stream: 'stderr', since });
      daemon = await cutPowerAndRestart(t, { ...scene, daemon }, env);
      await scene.sendUserInfo({ serial: scene.serial });
    };
    for (let run = 1; run <= 3; run++) {
      await killMidTransfer();
      if (run < 3) await scene.login();
    }
    await daemon.waitOutput(`upload ${hostage.name}: 3 attempts never ended; it waits behind every other clip\n`, scaled(10000), out);
    // A clip queued after it goes first.
    await scene.sendEventNode(other);
    await scene.peer.send(EV.UPLOAD_ALL);
    await scene.login();
    await daemon.waitOutput(storedLine(other.name), scaled(30000), out);
    // The give-up may come as soon as the last login does: its frame is looked
    // for from before the kills on (no other clip ends meanwhile).
    const frames = scene.peer.mark();
    for (let run = 4; run <= 8; run++) {
      // The hostage's transfer, not the other clip's that went before it.
      await killMidTransfer(run === 4 ? daemon.mark() : undefined);
      await scene.login();
    }
    await daemon.waitOutput(`upload ${hostage.name}: given up, 8 attempts never ended\n`, scaled(10000), out);
    const ended = await scene.peer.waitFrame((f) => f.id === MSG.TRIP_NODE_UPLOAD_STATUS && f.json.message === 'GAVE_UP', scaled(5000), frames);
    assert.equal(ended.json.code, 0);
  });

  test('a kept queue resumes at any login that succeeds: here the re-login after a 401, when the first login failed', { timeout: TEST_TIMEOUT }, async (t) => {
    const { scene, env } = await keptQueueScene(t, { QX_ENV_VIDEO_UPLOD_RETRY_TIME: '600' });
    const { cloud } = scene;
    const clip = recordVideo(t, { label: 'relogin' });
    await scene.signIn();
    cloud.script('tripNode', { code: 503, body: 'outage' });
    await scene.sendEventNode(clip);
    const since = await scene.uploadAll();
    await scene.daemon.waitOutput(`upload ${clip.name}: attempt 1 failed (node event, status 503); next in 600 s\n`, scaled(15000), { ...out, since: since.log });

    const daemon = await cutPowerAndRestart(t, scene, env);
    await daemon.waitOutput('upload queue: 1 clips kept from before; resumed after the first login\n', scaled(10000), out);
    await scene.sendUserInfo({ serial: scene.serial });
    cloud.script('login', { code: 500, body: 'down' });
    assert.notEqual((await scene.login()).json.code, 1, 'the first login failed');
    await sleep(500);
    assert.doesNotMatch(daemon.stdout, storedLine(clip.name), 'no attempt without a login');
    // Trip init's 401 asks for a login of its own, which succeeds.
    cloud.script('tripInit', { code: 401, body: { code: 'UNAUTHORIZED' } });
    await scene.tripInit();
    await daemon.waitOutput(storedLine(clip.name), scaled(15000), out);
    assert.equal(cloud.requestsTo('login').length, 3, 'the first run\'s, the failed one and the re-login');
  });
});
