// The daemon under a service manager: READY=1 once its threads run, WATCHDOG=1
// at half the asked interval while every thread is alive, the last cloud
// outcome in STATUS=, pings while it waits for an RTOS that is not there yet,
// the event link's state in STATUS= as it changes, and an exit for a restart
// once the link has ended.
import assert from 'node:assert/strict';
import path from 'node:path';
import { describe, test } from 'node:test';

import { startDaemon } from './lib/daemon.mjs';
import { ACK_TEXT, EV, MSG, nodeIds, parkingReport, statusText } from './lib/events.mjs';
import { startNotifyListener } from './lib/notify_listener.mjs';
import { startRtosPeer } from './lib/rtos_peer.mjs';
import { startScene } from './lib/scene.mjs';
import { makeTempDir } from './lib/tempdir.mjs';
import { scaled, sleep } from './lib/timeouts.mjs';

const TEST_TIMEOUT = scaled(60000);
// 600 ms asked: a ping every 300 ms.
const WATCHDOG_USEC = '600000';

// The daemon's exit when the link ends under a manager: EX_UNAVAILABLE.
const LINK_ENDED_STATUS = 69;
const LINK_ENDED_LINE = 'The RTOS event link has ended; exiting for the service manager to start again\n';

const pings = (texts) => texts.filter((text) => text === 'WATCHDOG=1').length;

describe('the notify protocol', { concurrency: true }, () => {
  test('ready, pings, outcomes in the status, and an exit for a restart when the RTOS link ends', { timeout: TEST_TIMEOUT }, async (t) => {
    const socketPath = path.join(makeTempDir(t, 'mr-notify-'), 'notify.sock');
    const manager = await startNotifyListener(t, socketPath);
    const scene = await startScene(t, { env: { NOTIFY_SOCKET: socketPath, WATCHDOG_USEC } });
    const { daemon, peer } = scene;

    await manager.waitFor('READY=1\nSTATUS=running');
    assert.equal(manager.texts()[0], 'READY=1\nSTATUS=running', 'readiness is the first thing said');
    // The thread lines come before the readiness, but through another pipe,
    // which the test may read later than the datagram.
    await daemon.waitOutput('Thread 3, gets message\n', scaled(10000), { stream: 'stderr' });
    await manager.waitFor((text) => text === 'WATCHDOG=1');
    const since = manager.mark();
    await sleep(scaled(1500));
    assert.ok(pings(manager.texts(since)) >= 3, `pings every 300 ms: ${manager.texts(since)}`);

    // The acknowledgement of event 6 is no cloud outcome; the login is.
    await scene.sendUserInfo();
    assert.equal((await scene.login()).text, statusText(1, 200, 'AWS_USER_LOGIN'));
    await manager.waitFor(`STATUS=message worker: ${statusText(1, 200, 'AWS_USER_LOGIN')}`);
    const frames = peer.mark();
    await peer.send(EV.PARKING_MODE, parkingReport({ id: 'CAM-7' }));
    const parked = await peer.waitFrame(MSG.PARKING_MODE, scaled(15000), frames);
    // The upload worker's status also says how many clips wait.
    await manager.waitFor(`STATUS=upload worker: ${parked.text}; clips queued: 0`);
    assert.ok(!manager.texts().some((text) => text.includes('RTOS_MSG_VIDEO_UPLOAD_DONE')), manager.texts().join('\n'));

    // The RTOS goes away: the daemon says so and exits at once, for the
    // manager to start it again; no watchdog kill, no core dump.
    await peer.close();
    await manager.waitFor('STATUS=the RTOS event link has ended');
    const { code, signal } = await daemon.exited;
    assert.equal(signal, null, daemon.stderr);
    assert.equal(code, LINK_ENDED_STATUS);
    assert.ok(daemon.stdout.endsWith(LINK_ENDED_LINE), daemon.stdout);
    assert.ok(!manager.texts().some((text) => text.includes('not alive')), manager.texts().join('\n'));
  });

  test('the status follows the event link at once, between the pings', { timeout: TEST_TIMEOUT }, async (t) => {
    // One ping a minute: no status below may wait for one.
    const dir = makeTempDir(t, 'mr-notify-');
    const manager = await startNotifyListener(t, path.join(dir, 'notify.sock'));
    const socketPath = path.join(dir, 'rtos.sock');
    const env = { NOTIFY_SOCKET: path.join(dir, 'notify.sock'), WATCHDOG_USEC: '120000000' };
    const daemon = startDaemon(t, { socketPath, cwd: dir, env });
    await manager.waitFor('READY=1\nSTATUS=running');
    await manager.waitFor('STATUS=waiting for the RTOS event link', scaled(3000));
    assert.deepEqual(manager.texts().slice(0, 2), ['READY=1\nSTATUS=running', 'STATUS=waiting for the RTOS event link']);
    const waiting = manager.mark();
    const peer = await startRtosPeer(t, { socketPath });
    await peer.waitConnected();
    await manager.waitFor('STATUS=the RTOS event link is up', scaled(3000), waiting);
    const up = manager.mark();
    await peer.close();
    await manager.waitFor('STATUS=the RTOS event link has ended', scaled(3000), up);
    assert.equal((await daemon.exited).code, LINK_ENDED_STATUS);
    assert.equal(pings(manager.texts()), 0, manager.texts().join('\n'));
  });

  test('at boot without an RTOS it waits, pinging, and takes the link when it comes', { timeout: TEST_TIMEOUT }, async (t) => {
    const dir = makeTempDir(t, 'mr-notify-');
    const manager = await startNotifyListener(t, path.join(dir, 'notify.sock'));
    const socketPath = path.join(dir, 'rtos.sock');
    const daemon = startDaemon(t, { socketPath, cwd: dir, env: { NOTIFY_SOCKET: path.join(dir, 'notify.sock'), WATCHDOG_USEC } });
    await daemon.waitOutput('@@ Fail to do AmbaEventNotify_Init()\nWaiting for the RTOS event link; trying again every second\n', scaled(10000), { stream: 'stdout' });
    await manager.waitFor('STATUS=waiting for the RTOS event link');
    assert.equal(manager.texts()[0], 'READY=1\nSTATUS=running', 'readiness is the first thing said');
    const waiting = manager.mark();
    await sleep(scaled(1500));
    assert.ok(pings(manager.texts(waiting)) >= 3, `pings while waiting: ${manager.texts(waiting)}`);
    // An attempt a second, but the reason said once.
    assert.equal(daemon.stderr.split('eventnotifier: cannot connect to').length - 1, 1, daemon.stderr);

    const peer = await startRtosPeer(t, { socketPath });
    await peer.waitConnected();
    await daemon.waitOutput('The RTOS event link is up\n', scaled(10000), { stream: 'stdout' });
    await manager.waitFor('STATUS=the RTOS event link is up', scaled(10000), waiting);
    await peer.send(EV.TRIP_NODE_ID_INFO, nodeIds());
    assert.equal((await peer.waitFrame(MSG.VIDEO_UPLOAD_DONE, scaled(10000))).text, ACK_TEXT);
    const up = manager.mark();
    await sleep(scaled(1500));
    assert.ok(pings(manager.texts(up)) >= 3, `pings once the link is up: ${manager.texts(up)}`);
    assert.ok(!manager.texts().some((text) => text.includes('not alive')), manager.texts().join('\n'));
  });

  const rows = [
    { name: 'an abstract socket name gets the same readiness and pings', abstract: true, env: { WATCHDOG_USEC }, pings: true },
    { name: 'a watchdog meant for another process gets no pings', env: { WATCHDOG_USEC, WATCHDOG_PID: '1' }, pings: false },
    { name: 'without WATCHDOG_USEC there is readiness but no ping', env: {}, pings: false },
  ];
  for (const row of rows) {
    test(row.name, { timeout: TEST_TIMEOUT }, async (t) => {
      const dir = makeTempDir(t, 'mr-notify-');
      const name = row.abstract ? `@mediarelay-test-${process.pid}-${path.basename(dir)}` : path.join(dir, 'notify.sock');
      const manager = await startNotifyListener(t, name);
      await startScene(t, { cloud: false, env: { NOTIFY_SOCKET: name, ...row.env } });
      await manager.waitFor('READY=1\nSTATUS=running');
      await sleep(scaled(1500));
      const count = pings(manager.texts());
      if (row.pings) assert.ok(count >= 3, manager.texts().join('\n'));
      else assert.equal(count, 0, manager.texts().join('\n'));
    });
  }

  test('without a watchdog the daemon still exits for a restart when there is no RTOS', { timeout: TEST_TIMEOUT }, async (t) => {
    // Without a watchdog the event thread does not wait for the link at boot.
    const dir = makeTempDir(t, 'mr-notify-');
    const manager = await startNotifyListener(t, path.join(dir, 'notify.sock'));
    const daemon = startDaemon(t, { socketPath: path.join(dir, 'rtos.sock'), cwd: dir, env: { NOTIFY_SOCKET: path.join(dir, 'notify.sock') } });
    const { code, signal } = await daemon.exited;
    assert.equal(signal, null, daemon.stderr);
    assert.equal(code, LINK_ENDED_STATUS);
    assert.ok(daemon.stdout.endsWith(`@@ Fail to do AmbaEventNotify_Init()\n${LINK_ENDED_LINE}`), daemon.stdout);
    await manager.waitFor('STATUS=the RTOS event link has ended');
    assert.equal(manager.texts()[0], 'READY=1\nSTATUS=running');
  });
});
