// How the daemon classifies and logs every kind of answer it can get, seen
// through one request (the login) and its frame: each HTTP code of the
// failure table, the 200 answers that are no success, and a connection that
// drops without an answer.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { startScene } from './lib/scene.mjs';
import { scaled } from './lib/timeouts.mjs';

function errorBody(code) {
  return `{"error":"E${code}"}`;
}

// The log after "==> UserLogin" for a non-200 answer: the code's line, then
// the body's length and text.
function failureLog(code, line, body = errorBody(code)) {
  return `${code} - ${line}len:${Buffer.byteLength(body)}, msg:${body}\n`;
}

const httpFailures = [
  [400, 'Bad request\n'],
  [401, 'Authentication failure\n'],
  [404, 'Resource not found\n'],
  [422, 'Unprocessable Entity\n'],
  [500, 'Internal Server Error\n'],
  // No line end of its own: the length text goes on on the same line.
  [502, 'Bad getway'],
  [503, 'Service Unavailable\n'],
  // Any other code, success codes other than 200 included.
  [201, 'Failed\n'],
  [418, 'Failed\n'],
].map(([code, line]) => ({
  name: `HTTP ${code}`,
  answer: { code, body: errorBody(code) },
  report: { code: 0, status: code, message: '' },
  log: failureLog(code, line),
}));

const longBody = `not json: ${'x'.repeat(300)}`;

const otherFailures = [
  {
    // A 204 carries no body at all.
    name: 'HTTP 204',
    answer: { code: 204 },
    report: { code: 0, status: 204, message: '' },
    log: '204 - Failed\nlen:0, msg:\n',
  },
  {
    name: '200 with an empty body',
    answer: { body: '' },
    report: { code: 0, status: 200, message: '' },
    log: 'Succeeded\nerror: Success\n',
  },
  {
    name: '200 with a one-byte body',
    answer: { body: '{' },
    report: { code: 0, status: 200, message: '' },
    log: 'Succeeded\nerror: Success\n',
  },
  {
    name: '200 with two bytes that are no JSON',
    answer: { body: 'ok' },
    report: { code: 0, status: 200, message: 'ok' },
    log: 'Succeeded\nok\n',
  },
  {
    // The RTOS gets the refusal body cut to what a result message holds.
    name: '200 with a long body that is no JSON',
    answer: { body: longBody },
    report: { code: 0, status: 200, message: longBody.slice(0, 127) },
    log: `Succeeded\n${longBody}\n`,
  },
  {
    name: '200 whose verdict is no string',
    answer: { body: '{"status":true}' },
    report: { code: 0, status: 200, message: '{"status":true}' },
    log: 'Succeeded\n{"status":true}\n',
  },
  {
    // No answer: no HTTP outcome line at all, only libcurl's reason.
    name: 'connection dropped without an answer',
    answer: { hangUp: true },
    report: { code: 0, status: 0, message: '' },
    log: 'transfer error:52 Empty reply from server\n',
  },
];

test('every failing answer gives its log lines and a frame with "code" 0', { timeout: scaled(120000) }, async (t) => {
  const scene = await startScene(t);
  const { cloud, daemon } = scene;
  await scene.sendUserInfo();

  for (const row of [...httpFailures, ...otherFailures]) {
    await t.test(row.name, async () => {
      cloud.script('login', row.answer);
      const since = daemon.mark();
      const frame = await scene.login();
      assert.deepEqual(frame.json, row.report, `frame text ${frame.text}`);
      // Blank lines aside (every event's log ends in one), the whole log of
      // this request.
      const expected = `==> UserLogin\n${row.log}`.split('\n').filter((line) => line !== '');
      assert.deepEqual(await scene.logLinesSince(since), expected);
    });
  }
});
