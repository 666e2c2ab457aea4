// Settings that would hang the daemon or send secrets in the clear are
// refused at once, each with a line that names what was refused; the RTOS
// gets the same failure frame as for any transfer that could not be made.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import { test } from 'node:test';

import { MSG, statusText } from './lib/events.mjs';
import { startScene } from './lib/scene.mjs';
import { makeTempDir } from './lib/tempdir.mjs';
import { scaled } from './lib/timeouts.mjs';
import { recordVideo, startUploadScene } from './lib/upload_scene.mjs';

const TEST_TIMEOUT = scaled(60000);
const CURLE_UNSUPPORTED_PROTOCOL = 1;

for (const kind of ['fifo', 'directory']) {
  test(`a CA bundle that is a ${kind} is refused at once`, { timeout: TEST_TIMEOUT }, async (t) => {
    const bundle = path.join(makeTempDir(t), `bundle-${kind}`);
    execFileSync(kind === 'fifo' ? 'mkfifo' : 'mkdir', [bundle]);
    const bad = await startScene(t, { caBundle: bundle });
    await bad.sendUserInfo();
    const started = Date.now();
    const frame = await bad.login();
    assert.equal(frame.text, statusText(0, 0, ''));
    assert.ok(Date.now() - started < scaled(5000), 'refused at once, not after the 30-second limit');
    await bad.daemon.waitOutput(`CA bundle ${bundle} is not a regular file; transfer refused\n`, scaled(5000), { stream: 'stdout' });
    assert.equal(bad.cloud.requests.length, 0, 'nothing reached the cloud');
  });
}

// Cut at the system's limit, the path would name the folder it is in
// instead: a path that long is refused, never used cut.
test('a CA bundle path longer than the system allows is refused with a line', { timeout: TEST_TIMEOUT }, async (t) => {
  const probe = await startScene(t);
  const dir = path.dirname(probe.cloud.caCertPath);
  const bundle = `${dir}/${'./'.repeat(2100)}${path.basename(probe.cloud.caCertPath)}`;
  const bad = await startScene(t, { caBundle: bundle });
  await bad.sendUserInfo();
  assert.equal((await bad.login()).text, statusText(0, 0, ''));
  await bad.daemon.waitOutput('CA bundle path is longer than 4095 bytes; transfer refused\n', scaled(5000), { stream: 'stdout' });
  assert.equal(bad.cloud.requests.length, 0, 'nothing reached the cloud');
});

test('an http base URL is refused with a line', { timeout: TEST_TIMEOUT }, async (t) => {
  const scene = await startScene(t);
  const plain = scene.cloud.url.replace(/^https:/, 'http:');
  await scene.sendUserInfo({ authBase: plain, api: plain });
  const frame = await scene.login();
  assert.equal(frame.text, statusText(0, 0, ''));
  await scene.daemon.waitOutput(`Refused ${plain}/user/login?singleToken=true: only https URLs are allowed\n`, scaled(5000), { stream: 'stdout' });
  assert.equal(scene.cloud.requests.length, 0, 'the password never left in the clear');
});

test('an http upload target is refused with a line', { timeout: TEST_TIMEOUT }, async (t) => {
  const scene = await startUploadScene(t, { editPost: (post) => ({ ...post, url: post.url.replace(/^https:/, 'http:') }) });
  await scene.signIn();
  await scene.sendEventNode(recordVideo(t, { label: 'plain' }));
  const since = await scene.uploadAll();
  const frame = await scene.peer.waitFrame(MSG.MEDIA_UPLOAD, scaled(30000), since.frames);
  assert.deepEqual(frame.json, { code: 0, status: 0, message: '' });
  const url = scene.uploads[0].url.replace(/^https:/, 'http:');
  await scene.daemon.waitOutput(`Refused ${url}: only https URLs are allowed\n`
    + `transfer error:${CURLE_UNSUPPORTED_PROTOCOL} Protocol "http" not supported or disabled in libcurl\n`
    + `server error:${CURLE_UNSUPPORTED_PROTOCOL}\n`,
    scaled(5000), { stream: 'stdout', since: since.log });
  assert.equal(scene.cloud.requestsTo('storage').length, 0);
});
