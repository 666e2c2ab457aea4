// The daemon under a service manager: READY=1 once its threads run, WATCHDOG=1
// at half the asked interval while every thread is alive, the last cloud
// outcome in STATUS=, pings while it waits for an RTOS that is not there yet,
// and no more pings once the RTOS event link has ended.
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

const pings = (texts) => texts.filter((text) => text === 'WATCHDOG=1').length;

describe('the notify protocol', { concurrency: true }, () => {
  test('ready, pings, outcomes in the status, and the pings end with the RTOS link', { timeout: TEST_TIMEOUT }, async (t) => {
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

    // The RTOS goes away: the daemon stays up as before, but says so and stops pinging.
    await peer.close();
    await manager.waitFor('STATUS=the RTOS event link has ended');
    await manager.waitFor('STATUS=the RTOS event link is not alive; watchdog pings stopped');
    const after = manager.mark();
    await sleep(scaled(1500));
    assert.equal(pings(manager.texts(after)), 0, manager.texts(after).join('\n'));
    assert.equal(daemon.exitInfo, null, 'the daemon itself keeps running');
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
});
