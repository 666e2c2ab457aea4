// The daemon at the edges of what it is given: sizes beyond 32 bits, a retry
// pause of centuries, an RTOS side that stops reading, a thread that cannot
// start, and an allocation that fails.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { startDaemon } from './lib/daemon.mjs';
import { startUploadSink } from './lib/fault_servers.mjs';
import { ACK_TEXT, EV, MSG, nodeIds } from './lib/events.mjs';
import { startRtosPeer } from './lib/rtos_peer.mjs';
import { makeTempDir } from './lib/tempdir.mjs';
import { isAsanBuild, isTsanBuild, scaled, sleep } from './lib/timeouts.mjs';
import { SD_CARD, startUploadScene, uniqueName } from './lib/upload_scene.mjs';

const TEST_TIMEOUT = scaled(120000);
const FAULT_LIB = process.env.MEDIARELAY_FAULT_LIB;
const noFaultLib = FAULT_LIB ? false : 'MEDIARELAY_FAULT_LIB is not set (ctest sets it)';

async function connectedDaemon(t, env, peerOptions = {}) {
  const dir = makeTempDir(t);
  const peer = await startRtosPeer(t, { dir, ...peerOptions });
  const daemon = startDaemon(t, { socketPath: peer.socketPath, env, cwd: dir });
  await peer.waitConnected();
  return { peer, daemon };
}

// The fault library goes in front of everything; AddressSanitizer wants to
// be first and is told that this is wanted.
function withFaults(env) {
  const asan = [process.env.ASAN_OPTIONS, 'verify_asan_link_order=0'].filter(Boolean).join(':');
  return { LD_PRELOAD: FAULT_LIB, ASAN_OPTIONS: asan, ...env };
}

test('a video over 2 GiB is reported with its real size', { timeout: TEST_TIMEOUT }, async (t) => {
  const redirect = { to: null };
  const scene = await startUploadScene(t, { editPost: (post) => (redirect.to ? { ...post, url: redirect.to.url } : post) });
  // A store that cuts the form after its first bytes: the run ends with the
  // status update without sending the whole file.
  redirect.to = await startUploadSink(t, scene.ca, { resetAfter: 64 * 1024 });
  await scene.signIn();
  const name = uniqueName('huge');
  const file = path.join(SD_CARD, name);
  fs.mkdirSync(SD_CARD, { recursive: true });
  fs.closeSync(fs.openSync(file, 'w'));
  fs.truncateSync(file, 3 * 1024 ** 3);  // sparse: no disk space taken
  t.after(() => fs.rmSync(file, { force: true }));
  await scene.sendEventNode({ name, size: 3 * 1024 ** 3 });
  const since = await scene.uploadAll();
  await scene.peer.waitFrame(MSG.TRIP_NODE_UPLOAD_STATUS, scaled(60000), since.frames);
  const [update] = scene.cloud.requests.slice(since.requests).filter((r) => r.endpoint === 'statusUpdate');
  assert.match(update.body, /"media_size": 3221225472,/);
  assert.equal(update.json.videoUploadStatus, 'FAIL');
});

test('a retry pause over one day is held to one day, with a line', { timeout: TEST_TIMEOUT }, async (t) => {
  const scene = await startUploadScene(t, { env: { QX_ENV_VIDEO_UPLOD_RETRY_TIME: '100000000000000000000' } });
  // Said once, at the start.
  await scene.daemon.waitOutput('Retry pause 100000000000000000000 is longer than one day; waiting 86400 seconds\n', scaled(10000), { stream: 'stdout' });
  await scene.signIn();
  scene.cloud.script('tripNode', { code: 500, body: 'busy' });
  const name = uniqueName('pause');
  await scene.sendEventNode({ name, size: 1024 });
  const since = await scene.uploadAll();
  await scene.peer.waitFrame(MSG.CREATE_TRIP_NODE_EVENT, scaled(15000), since.frames);
  await scene.daemon.waitOutput(
    `upload ${name}: attempt 1 failed (node event, status 500); next in 86400 s\n`,
    scaled(10000), { stream: 'stdout', since: since.log });
  await sleep(scaled(2000));
  assert.equal(scene.cloud.requestsTo('tripNode').length, 1, 'the second attempt waits out its day');
});

test('a frame to an RTOS side that stopped reading is dropped after a few seconds', { timeout: scaled(180000) }, async (t) => {
  // A paused peer that takes next to nothing off the socket: the daemon's
  // side of the link fills after a couple of dozen frames.
  const { peer, daemon } = await connectedDaemon(t, {}, { highWaterMark: 64 });
  const socket = await peer.waitConnected();
  socket.pause();
  const dropped = /eventnotifier: the RTOS side has read nothing for 5 s; frame 0x1000000a of 64 bytes dropped\n/g;
  const drops = () => (daemon.stderr.match(dropped) || []).length;
  // One acknowledgement a second until the link is full and the frames are
  // dropped; the worker goes on to the next command each time.
  let sent = 0;
  const started = Date.now();
  while (drops() < 2) {
    assert.ok(Date.now() - started < scaled(120000), `no second drop after ${sent} commands\n${daemon.stderr}`);
    await peer.send(EV.TRIP_NODE_ID_INFO, nodeIds());
    sent += 1;
    await sleep(1000);
  }
  // Reading again, the peer gets the frames that fit, each whole, and the
  // next acknowledgement too: a dropped frame left nothing half-written.
  socket.resume();
  const since = peer.mark();
  await peer.waitFrame(MSG.VIDEO_UPLOAD_DONE, scaled(10000), since);
  const more = peer.mark();
  await peer.send(EV.TRIP_NODE_ID_INFO, nodeIds());
  await peer.waitFrame(MSG.VIDEO_UPLOAD_DONE, scaled(10000), more);
  assert.ok(peer.frames.every((f) => f.event === 0x10000007 && f.text === ACK_TEXT), 'every frame whole');
  assert.ok(peer.frames.length >= 2 && peer.frames.length <= sent + 1);
});

// The signals are main's own: a worker that could not start takes nothing from them.
for (const [name, number] of [['SIGTERM', 15], ['SIGHUP', 1], ['SIGUSR1', 10], ['SIGQUIT', 3], ['SIGINT', 2]]) {
  test(`without the first thread ${name} still prints its line and exits 0`, { timeout: TEST_TIMEOUT, skip: noFaultLib }, async (t) => {
    const { daemon } = await connectedDaemon(t, withFaults({ MEDIARELAY_FAIL_FIRST_THREAD: '1' }));
    await daemon.waitOutput("Couldn't run thread number 1, errno 11\nThread 2, gets event id\nThread 3, gets message\n", scaled(10000), { stream: 'stderr' });
    daemon.signal(name);
    const { code, signal } = await daemon.exited;
    assert.equal(signal, null);
    assert.equal(code, 0);
    assert.ok(daemon.stdout.endsWith(`mediarelay.cpp: Got signal ${number}, program exits!\n`), daemon.stdout);
  });
}

const sanitizerOwnsMalloc = isAsanBuild || isTsanBuild ? 'the sanitizer runtime owns malloc' : false;
test('an allocation that fails ends the daemon with its line and status 1', { timeout: TEST_TIMEOUT, skip: noFaultLib || sanitizerOwnsMalloc }, async (t) => {
  // The largest block a running daemon asks for is well under 256 KiB; the
  // record of a 1 MiB event is the first beyond it.
  const { daemon, peer } = await connectedDaemon(t, withFaults({ MEDIARELAY_FAIL_MALLOC_ABOVE: String(256 * 1024) }));
  const since = peer.mark();
  await peer.send(EV.TRIP_NODE_ID_INFO, nodeIds());
  await peer.waitFrame(MSG.VIDEO_UPLOAD_DONE, scaled(10000), since);
  // The daemon may be gone before the whole record is written.
  await peer.send(0x77, Buffer.alloc(1024 * 1024, 0x41)).catch(() => {});
  const { code, signal } = await daemon.exited;
  assert.equal(signal, null, daemon.stderr);
  assert.equal(code, 1);
  assert.match(daemon.stderr, /malloc\(\) failed\n$/);
});
