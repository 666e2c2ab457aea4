// A camera whose clock lost its power reads 1970: the login fails on the
// certificate, a line names the clock, and once the clock is set the login
// goes again by itself, with no new login event from the RTOS.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { MSG, statusText } from './lib/events.mjs';
import { fakeClock, fakeClockUnavailable } from './lib/faketime.mjs';
import { startScene } from './lib/scene.mjs';
import { scaled } from './lib/timeouts.mjs';

const TEST_TIMEOUT = scaled(90000);
const unavailable = fakeClockUnavailable();

test('a login at 1970 names the clock, and goes again once the clock is set', { timeout: TEST_TIMEOUT, skip: unavailable || false }, async (t) => {
  const clock = fakeClock(t, '@1970-01-01 00:00:00');
  const scene = await startScene(t, { env: clock.env });
  const { cloud, peer, daemon } = scene;
  await scene.sendUserInfo();
  const log = daemon.mark();
  const failed = await scene.login();
  assert.equal(failed.text, statusText(0, 0, ''));
  assert.deepEqual(cloud.requests.filter((r) => r.endpoint === 'login'), [], 'no certificate is valid in 1970');
  const lines = await scene.logLinesSince(log);
  const named = lines.filter((l) => l.startsWith("The camera's clock is wrong: it reads 1970-01-01 00:00:"));
  assert.equal(named.length, 1, lines.join('\n'));
  assert.match(named[0], /^The camera's clock is wrong: it reads 1970-01-01 00:00:\d\d UTC, before this daemon was built \(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC\)$/);
  assert.ok(lines.includes('UserLogin goes again once the clock is set'), lines.join('\n'));

  const frames = peer.mark();
  clock.set('+0');
  const login = await peer.waitFrame(MSG.USER_LOGIN, scaled(20000), frames);
  assert.equal(login.text, statusText(1, 200, 'AWS_USER_LOGIN'));
  assert.equal(cloud.requests.filter((r) => r.endpoint === 'login').length, 1);
  await scene.tripInit();
  assert.equal(cloud.requests.at(-1).headers.find(([n]) => n.toLowerCase() === 'authorization')[1], 'Bearer test-token-1');
  // Set once, logged in once: nothing more comes on its own.
  assert.deepEqual(peer.frames.slice(frames).map((f) => f.id), [MSG.USER_LOGIN, MSG.TRIP_INIT]);
});
