// The one slow test of the suite: a server that takes the request and never
// answers. The transfer limit is 30 seconds of wall time, whatever the build,
// so it is the only wait here that is not scaled.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { EV, MSG, statusText } from './lib/events.mjs';
import { assertLogLines, transferError } from './lib/log_lines.mjs';
import { startScene } from './lib/scene.mjs';
import { scaled } from './lib/timeouts.mjs';

const TRANSFER_LIMIT_MS = 30000;

test('a server that never answers is given up after 30 seconds, and the worker goes on', { timeout: TRANSFER_LIMIT_MS + scaled(60000) }, async (t) => {
  const scene = await startScene(t);
  const { cloud, daemon } = scene;
  await scene.sendUserInfo();

  cloud.script('login', { noAnswer: true });
  const since = daemon.mark();
  const started = Date.now();
  const frame = await scene.command(EV.USER_LOGIN, '', MSG.USER_LOGIN, TRANSFER_LIMIT_MS + scaled(15000));
  const waited = Date.now() - started;

  assert.equal(frame.text, statusText(0, 0, ''));
  assert.equal(cloud.requestsTo('login').length, 1);
  assert.equal(cloud.requestsTo('login')[0].json.email, 'driver@example.com', 'the whole request reached the server');
  // A shorter limit would cut off slow but working networks. (The request
  // reaches the server within a second of the command, so 29 s is safe.)
  assert.ok(waited >= TRANSFER_LIMIT_MS - 1000, `gave up after ${waited} ms`);
  assertLogLines(await scene.logLinesSince(since), ['==> UserLogin', transferError(28, 'Operation timed out after 3\\d{4} milliseconds with 0 bytes received')]);

  // The next command is served as usual.
  assert.equal((await scene.login()).text, statusText(1, 200, 'AWS_USER_LOGIN'));
});
