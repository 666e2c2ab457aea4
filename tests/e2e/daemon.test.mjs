// The daemon on its own: start-up, the five terminating signals, life without
// an RTOS peer, and the event link's acknowledgements, also after bad input.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { startDaemon } from './lib/daemon.mjs';
import { ACK_TEXT, EV, MSG, nodeData, nodeIds } from './lib/events.mjs';
import { encodeRecord, startRtosPeer } from './lib/rtos_peer.mjs';
import { makeTempDir } from './lib/tempdir.mjs';
import { scaled, sleep } from './lib/timeouts.mjs';

const TEST_TIMEOUT = scaled(60000);

async function connectedDaemon(t, env) {
  const dir = makeTempDir(t);
  const peer = await startRtosPeer(t, { dir });
  const daemon = startDaemon(t, { socketPath: peer.socketPath, env, cwd: dir });
  await peer.waitConnected();
  return { dir, peer, daemon };
}

// Sends an event that the message worker acknowledges and waits for the ack.
async function acknowledged(peer, eventId, payload) {
  const since = peer.mark();
  await peer.send(eventId, payload);
  const frame = await peer.waitFrame(MSG.VIDEO_UPLOAD_DONE, scaled(10000), since);
  assert.equal(frame.text, ACK_TEXT);
  return frame;
}

test('start-up prints the three thread lines in order', { timeout: TEST_TIMEOUT }, async (t) => {
  const { daemon } = await connectedDaemon(t);
  await daemon.waitOutput('Thread 3, gets message\n', scaled(10000), { stream: 'stderr' });
  assert.match(daemon.stderr, /^Thread 1, gets node id\nThread 2, gets event id\nThread 3, gets message\n/);
});

for (const [name, number] of [['SIGTERM', 15], ['SIGHUP', 1], ['SIGUSR1', 10], ['SIGQUIT', 3], ['SIGINT', 2]]) {
  test(`${name} ends the daemon with its line and status 0`, { timeout: TEST_TIMEOUT }, async (t) => {
    const { daemon, peer } = await connectedDaemon(t);
    await acknowledged(peer, EV.TRIP_NODE_ID_INFO, nodeIds());
    daemon.signal(name);
    const { code, signal } = await daemon.exited;
    assert.equal(signal, null);
    assert.equal(code, 0);
    assert.ok(daemon.stdout.endsWith(`mediarelay.cpp: Got signal ${number}, program exits!\n`), daemon.stdout);
    // The exit handler released the link: the peer sees it closed.
    await sleep(100);
    assert.ok(peer.disconnected);
  });
}

test('without an RTOS peer the event thread gives up and the daemon stays up', { timeout: TEST_TIMEOUT }, async (t) => {
  const dir = makeTempDir(t);
  const daemon = startDaemon(t, { socketPath: `${dir}/nobody-listens.sock`, cwd: dir });
  await daemon.waitOutput('@@ Fail to do AmbaEventNotify_Init()\n', scaled(10000), { stream: 'stdout' });
  await sleep(scaled(2500));
  assert.equal(daemon.exitInfo, null, 'the daemon is still running');
  daemon.signal('SIGTERM');
  assert.equal((await daemon.exited).code, 0);
  assert.match(daemon.stdout, /mediarelay\.cpp: Got signal 15, program exits!\n$/);
});

test('events are logged and the acknowledged ones answered with the ack frame', { timeout: TEST_TIMEOUT }, async (t) => {
  const { daemon, peer } = await connectedDaemon(t);
  await peer.send(EV.CARD_INSERTED, 'SD0');
  await daemon.waitOutput('Got RTOS Card Inserted\nSD0 is inserted\n\n', scaled(5000), { stream: 'stdout' });

  for (const [eventId, payload] of [
    [EV.USER_INFO, { url: { auth_base: 'https://a', api: 'https://b' }, user: { id: 'x' } }],
    [7, 'sensor'],
    [9, 'time'],
    [EV.TRIP_NODE_ID_INFO, nodeIds()],
    [EV.TRIP_NODE_DATA, nodeData()],
  ]) {
    await acknowledged(peer, eventId, payload);
  }

  // Event 12, 21 and an empty event 6 are answered by no frame; unknown ids are dumped.
  const since = peer.mark();
  await peer.send(EV.EVENT_NODE_DATA, nodeData());
  await peer.send(EV.UPLOAD_PROGRESS, '');
  await peer.send(EV.USER_INFO, '');
  await peer.send(23, 'abc');
  await daemon.waitOutput('cbEvent: unknown event 0x00000017\n\ndata length: 3\n61 62 63 \n\n', scaled(5000));
  await daemon.waitOutput('Got EVENTNOTIFIER_RTOSEVENT_USRE_INFO\nInvalid event param, length is 0\n\n', scaled(5000));
  await sleep(scaled(2500));
  assert.deepEqual(peer.frames.slice(since), []);
});

test('bad payloads are survived and the next event is still answered', { timeout: TEST_TIMEOUT }, async (t) => {
  const { daemon, peer } = await connectedDaemon(t);
  const bad = [
    [EV.USER_INFO, 'not json'],
    [EV.USER_INFO, '{"url":null,"user":[1,2]}'],
    [EV.CONNECTION_STATUS, '{"status":{"deep":[{}]}}'],
    [EV.TRIP_NODE_ID_INFO, '{"node":"flat"}'],
    [EV.TRIP_NODE_DATA, `{"trip":{"id":"${'t'.repeat(5000)}"},"video":{"name":null}}`],
    [EV.EVENT_NODE_DATA, Buffer.from([0xff, 0x00, 0x7b, 0x22, 0x80])],
    [EV.PARKING_MODE, '['.repeat(10000)],
    [0xdeadbeef, Buffer.alloc(40, 0xab)],
  ];
  for (const [eventId, payload] of bad) await peer.send(eventId, payload);
  // A record over 1 MiB is read and dropped by the link, not delivered.
  await peer.sendRaw(encodeRecord(EV.USER_INFO, Buffer.alloc(1024 * 1024 + 1, 0x61)));
  await acknowledged(peer, 7, 'still alive');
  assert.equal(daemon.exitInfo, null);
  await acknowledged(peer, EV.TRIP_NODE_ID_INFO, nodeIds());
  assert.match(daemon.stdout, /cbEvent: unknown event 0xdeadbeef\n/);
});

test('the daemon stays up when the RTOS peer goes away', { timeout: TEST_TIMEOUT }, async (t) => {
  const { daemon, peer } = await connectedDaemon(t);
  await acknowledged(peer, 7, 'hello');
  await peer.close();
  await sleep(scaled(2500));
  assert.equal(daemon.exitInfo, null);
  daemon.signal('SIGINT');
  assert.equal((await daemon.exited).code, 0);
  assert.match(daemon.stdout, /Got signal 2, program exits!\n$/);
});
