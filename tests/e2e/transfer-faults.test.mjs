// Transfers that fail, or that a server bends, on loopback: each failure
// says why in one line, and no bent answer passes for a good one. A card
// that fails a read, a request that creates something dropped after the
// server read it on a kept connection, an answer pushed onto an idle
// connection, and a store that answers before it has the whole form.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { statusText } from './lib/events.mjs';
import { startUploadSink } from './lib/fault_servers.mjs';
import { transferError } from './lib/log_lines.mjs';
import { startScene } from './lib/scene.mjs';
import { scaled, sleep } from './lib/timeouts.mjs';
import { expectFailedMediaStep, expectGoodUpload, failedReport } from './lib/upload_checks.mjs';
import { recordVideo, redirectableScene, SD_CARD } from './lib/upload_scene.mjs';

const TEST_TIMEOUT = scaled(120000);
const FAULT_LIB = process.env.MEDIARELAY_FAULT_LIB;
const CURLE_ABORTED_BY_CALLBACK = 42;
const LOGGED_IN = statusText(1, 200, 'AWS_USER_LOGIN');

const has = (lines, pattern) => lines.some((line) => (pattern instanceof RegExp ? pattern.test(line) : line === pattern));

describe('transfer faults', { concurrency: true }, () => {
  test('a card that fails a read: the line names the file and the error', { timeout: TEST_TIMEOUT, skip: FAULT_LIB ? false : 'MEDIARELAY_FAULT_LIB is not set (ctest sets it)' }, async (t) => {
    const asan = [process.env.ASAN_OPTIONS, 'verify_asan_link_order=0'].filter(Boolean).join(':');
    const { scene } = await redirectableScene(t, {
      env: { LD_PRELOAD: FAULT_LIB, ASAN_OPTIONS: asan, MEDIARELAY_FAIL_READ_OF: '-card-eio-' },
    });
    await scene.signIn();
    const video = recordVideo(t, { label: 'card-eio' });
    await scene.sendEventNode(video);
    const since = await scene.uploadAll();
    const lines = await expectFailedMediaStep(scene, since, video, failedReport(0));
    for (const line of [`read error on ${SD_CARD}/${video.name}: Input/output error`, transferError(CURLE_ABORTED_BY_CALLBACK), `server error:${CURLE_ABORTED_BY_CALLBACK}`]) {
      assert.ok(has(lines, line), `${line}\n${lines.join('\n')}`);
    }
  });

  // The server reads the request on the connection the login left, then
  // drops it without a word. libcurl would send such a request again on a
  // fresh connection by itself; one that creates something must not go
  // twice. A login may: it creates nothing.
  test('a request dropped after the server read it on a kept connection: a creating one is not sent again', { timeout: TEST_TIMEOUT }, async (t) => {
    const scene = await startScene(t);
    const { cloud } = scene;
    await scene.sendUserInfo();
    assert.equal((await scene.login()).text, LOGGED_IN);

    cloud.script('tripInit', { hangUp: true });
    const since = scene.daemon.mark();
    const frame = await scene.tripInit();
    assert.equal(frame.json.code, 0, frame.text);
    const tried = cloud.requestsTo('tripInit');
    assert.deepEqual(tried.map((r) => r.keptAlive), [true], 'one copy, on the kept connection');
    assert.ok(has(await scene.logLinesSince(since), transferError(65)), 'libcurl could not send it again');
    // Past the time in which the test cloud still expects libcurl's own second try.
    await sleep(1500);
    assert.equal((await scene.tripInit()).json.code, 1, 'the next trip init goes out on a fresh connection');

    cloud.script('login', { hangUp: true });
    const logins = cloud.requestsTo('login').length;
    await scene.login();
    assert.deepEqual(cloud.requestsTo('login').slice(logins).map((r) => r.keptAlive), [true, false], 'a login is sent again');
  });

  test('an answer pushed onto an idle kept connection: the connection is closed, and the next request gets its own answer', { timeout: TEST_TIMEOUT }, async (t) => {
    const scene = await startScene(t);
    const { cloud } = scene;
    await scene.sendUserInfo();
    const pushed = JSON.stringify({ status: 'FAILURE', message: 'pushed' });
    cloud.script('login', { push: { code: 500, body: pushed, afterMs: 50 } });
    assert.equal((await scene.login()).text, LOGGED_IN);
    await sleep(scaled(500));

    const since = scene.daemon.mark();
    const connections = cloud.connections.length;
    assert.equal((await scene.login()).text, LOGGED_IN, 'the answer to this login, not the pushed one');
    const lines = await scene.logLinesSince(since);
    assert.ok(has(lines, /^closed a kept connection that held \d+ bytes nobody asked for$/), lines.join('\n'));
    assert.equal(cloud.connections.length, connections + 1, 'a fresh connection');
  });

  // The store reads 100 KB of the form, answers 204 and closes: the socket
  // had taken the whole form, but the store never acknowledged it.
  test('a store that answers 204 after reading part of the form: a failed media step', { timeout: TEST_TIMEOUT }, async (t) => {
    const { scene, redirect } = await redirectableScene(t);
    await scene.signIn();
    const sink = await startUploadSink(t, scene.ca, { answerAfter: 100 * 1024, answer: { code: 204 } });
    redirect.to = sink;
    const video = recordVideo(t, { label: 'early-204', size: 1536 * 1024 + 7 });
    await scene.sendEventNode(video);
    const since = await scene.uploadAll();
    const lines = await expectFailedMediaStep(scene, since, video, failedReport(204));
    assert.ok(has(lines, /^answer before the store acknowledged the whole form: \d+ bytes unacknowledged$/), lines.join('\n'));
    redirect.to = null;
    await expectGoodUpload(scene, recordVideo(t, { label: 'after-early-204' }));
  });
});
