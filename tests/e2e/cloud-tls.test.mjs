// Server verification: a server the daemon cannot verify gets no request at
// all, and the RTOS hears of a failure without an HTTP code.
import assert from 'node:assert/strict';
import path from 'node:path';
import { test } from 'node:test';

import { issueUntrustedServerCert, issueWrongHostCert, makeTestCa } from '../../testbed/tls/test_ca.mjs';
import { statusText } from './lib/events.mjs';
import { assertLogLines, transferError } from './lib/log_lines.mjs';
import { startScene, startTestCloud } from './lib/scene.mjs';
import { makeTempDir } from './lib/tempdir.mjs';
import { scaled } from './lib/timeouts.mjs';

const NO_ANSWER = statusText(0, 0, '');
const UNKNOWN_ISSUER = 'SSL certificate problem: unable to get local issuer certificate';

// The login goes to `cloud`; it must fail in the handshake, with libcurl's
// reason in the log (`why`, a pattern for the text after the code).
async function loginRefusedByTls(scene, cloud, code, why) {
  await scene.sendUserInfo({ authBase: cloud.url, api: cloud.url });
  const since = scene.daemon.mark();
  const refused = cloud.refusedConnections.length;
  const frame = await scene.login();
  assert.equal(frame.text, NO_ANSWER);
  assert.equal(cloud.requests.length, 0, 'no request may pass a refused handshake');
  // The connection was tried and given up, not skipped.
  await cloud.waitRefusedConnection(scaled(5000), refused);
  // A transport failure prints no outcome line, only libcurl's reason.
  assertLogLines(await scene.logLinesSince(since), ['==> UserLogin', transferError(code, why)]);
}

test('a server certificate that fails verification ends the request before anything is sent', { timeout: scaled(90000) }, async (t) => {
  const scene = await startScene(t);
  const trustedCa = scene.cloud.ca;

  await t.test('certificate from a CA outside the bundle', async () => {
    const rogue = await startTestCloud(t, { cert: issueUntrustedServerCert(path.join(scene.dir, 'rogue')) });
    await loginRefusedByTls(scene, rogue, 60, UNKNOWN_ISSUER);
  });

  await t.test('certificate from the trusted CA for another host name', async () => {
    const misnamed = await startTestCloud(t, { ca: trustedCa, cert: issueWrongHostCert(trustedCa) });
    await loginRefusedByTls(scene, misnamed, 60, "SSL: no alternative certificate subject name matches target host name '127\\.0\\.0\\.1'");
  });

  await t.test('the same daemon logs in where the certificate is right', async () => {
    await scene.sendUserInfo();
    assert.equal((await scene.login()).text, statusText(1, 200, 'AWS_USER_LOGIN'));
  });
});

test('the daemon trusts only the authorities it is given', { timeout: scaled(90000) }, async (t) => {
  const rows = [
    { name: 'no QX_ENV_CA_BUNDLE: the system store, which lacks the test CA', bundle: () => null, code: 60, why: UNKNOWN_ISSUER },
    { name: 'a bundle of another CA', bundle: (dir) => makeTestCa(path.join(dir, 'other-ca')).caCertPath, code: 60, why: UNKNOWN_ISSUER },
    { name: 'a bundle file that does not exist', bundle: (dir) => path.join(dir, 'missing.pem'), code: 77, why: 'error setting certificate file: /.+/missing\\.pem' },
  ];
  for (const row of rows) {
    await t.test(row.name, async (st) => {
      const dir = makeTempDir(st);
      const scene = await startScene(st, { caBundle: row.bundle(dir) });
      await loginRefusedByTls(scene, scene.cloud, row.code, row.why);
    });
  }
});
