// Settings that would hang the daemon or send secrets in the clear are
// refused at once, each with a line that names what was refused; the RTOS
// gets the same failure frame as for any transfer that could not be made.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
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

// A setting longer than the daemon's room for it is refused whole, with a
// line, never used as its prefix: a state folder cut at 4095 bytes would be
// another folder (here the one it sits in), a number cut at 31 digits
// another number.
test('settings longer than their room are refused whole with a line', { timeout: TEST_TIMEOUT }, async (t) => {
  const parent = makeTempDir(t);
  const folder = `${parent}/${'./'.repeat(2100)}kept`;
  const longNumber = `${'0'.repeat(40)}5`;
  const scene = await startUploadScene(t, {
    env: { QX_ENV_STATE_DIR: folder, QX_ENV_VIDEO_UPLOD_RETRY_TIME: longNumber, QX_ENV_CLIP_SIZE_WAIT: longNumber },
  });
  const { daemon, cloud } = scene;
  await daemon.waitOutput('State folder QX_ENV_STATE_DIR is longer than 4095 bytes; refused\n'
    + 'Queue lives in memory: no state folder is set (QX_ENV_STATE_DIR)\n', scaled(5000), { stream: 'stdout' });
  assert.deepEqual(fs.readdirSync(parent), [], 'nothing kept in the folder the cut path names');

  // Every setting is read at the start, and says so there.
  const start = daemon.stdout.split('\n');
  assert.ok(start.includes('Retry pause is longer than 31 bytes; waiting 30 seconds'), daemon.stdout);
  assert.ok(start.includes('Clip size wait is longer than 31 bytes, no number of seconds; waiting 10'), daemon.stdout);

  await scene.signIn();
  const video = recordVideo(t, { label: 'long-settings' });
  await scene.sendEventNode(video);
  cloud.script('uploadInit', { code: 500, body: 'busy' });
  const since = await scene.uploadAll();
  await daemon.waitOutput(`upload ${video.name}: attempt 1 failed (upload init, status 500); next in 30 s\n`, scaled(15000), { stream: 'stdout', since: since.log });
});
