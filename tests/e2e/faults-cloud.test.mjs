// The cloud misbehaving under one JSON request (the login), each fault
// followed by a login that works on the same daemon: a connection reset
// before or in the middle of the answer, a handshake that breaks, a 200 whose
// body is cut short, a 200 with a body of megabytes, and one past the 8 MiB
// an answer may hold. No fault may be
// reported as a success, and none may stop the worker.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { headerValue } from '../../testbed/cloud/cloud.mjs';
import { statusText } from './lib/events.mjs';
import { HANDSHAKE_FAULTS, startHandshakeFaultServer } from './lib/fault_servers.mjs';
import { waitForKeepAlive } from './lib/keepalive.mjs';
import { startScene } from './lib/scene.mjs';
import { assertLogLines, transferError } from './lib/log_lines.mjs';
import { scaled } from './lib/timeouts.mjs';

const LOGGED_IN = statusText(1, 200, 'AWS_USER_LOGIN');
const NO_ANSWER = { code: 0, status: 0, message: '' };

// A login answer that carries a token; with `padding` bytes of filler.
function loginAnswer(token, padding = 0) {
  return JSON.stringify({ status: 'SUCCESS', data: { jwtToken: token }, padding: 'p'.repeat(padding) });
}

const cutJson = '{"status":"SUCCESS","data":{"jwtTok';
const FIVE_MB = 5 * 1024 * 1024;
const bigNoise = `no json here ${'n'.repeat(FIVE_MB)}`;

// Transport faults end the exchange without an HTTP outcome: the frame has
// status 0 and the log has only libcurl's reason after the entry line.
const answerFaults = [
  { name: 'reset before any answer', answer: { reset: true }, report: NO_ANSWER, log: [transferError(56, 'Recv failure: Connection reset by peer')] },
  {
    name: 'orderly close after half the announced body',
    answer: { body: loginAnswer('cut-token'), cutAfter: 20 },
    report: NO_ANSWER,
    log: [transferError(18, 'transfer closed with \\d+ bytes remaining to read')],
  },
  {
    name: 'reset after half the announced body',
    answer: { body: loginAnswer('cut-token'), cutAfter: 20, reset: true },
    report: NO_ANSWER,
    log: [transferError(56, 'Recv failure: Connection reset by peer')],
  },
  {
    name: 'chunked answer that ends before its last chunk',
    answer: { body: loginAnswer('cut-token'), cutAfter: 20, chunked: true },
    report: NO_ANSWER,
    log: [transferError(18, 'transfer closed with outstanding read data remaining')],
  },
  {
    // A whole HTTP message whose JSON stops short: the service's verdict
    // cannot be read, so it is a refusal carrying the body.
    name: '200 with a JSON body cut short',
    answer: { body: cutJson },
    report: { code: 0, status: 200, message: cutJson },
    log: ['Succeeded', cutJson],
  },
  {
    name: '200 with 5 MB that are no JSON',
    answer: { body: bigNoise },
    report: { code: 0, status: 200, message: bigNoise.slice(0, 127) },
    log: ['Succeeded', bigNoise],
  },
  {
    // Past 8 MiB the answer is no answer of the service: it is not kept.
    name: '200 with more than 8 MiB',
    answer: { body: loginAnswer('huge-token', 8 * 1024 * 1024) },
    report: NO_ANSWER,
    log: [transferError(23, 'Failure writing output to destination'), 'answer refused: more than 8388608 bytes'],
  },
];

test('a cloud that breaks the answer: the login fails with "code" 0 and the next one works', { timeout: scaled(180000) }, async (t) => {
  const scene = await startScene(t);
  const { cloud, daemon } = scene;
  await scene.sendUserInfo();

  for (const row of answerFaults) {
    await t.test(row.name, async () => {
      cloud.script('login', row.answer);
      const since = daemon.mark();
      const frame = await scene.login();
      assert.deepEqual(frame.json, row.report, `frame text ${frame.text.slice(0, 300)}`);
      assertLogLines(await scene.logLinesSince(since), ['==> UserLogin', ...row.log]);
      assert.equal((await scene.login()).text, LOGGED_IN, 'the worker serves the next login');
    });
  }

  await t.test('200 with a 5 MB success answer: taken whole, its token used', async () => {
    cloud.script('login', { body: loginAnswer('token-after-5mb', FIVE_MB) });
    assert.equal((await scene.login()).text, LOGGED_IN);
    const since = cloud.requests.length;
    await scene.tripInit();
    const tripInit = cloud.requests.slice(since).find((r) => r.endpoint === 'tripInit');
    assert.equal(headerValue(tripInit, 'Authorization'), 'Bearer token-after-5mb');
  });
});

// A JSON request's connection has TCP keepalive on, as the upload's has: a
// link that vanished shows on the socket, not only after the time limit.
test('a login whose answer is held back runs over a connection with keepalive on', { timeout: scaled(60000) }, async (t) => {
  const scene = await startScene(t);
  await scene.sendUserInfo();
  scene.cloud.script('login', { delayMs: 3000 });
  const port = new URL(scene.cloud.url).port;
  const login = scene.login();
  const timers = await waitForKeepAlive(port, 2500);
  assert.equal(timers.length, 1, 'one connection to the cloud while the answer is held');
  assert.match(timers[0], /^keepalive,/);
  assert.equal((await login).text, LOGGED_IN);
});

test('a server that breaks the TLS handshake: the login fails without a request, the next one works', { timeout: scaled(120000) }, async (t) => {
  const scene = await startScene(t);
  for (const fault of Object.keys(HANDSHAKE_FAULTS)) {
    await t.test(fault, async (st) => {
      const server = await startHandshakeFaultServer(st, fault);
      await scene.sendUserInfo({ authBase: server.url, api: server.url });
      // The acknowledgement can overtake the event's own log line.
      await scene.logBarrier();
      const since = scene.daemon.mark();
      const frame = await scene.login();
      assert.deepEqual(frame.json, NO_ANSWER, frame.text);
      assert.equal(server.hellos, 1, 'the handshake was begun once, not skipped or repeated');
      assertLogLines(await scene.logLinesSince(since), ['==> UserLogin', transferError(35)]);

      await scene.sendUserInfo();
      assert.equal((await scene.login()).text, LOGGED_IN);
    });
  }
});
