// Camera fleets often reach the cloud through an operator's HTTPS proxy. The
// daemon names no proxy of its own, so libcurl takes one from the standard
// environment variables and asks it for a CONNECT tunnel; TLS then runs end to
// end through the tunnel, and the servers' certificates are checked exactly as
// on a direct connection. Here a real proxy (tinyproxy) stands on loopback and
// its log tells which transfers went through it.
import assert from 'node:assert/strict';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { headerValues } from '../../testbed/cloud/cloud.mjs';
import { issueUntrustedServerCert, issueWrongHostCert } from '../../testbed/tls/test_ca.mjs';
import { sharedStore } from '../../testbed/store/shared.mjs';
import { MSG, statusText } from './lib/events.mjs';
import { startScene, startTestCloud } from './lib/scene.mjs';
import { makeTempDir } from './lib/tempdir.mjs';
import { scaled } from './lib/timeouts.mjs';
import { startTinyproxy, tinyproxyInstalled } from './lib/tinyproxy.mjs';
import { recordVideo, startUploadScene } from './lib/upload_scene.mjs';

const TEST_TIMEOUT = scaled(120000);
const NO_ANSWER = statusText(0, 0, '');
const LOGIN_OK = statusText(1, 200, 'AWS_USER_LOGIN');
const CURLE_PEER_FAILED_VERIFICATION = 60;

// Every variable libcurl reads for a proxy. A test names the ones it wants;
// the rest are removed, so the shell that runs the suite cannot change a case.
const PROXY_VARIABLES = ['http_proxy', 'HTTP_PROXY', 'https_proxy', 'HTTPS_PROXY', 'all_proxy', 'ALL_PROXY', 'no_proxy', 'NO_PROXY'];

function proxyEnv(variables = {}) {
  return { ...Object.fromEntries(PROXY_VARIABLES.map((name) => [name, undefined])), ...variables };
}

function hostPort(url) {
  const { hostname, port } = new URL(url);
  return `${hostname}:${port}`;
}

let store;
before(async () => {
  assert.ok(tinyproxyInstalled(), 'tinyproxy is not installed: run scripts/install-deps.sh');
  store = await sharedStore();
});
after(() => store?.stop());

test('JSON requests travel through the proxy\'s tunnel and the cloud\'s certificate is still verified', { timeout: TEST_TIMEOUT }, async (t) => {
  const dir = makeTempDir(t, 'mr-px-');
  const proxy = await startTinyproxy(t, { dir });
  const scene = await startScene(t, { env: proxyEnv({ https_proxy: proxy.url }) });
  const { cloud } = scene;
  const tunnel = hostPort(cloud.url);
  await proxy.allow(cloud.port);

  await scene.sendUserInfo();
  assert.equal((await scene.login()).text, LOGIN_OK);
  assert.equal((await scene.tripInit()).text, statusText(1, 200, 'trip-0001'));
  // The second request goes through the first one's tunnel, still open.
  assert.deepEqual(proxy.tunnels(), [tunnel], proxy.describe());
  assert.deepEqual(cloud.requests.map((r) => r.endpoint), ['login', 'tripInit']);
  // The bearer header is inside the tunnel's TLS, so it arrives as sent.
  assert.deepEqual(headerValues(cloud.requests[1], 'Authorization'), ['Bearer test-token-1']);

  // Servers behind the same proxy whose certificates fail: the tunnel opens,
  // the handshake through it is refused, and no request is sent.
  const rogues = [
    { name: 'a certificate from a CA outside the bundle', cert: () => issueUntrustedServerCert(path.join(dir, 'rogue')) },
    { name: 'a certificate of the trusted CA for another host name', cert: () => issueWrongHostCert(cloud.ca) },
  ];
  for (const row of rogues) {
    await t.test(row.name, async (st) => {
      const rogue = await startTestCloud(st, { cert: row.cert() });
      await proxy.allow(rogue.port);
      await scene.sendUserInfo({ authBase: rogue.url, api: rogue.url });
      assert.equal((await scene.login()).text, NO_ANSWER);
      assert.equal(rogue.requests.length, 0, 'no request may pass a refused handshake');
      await rogue.waitRefusedConnection(scaled(5000));
      assert.ok(proxy.tunnels().includes(hostPort(rogue.url)), `the handshake went through the proxy\n${proxy.describe()}`);
    });
  }

  await t.test('the same daemon logs in again where the certificate is right', async () => {
    await scene.sendUserInfo();
    assert.equal((await scene.login()).text, LOGIN_OK);
    // Through the first tunnel while the cloud keeps it open, else a new one;
    // either way no tunnel leads anywhere but to the cloud and the rogues.
    assert.equal(cloud.requests.at(-1).endpoint, 'login');
    const rogueTunnels = proxy.tunnels().filter((hp) => hp !== tunnel);
    assert.equal(rogueTunnels.length, rogues.length, proxy.describe());
  });
});

test('which variables send a request through the proxy, and which exempt the cloud', { timeout: TEST_TIMEOUT }, async (t) => {
  const dir = makeTempDir(t, 'mr-px-');
  const proxy = await startTinyproxy(t, { dir });
  // via: whether the login must go through the proxy (else direct).
  const rows = [
    { name: 'https_proxy', vars: (url) => ({ https_proxy: url }), via: true },
    { name: 'HTTPS_PROXY', vars: (url) => ({ HTTPS_PROXY: url }), via: true },
    { name: 'ALL_PROXY', vars: (url) => ({ ALL_PROXY: url }), via: true },
    { name: 'http_proxy alone: it is for http:// URLs only', vars: (url) => ({ http_proxy: url }), via: false },
    { name: 'no_proxy=127.0.0.1', vars: (url) => ({ https_proxy: url, no_proxy: '127.0.0.1' }), via: false },
    { name: 'NO_PROXY with the host in a list', vars: (url) => ({ https_proxy: url, NO_PROXY: 'cloud.example.com, 127.0.0.1' }), via: false },
    { name: 'no_proxy=127.0.0.0/8', vars: (url) => ({ https_proxy: url, no_proxy: '127.0.0.0/8' }), via: false },
    // Names are compared as written, not resolved: "localhost" does not
    // cover a base URL with 127.0.0.1 in it.
    { name: 'no_proxy=localhost for a cloud at 127.0.0.1', vars: (url) => ({ https_proxy: url, no_proxy: 'localhost' }), via: true },
  ];
  for (const row of rows) {
    await t.test(row.name, async (st) => {
      const scene = await startScene(st, { env: proxyEnv(row.vars(proxy.url)) });
      // The proxy would tunnel to this cloud, so a request that should have
      // gone direct shows in its log instead of failing.
      await proxy.allow(scene.cloud.port);
      await scene.sendUserInfo();
      assert.equal((await scene.login()).text, LOGIN_OK);
      const tunnel = hostPort(scene.cloud.url);
      const tunnelled = proxy.tunnels().filter((hp) => hp === tunnel).length;
      assert.equal(tunnelled, row.via ? 1 : 0, `CONNECT ${tunnel} in the proxy's log\n${proxy.describe()}`);
    });
  }
});

test('the file upload reaches the S3 store through the proxy and the stored object equals the file', { timeout: TEST_TIMEOUT }, async (t) => {
  const dir = makeTempDir(t, 'mr-px-');
  const storeTunnel = hostPort(store.endpoint);
  const proxy = await startTinyproxy(t, { dir, connectPorts: [Number(new URL(store.endpoint).port)] });
  const scene = await startUploadScene(t, { store, serial: 'SN-PROXY-01', env: proxyEnv({ https_proxy: proxy.url }) });
  const { cloud, peer } = scene;
  const cloudTunnel = hostPort(cloud.url);
  await proxy.allow(cloud.port);

  const video = recordVideo(t, { label: 'proxy', size: 2 * 1024 * 1024 + 13 });
  await scene.signIn();
  await scene.sendEventNode(video);
  const since = await scene.uploadAll();
  const frame = await peer.waitFrame(MSG.TRIP_NODE_UPLOAD_STATUS, scaled(60000), since.frames);
  assert.equal(frame.text, statusText(1, 200, 'request-1'));
  assert.deepEqual(peer.frames.slice(since.frames).map((f) => f.id), [MSG.TRIP_NODE_UPLOAD_STATUS], 'no failure frame');

  const [upload] = scene.uploads;
  assert.equal(await store.objectSha256(upload.key), video.sha256, 'the stored object equals the file');
  const status = cloud.requestsTo('statusUpdate')[0].json;
  assert.equal(status.videoUploadStatus, 'COMPLETED');
  // One tunnel per host and worker: the message worker's login has its own;
  // the upload worker's carries the event node, the upload init and the
  // status update; the form goes through the store's.
  assert.deepEqual(proxy.tunnels(), [cloudTunnel, cloudTunnel, storeTunnel], proxy.describe());
});

test('a store behind the proxy whose certificate fails verification gets no form', { timeout: TEST_TIMEOUT }, async (t) => {
  const dir = makeTempDir(t, 'mr-px-');
  const proxy = await startTinyproxy(t, { dir });
  const rogue = await startTestCloud(t, { cert: issueUntrustedServerCert(path.join(dir, 'rogue')) });
  const scene = await startUploadScene(t, {
    store: null,
    editPost: (post) => ({ ...post, url: `${rogue.url}/storage/videos` }),
    env: proxyEnv({ https_proxy: proxy.url }),
  });
  const { cloud, peer } = scene;
  await proxy.allow(cloud.port, rogue.port);

  const video = recordVideo(t, { label: 'proxy-rogue' });
  await scene.signIn();
  await scene.sendEventNode(video);
  const since = await scene.uploadAll();
  await peer.waitFrame(MSG.TRIP_NODE_UPLOAD_STATUS, scaled(60000), since.frames);
  const frames = peer.frames.slice(since.frames);
  assert.deepEqual(frames.map((f) => f.id), [MSG.MEDIA_UPLOAD, MSG.TRIP_NODE_UPLOAD_STATUS]);
  assert.equal(frames[0].text, NO_ANSWER);
  assert.equal(cloud.requestsTo('statusUpdate')[0].json.videoUploadStatus, 'FAIL');

  assert.equal(rogue.requests.length, 0, 'no form may pass a refused handshake');
  assert.ok(proxy.tunnels().includes(hostPort(rogue.url)), `the upload went through the proxy\n${proxy.describe()}`);
  // The library's verification error, not the proxy's refusal of a tunnel.
  const lines = await scene.logLinesSince(since.log);
  assert.ok(lines.includes(`server error:${CURLE_PEER_FAILED_VERIFICATION}`), lines.join('\n'));
});
