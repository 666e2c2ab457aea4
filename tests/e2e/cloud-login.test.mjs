// Login against the test cloud: the token of a successful login is the bearer
// header of every later request, and a login that does not succeed, or that
// brings no token a header line can carry, leaves the header as it was.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { headerValues } from '../../testbed/cloud/cloud.mjs';
import { RTOS_NOTIFY_EVENT, statusText } from './lib/events.mjs';
import { startScene } from './lib/scene.mjs';
import { scaled } from './lib/timeouts.mjs';

const TEST_TIMEOUT = scaled(90000);

function headerNames(record) {
  return record.headers.map(([name]) => name.toLowerCase());
}

// The request that the last command sent (one command, one request).
function lastRequest(cloud) {
  return cloud.requests[cloud.requests.length - 1];
}

test('a login sends the account, and its token becomes the bearer header of later requests', { timeout: TEST_TIMEOUT }, async (t) => {
  const scene = await startScene(t);
  const { cloud } = scene;
  // Separate bases show which one each request is built from.
  await scene.sendUserInfo({
    authBase: `${cloud.url}/auth`,
    api: `${cloud.url}/api`,
    email: 'first.driver@example.com',
    password: 'pa"ss\\word',
  });

  // Before any login the trip init carries the content type alone.
  await scene.tripInit();
  const anonymous = lastRequest(cloud);
  assert.deepEqual(headerValues(anonymous, 'Authorization'), []);

  const frame = await scene.login();
  assert.equal(frame.text, statusText(1, 200, 'AWS_USER_LOGIN'));
  assert.equal(frame.event, RTOS_NOTIFY_EVENT, 'every frame travels under the one notify event');
  const login = lastRequest(cloud);
  assert.equal(login.endpoint, 'login');
  assert.equal(login.method, 'POST');
  assert.equal(login.path, '/auth/user/login?singleToken=true');
  assert.deepEqual(headerValues(login, 'Authorization'), [], 'the login itself is sent without a token');
  assert.deepEqual(headerValues(login, 'Content-Type'), ['application/json']);
  assert.deepEqual(Object.entries(login.json), [
    ['email', 'first.driver@example.com'],
    ['password', 'pa"ss\\word'],
  ]);

  await scene.tripInit();
  const init = lastRequest(cloud);
  assert.equal(init.path, '/api/device/v1/camera/trip/init?deviceType=camera');
  assert.deepEqual(headerValues(init, 'Authorization'), ['Bearer test-token-1']);
  const names = headerNames(init);
  assert.ok(names.indexOf('authorization') < names.indexOf('content-type'),
    `the bearer line comes before the content type: ${names.join(', ')}`);

  // A second login replaces the token.
  assert.equal((await scene.login()).text, statusText(1, 200, 'AWS_USER_LOGIN'));
  await scene.createTripNode();
  assert.deepEqual(headerValues(lastRequest(cloud), 'Authorization'), ['Bearer test-token-2']);
});

test('a login that does not succeed is reported and keeps the previous bearer header', { timeout: TEST_TIMEOUT }, async (t) => {
  const scene = await startScene(t);
  const { cloud, daemon } = scene;
  await scene.sendUserInfo();

  const refusedBody = JSON.stringify({ code: 'SUCCESS', data: { jwtToken: 'must-not-be-used' } });
  // Each row: the cloud's answer, the frame, the log text after "==> UserLogin",
  // and the bearer header the next request carries.
  const rows = [
    {
      name: 'verdict under "code" instead of "status"',
      answer: { body: refusedBody },
      report: { code: 0, status: 200, message: refusedBody },
      log: `Succeeded\n${refusedBody}\n`,
      bearer: [],
    },
    {
      name: 'HTTP 401',
      answer: { code: 401, body: '{"message":"bad credentials"}' },
      report: { code: 0, status: 401, message: '' },
      log: '401 - Authentication failure\nlen:29, msg:{"message":"bad credentials"}\n',
      bearer: [],
    },
    {
      name: 'success',
      answer: { body: { status: 'SUCCESS', data: { jwtToken: 'kept-token' } } },
      report: { code: 1, status: 200, message: 'AWS_USER_LOGIN' },
      log: 'Succeeded\n',
      bearer: ['Bearer kept-token'],
    },
    {
      name: 'verdict in another letter case, after a success',
      answer: { body: { status: 'Success', data: { jwtToken: 'must-not-be-used' } } },
      report: { code: 0, status: 200, message: '{"status":"Success","data":{"jwtToken":"must-not-be-used"}}' },
      log: 'Succeeded\n{"status":"Success","data":{"jwtToken":"must-not-be-used"}}\n',
      bearer: ['Bearer kept-token'],
    },
    {
      name: 'HTTP 500, after a success',
      answer: { code: 500, body: 'down' },
      report: { code: 0, status: 500, message: '' },
      log: '500 - Internal Server Error\nlen:4, msg:down\n',
      bearer: ['Bearer kept-token'],
    },
    // A success without a usable token would replace a good one with nothing,
    // or put lines of the answer's choosing into every later request.
    ...[
      ['no token', {}, 'missing'],
      ['a null token', { jwtToken: null }, 'missing'],
      ['an empty token', { jwtToken: '' }, 'empty'],
      ['a token with a line end and a header after it', { jwtToken: 'abc\r\nHost: evil.example' }, 'byte 0x0d at 3 is no printable ASCII'],
      ['a token longer than 8 KiB', { jwtToken: 't'.repeat(8193) }, '8193 bytes, room for 8192'],
    ].map(([name, data, why]) => ({
      name: `success with ${name}`,
      answer: { body: { status: 'SUCCESS', data } },
      report: { code: 0, status: 200, message: `refused data.jwtToken: ${why}` },
      log: `Succeeded\nrefused data.jwtToken: ${why}\n`,
      bearer: ['Bearer kept-token'],
    })),
    {
      name: 'success with an 8 KiB token, sent whole',
      answer: { body: { status: 'SUCCESS', data: { jwtToken: 'T'.repeat(8192) } } },
      report: { code: 1, status: 200, message: 'AWS_USER_LOGIN' },
      log: 'Succeeded\n',
      bearer: [`Bearer ${'T'.repeat(8192)}`],
    },
  ];

  for (const row of rows) {
    cloud.script('login', row.answer);
    const since = daemon.mark();
    const frame = await scene.login();
    assert.deepEqual(frame.json, row.report, `${row.name}: frame ${frame.text}`);
    assert.match(frame.text, /^\{"code":\d,"status":\d+,"message":".*"\}$/s, `${row.name}: member order`);
    assert.deepEqual(await scene.logLinesSince(since), `==> UserLogin\n${row.log}`.split('\n').filter(Boolean), row.name);

    await scene.tripInit();
    assert.deepEqual(headerValues(lastRequest(cloud), 'Authorization'), row.bearer, `${row.name}: next request`);
  }
});

test('an account value that does not fit is refused whole, never sent cut', { timeout: TEST_TIMEOUT }, async (t) => {
  const scene = await startScene(t);
  const { cloud, daemon } = scene;
  // 64 bytes: a cut at 63 would leave half of the last character.
  const email = `${'e'.repeat(60)}@x\u00e9`;
  const since = daemon.mark();
  await scene.sendUserInfo({ email, password: 'p'.repeat(64) });
  const lines = await scene.logLinesSince(since);
  assert.ok(lines.includes('refused user.id: 64 bytes, room for 63'), lines.join('\n'));
  assert.ok(lines.includes('refused user.password: 64 bytes, room for 63'), lines.join('\n'));

  await scene.login();
  const login = lastRequest(cloud);
  assert.equal(login.body, '{ "email": "", "password": "" }', 'nothing of the refused values is sent');
});
