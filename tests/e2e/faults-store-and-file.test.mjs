// The file upload when the store or the video file misbehaves: a store that
// resets the connection mid-upload or before its answer, answers 500, stops
// reading with the phone link up, never answers, answers before the body or
// with too much; a video file that cannot be read, shrinks or is rewritten
// while it is sent; a termination signal while the store receives.
// Every failure is reported in frame 0x10000006 and told to the service as
// "FAIL"; the clip stays queued for its retry, and the same daemon meanwhile
// uploads the next video whole.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';

import { MSG } from './lib/events.mjs';
import { fakeClock } from './lib/faketime.mjs';
import { startUploadSink } from './lib/fault_servers.mjs';
import { waitForKeepAlive } from './lib/keepalive.mjs';
import { defer } from './lib/scope.mjs';
import { scaled, sleep } from './lib/timeouts.mjs';
import { expectFailedMediaStep, expectGoodUpload, failedReport } from './lib/upload_checks.mjs';
import { heldUpload, recordVideo, redirectableScene, SD_CARD, uniqueName } from './lib/upload_scene.mjs';

const TEST_TIMEOUT = scaled(180000);
const CURLE_WRITE_ERROR = 23;
const CURLE_READ_ERROR = 26;
const CURLE_ABORTED_BY_CALLBACK = 42;
const CURLE_SEND_ERROR = 55;
const CURLE_RECV_ERROR = 56;
// The stall rule: a percentage that has not moved for more than this, with
// the phone link up, ends the transfer. Wall time in every build.
const STALL_LIMIT_MS = 120000;

// Far more than the socket buffers between daemon and sink hold, so that a
// sink that stops reading stalls the upload well before its end.
const LARGE = 64 * 1024 * 1024;

const storeFaults = [
  {
    name: 'the store resets the connection mid-upload',
    sink: { resetAfter: 256 * 1024 },
    serverErrors: [CURLE_SEND_ERROR, CURLE_RECV_ERROR],
  },
  {
    name: 'the store takes the whole form and resets instead of answering',
    sink: { resetWhenWhole: true },
    size: 2 * 1024 * 1024 + 5,
    serverErrors: [CURLE_SEND_ERROR, CURLE_RECV_ERROR],
  },
];

// Ways of naming a video that cannot be read. The daemon runs as `nobody`,
// so that a mode-000 file is unreadable to it as on the camera.
const unreadableFiles = [
  {
    name: 'a file of mode 000',
    make: (st) => {
      const video = recordVideo(st, { label: 'mode000' });
      fs.chmodSync(video.file, 0o000);
      return video;
    },
  },
  {
    name: 'a directory',
    make: (st) => {
      const name = uniqueName('dir');
      fs.mkdirSync(path.join(SD_CARD, name));
      defer(st, () => fs.rmSync(path.join(SD_CARD, name), { recursive: true, force: true }));
      return { name, size: 4096 };
    },
  },
  {
    // Opening a pipe for reading would wait for a writer: the worker must not.
    name: 'a named pipe without a writer',
    make: (st) => {
      const name = uniqueName('fifo');
      execFileSync('mkfifo', [path.join(SD_CARD, name)]);
      defer(st, () => fs.rmSync(path.join(SD_CARD, name), { force: true }));
      return { name, size: 4096 };
    },
  },
];

// Each test has its own daemon and scene; they run side by side, so the slow
// stall test does not hold up the rest.
describe('faults of the store and the video file', { concurrency: true }, () => {
  test('a store that resets the connection: a failed media step, then a good upload', { timeout: TEST_TIMEOUT }, async (t) => {
    const { scene, redirect } = await redirectableScene(t);
    await scene.signIn();
    for (const row of storeFaults) {
      await t.test(row.name, async (st) => {
        const sink = await startUploadSink(st, scene.ca, row.sink);
        redirect.to = sink;
        const video = recordVideo(st, { label: 'reset', size: row.size || LARGE });
        await scene.sendEventNode(video);
        const since = await scene.uploadAll();
        const lines = await expectFailedMediaStep(scene, since, video, failedReport(0));
        const errors = lines.filter((l) => l.startsWith('server error:'));
        assert.equal(errors.length, 1, lines.join('\n'));
        assert.ok(row.serverErrors.includes(Number(errors[0].slice('server error:'.length))), errors[0]);
        await sink.reset;
        assert.equal(sink.answeredCode, null);

        redirect.to = null;
        await expectGoodUpload(scene, recordVideo(st, { label: 'after-reset' }));
      });
    }
  });

  test('a store that answers 500: frame 0x10000006 with 500, "FAIL", then a good upload', { timeout: TEST_TIMEOUT }, async (t) => {
    const { scene } = await redirectableScene(t);
    await scene.signIn();
    const video = recordVideo(t, { label: 'store-500' });
    scene.cloud.script('storage', { code: 500, body: '<Error><Code>InternalError</Code></Error>' });
    await scene.sendEventNode(video);
    const since = await scene.uploadAll();
    const lines = await expectFailedMediaStep(scene, since, video, failedReport(500));
    assert.ok(lines.includes('Failed: 500'), lines.join('\n'));
    assert.ok(lines.includes('len:41, <Error><Code>InternalError</Code></Error>'), lines.join('\n'));
    await expectGoodUpload(scene, recordVideo(t, { label: 'after-500' }));
  });

  // The stall rule is the daemon's own clock, run twenty times as fast; the
  // socket's limit on unacknowledged data is the kernel's, in real time, and
  // longer than the rule (tests/upload/socket_limits_test.cpp reads it back),
  // so the rule ends the upload after more than its 120 s, as an aborted
  // transfer, though the kernel sees the store's window stay shut.
  test('a store that stops reading with the phone link up is ended by the stall rule after 120 s, its connection not kept', { timeout: TEST_TIMEOUT }, async (t) => {
    const speed = 20;
    const clock = fakeClock(t, `+0 x${speed}`, { realMonotonic: false });
    const { scene, redirect, sink, video, since } = await heldUpload(t, { label: 'stall-up', size: LARGE, sink: { stopReadingAfter: 1 }, scene: { env: clock.env } });
    const stoppedAt = Date.now();
    const { daemon, peer } = scene;
    await daemon.waitOutput(/uploaded\.\.\./, scaled(10000), { stream: 'stderr', since: since.log });

    // Nothing tells the daemon the link went down: the progress rule alone ends it.
    const lines = await expectFailedMediaStep(scene, since, video, failedReport(0), { timeoutMs: scaled(60000) });
    const daemonSeconds = ((Date.now() - stoppedAt) * speed) / 1000;
    assert.ok(daemonSeconds > STALL_LIMIT_MS / 1000, `ended after ${daemonSeconds} s of the daemon's time`);
    assert.ok(lines.includes('upload stalled: nothing moved for 120 s'), lines.join('\n'));
    assert.deepEqual(lines.filter((l) => l.startsWith('server error:')), [`server error:${CURLE_ABORTED_BY_CALLBACK}`]);
    assert.ok(!lines.includes('Not Device Connected'), 'the link stayed up');
    assert.equal(sink.answeredCode, null);
    assert.equal(peer.frames.slice(since.frames).filter((f) => f.id === MSG.UPLOAD_PROGRESS).length, 0);

    redirect.to = null;
    await expectGoodUpload(scene, recordVideo(t, { label: 'after-stall' }));
  });

  // The one real-time case of the answer wait: the whole form is in, and the
  // store neither answers nor closes. The keepalive on the connection is
  // what would notice a link that vanished.
  test('a store that takes the whole form and never answers is given up after 120 s, with keepalive on the connection', { timeout: STALL_LIMIT_MS + scaled(120000) }, async (t) => {
    const { scene, redirect } = await redirectableScene(t);
    const sink = await startUploadSink(t, scene.ca, {});
    redirect.to = sink;
    await scene.signIn();
    const video = recordVideo(t, { label: 'no-answer', size: 2 * 1024 * 1024 + 5 });
    await scene.sendEventNode(video);
    const since = await scene.uploadAll();
    await sink.whole;
    const wholeAt = Date.now();
    assert.match((await waitForKeepAlive(new URL(sink.url).port, 5000)).join(' '), /keepalive,/);

    const lines = await expectFailedMediaStep(scene, since, video, failedReport(0), { timeoutMs: STALL_LIMIT_MS + scaled(60000) });
    const waited = Date.now() - wholeAt;
    assert.ok(waited >= STALL_LIMIT_MS - 2000 && waited < STALL_LIMIT_MS + scaled(20000), `ended after ${waited} ms`);
    assert.ok(lines.includes(`server error:${CURLE_ABORTED_BY_CALLBACK}`), lines.join('\n'));

    redirect.to = null;
    await expectGoodUpload(scene, recordVideo(t, { label: 'after-no-answer' }));
  });

  // A store that answers before it has read the form (before "100 Continue")
  // has none of the file; one byte too many in its answer ends the transfer.
  test('a store that answers 204 before the body, or with more than 1 MiB: a failed media step', { timeout: TEST_TIMEOUT }, async (t) => {
    const { scene, redirect } = await redirectableScene(t);
    await scene.signIn();

    await t.test('204 before "100 Continue"', async (st) => {
      const sink = await startUploadSink(st, scene.ca, { answerAtHead: true, answer: { code: 204 } });
      redirect.to = sink;
      const video = recordVideo(st, { label: 'early-204', size: 3 * 1024 * 1024 });
      await scene.sendEventNode(video);
      const since = await scene.uploadAll();
      const lines = await expectFailedMediaStep(scene, since, video, failedReport(204));
      assert.equal(sink.head.headers.expect, '100-continue');
      const announced = Number(sink.head.headers['content-length']);
      assert.ok(lines.includes(`answer before the whole form was sent: 0 of ${announced} bytes`), lines.join('\n'));
      assert.ok(lines.includes('Failed: 204'), lines.join('\n'));
    });
    redirect.to = null;

    await t.test('an answer of 1 MiB and one byte', async (st) => {
      const video = recordVideo(st, { label: 'big-answer' });
      scene.cloud.script('storage', { code: 200, body: 'x'.repeat(1024 * 1024 + 1) });
      await scene.sendEventNode(video);
      const since = await scene.uploadAll();
      const lines = await expectFailedMediaStep(scene, since, video, failedReport(0));
      assert.ok(lines.includes('answer refused: more than 1048576 bytes'), lines.join('\n'));
      assert.ok(lines.includes(`server error:${CURLE_WRITE_ERROR}`), lines.join('\n'));
    });

    await expectGoodUpload(scene, recordVideo(t, { label: 'after-early' }));
  });

  test('a video rewritten in place while it is sent fails the media step, never "COMPLETED"', { timeout: TEST_TIMEOUT }, async (t) => {
    const { scene, redirect, sink, video, since } = await heldUpload(t, { label: 'rewrite', sink: { answerAtFormEnd: true } });
    // Written again in place, at the same size: neither version can be what
    // the store would get. No truncation in between, so the reader never meets
    // a file that is merely short (that is the shrinking case below).
    const fd = fs.openSync(video.file, 'r+');
    fs.writeSync(fd, randomBytes(video.size), 0, video.size, 0);
    fs.closeSync(fd);
    sink.resume();

    const lines = await expectFailedMediaStep(scene, since, video, failedReport(0));
    assert.ok(lines.includes(`video changed while it was sent :${video.file}`), lines.join('\n'));
    assert.ok(lines.includes(`server error:${CURLE_ABORTED_BY_CALLBACK}`), lines.join('\n'));
    assert.equal(sink.answeredCode, null, 'the form never reached its closing delimiter');

    redirect.to = null;
    await expectGoodUpload(scene, recordVideo(t, { label: 'after-rewrite' }));
  });

  test('a video that cannot be read fails before any byte is sent, and the next one uploads', { timeout: TEST_TIMEOUT }, async (t) => {
    const { scene } = await redirectableScene(t, { asUser: 'nobody' });
    await scene.signIn();
    for (const row of unreadableFiles) {
      await t.test(row.name, async (st) => {
        const video = row.make(st);
        await scene.sendEventNode(video);
        const since = await scene.uploadAll();
        const lines = await expectFailedMediaStep(scene, since, video, failedReport(0));
        assert.ok(lines.includes(`server error:${CURLE_READ_ERROR}`), lines.join('\n'));
        assert.deepEqual(scene.cloud.requests.slice(since.requests).filter((r) => r.endpoint === 'storage'), [], 'no form without its file');
        await expectGoodUpload(scene, recordVideo(st, { label: 'readable' }));
      });
    }
  });

  test('a video that shrinks while it is sent is a failed upload, never a short object', { timeout: TEST_TIMEOUT }, async (t) => {
    // A store that parses the form: it would take whatever the form closes
    // over as the object, so the form must never close over a short file.
    const { scene, redirect, sink, video, since } = await heldUpload(t, { label: 'shrink', sink: { answerAtFormEnd: true } });
    // The daemon has read ahead into its buffers by now; the file is cut far
    // behind that, at 100 KiB.
    fs.truncateSync(video.file, 100 * 1024);
    sink.resume();

    const lines = await expectFailedMediaStep(scene, since, video, failedReport(0));
    assert.ok(lines.includes(`server error:${CURLE_ABORTED_BY_CALLBACK}`), lines.join('\n'));
    assert.equal(sink.answeredCode, null, 'the form never reached its closing delimiter');

    redirect.to = null;
    await expectGoodUpload(scene, recordVideo(t, { label: 'after-shrink' }));
  });

  test('SIGTERM while the store receives: the signal line, status 0, the link released', { timeout: TEST_TIMEOUT }, async (t) => {
    const { scene, sink, since } = await heldUpload(t, { label: 'sigterm', size: LARGE });
    const { daemon, peer, cloud } = scene;

    daemon.signal('SIGTERM');
    const { code, signal } = await daemon.exited;
    assert.equal(signal, null);
    assert.equal(code, 0);
    assert.ok(daemon.stdout.endsWith('mediarelay.cpp: Got signal 15, program exits!\n'), daemon.stdout.slice(-500));
    // The exit handler released the link: the peer sees it closed.
    await sleep(100);
    assert.ok(peer.disconnected);
    assert.deepEqual(peer.frames.slice(since.frames), [], 'no outcome is claimed for the cut upload');
    assert.deepEqual(cloud.requests.slice(since.requests).filter((r) => r.endpoint === 'statusUpdate'), []);
    assert.equal(sink.answeredCode, null);
  });
});
