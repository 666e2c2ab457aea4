// Upload targets and video names are used whole or refused, never cut: a cut
// URL posts to another path, a cut key or policy fails at the store for the
// wrong reason, and a cut video name names another file on the card.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { headerValue } from '../../testbed/cloud/cloud.mjs';
import { sharedStore } from '../../testbed/store/shared.mjs';
import { MSG, statusText } from './lib/events.mjs';
import { defer } from './lib/scope.mjs';
import { scaled, sleep } from './lib/timeouts.mjs';
import { FORM_TEXT_PARTS, SD_CARD, parseMultipart, recordVideo, startUploadScene, uniqueName } from './lib/upload_scene.mjs';

const TEST_TIMEOUT = scaled(120000);

let store;
before(async () => {
  store = await sharedStore();
});
after(() => store?.stop());

// Runs the pipeline once from event 20 and resolves with its frames, its
// cloud requests and its log lines.
async function runPipeline(scene) {
  const since = await scene.uploadAll();
  await scene.peer.waitFrame(MSG.TRIP_NODE_UPLOAD_STATUS, scaled(60000), since.frames);
  const lines = await scene.logLinesSince(since.log);
  return {
    frames: scene.peer.frames.slice(since.frames),
    requests: scene.cloud.requests.slice(since.requests),
    lines,
  };
}

describe('upload targets and names at real-world widths', { concurrency: true }, () => {
  test('a 1000-byte key and the long policy that signs it reach the real store whole', { timeout: TEST_TIMEOUT }, async (t) => {
    const scene = await startUploadScene(t, { store, keyOf: (tag, n) => `e2e/${tag}-${n}-${'k'.repeat(985)}.mp4` });
    const video = recordVideo(t, { label: 'longkey' });
    await scene.signIn();
    await scene.sendEventNode(video);
    const run = await runPipeline(scene);

    assert.deepEqual(run.frames.map((f) => f.text), [statusText(1, 200, 'request-1')]);
    const [upload] = scene.uploads;
    assert.ok(upload.key.length >= 1000 && upload.fields.Policy.length > 1200,
      `key ${upload.key.length} and policy ${upload.fields.Policy.length} bytes`);
    // The store judged the form by its signature over the policy and the key.
    assert.equal(await store.objectSha256(upload.key), video.sha256);
    const status = run.requests.find((r) => r.endpoint === 'statusUpdate').json;
    assert.equal(status.video_url, `${upload.url}/${upload.key}`);
    assert.equal(status.videoUploadStatus, 'COMPLETED');
  });

  test('a 2 KiB upload URL is posted to whole, with every form field as handed out', { timeout: TEST_TIMEOUT }, async (t) => {
    let longUrl;
    const scene = await startUploadScene(t, {
      store: null,
      editPost: (post) => {
        longUrl = `${post.url}/${'p'.repeat(2048 - post.url.length - 1)}`;
        return { ...post, url: longUrl };
      },
    });
    const video = recordVideo(t, { label: 'longurl', size: 64 * 1024 + 1 });
    await scene.signIn();
    await scene.sendEventNode(video);
    const run = await runPipeline(scene);

    assert.equal(longUrl.length, 2048);
    assert.deepEqual(run.frames.map((f) => f.text), [statusText(1, 200, 'request-1')]);
    assert.ok(run.lines.includes(`url :${longUrl}`), 'the log shows the URL whole');
    const [post] = scene.cloud.requestsTo('storage');
    assert.equal(post.path, new URL(longUrl).pathname);
    const parts = parseMultipart(post.bodyBytes, headerValue(post, 'Content-Type'));
    assert.deepEqual(parts.map((p) => p.name), [...FORM_TEXT_PARTS, 'file']);
    for (const part of parts.slice(0, -1)) assert.equal(part.body.toString(), scene.uploads[0].fields[part.name], part.name);
    const status = run.requests.find((r) => r.endpoint === 'statusUpdate').json;
    assert.equal(status.video_url, `${longUrl}/${scene.uploads[0].key}`);
  });

  // Only the first answer's target is unusable; the retry's fits. A NUL
  // inside would cut the URL as a C string reads it, to the bucket's path.
  const unusableTargets = [
    {
      what: 'one byte too long',
      edit: (url) => `${url}?${'q'.repeat(2048 - url.length)}`,
      line: () => 'refused data.preSignUrl.videoLink.url: 2049 bytes, room for 2048',
    },
    {
      what: 'a NUL inside',
      edit: (url) => `${url}\u0000/../../evil-bucket`,
      line: (url) => `refused data.preSignUrl.videoLink.url: NUL byte at ${url.length}`,
    },
  ];
  for (const target of unusableTargets) {
    test(`an upload target with ${target.what} fails the upload init by name, and the retry posts the next one`, { timeout: TEST_TIMEOUT }, async (t) => {
      let firstUrl;
      const scene = await startUploadScene(t, {
        store,
        editPost: (post, n) => {
          if (n !== 1) return post;
          firstUrl = post.url;
          return { ...post, url: target.edit(post.url) };
        },
      });
      const video = recordVideo(t, { label: 'unusable' });
      await scene.signIn();
      await scene.sendEventNode(video);
      const run = await runPipeline(scene);

      const line = target.line(firstUrl);
      assert.deepEqual(run.frames.map((f) => f.id), [MSG.TRIP_NODE_UPLOAD, MSG.TRIP_NODE_UPLOAD_STATUS]);
      assert.deepEqual(run.frames[0].json, { code: 0, status: 200, message: line });
      assert.equal(run.frames[1].text, statusText(1, 200, 'request-2'));
      const at = run.lines.indexOf(line);
      assert.ok(at > 0 && run.lines[at - 1] === 'Succeeded', run.lines.join('\n'));
      assert.ok(run.lines.indexOf('===> Request Failure retry :0') > at, 'the retry follows the refusal');
      assert.deepEqual(run.lines.filter((l) => l.startsWith('url :')), [`url :${scene.uploads[1].url}`],
        'one form post, the retry\'s');
      assert.equal(await store.objectSha256(scene.uploads[1].key), video.sha256);
    });
  }

  test('a video name longer than its field is refused: no earlier clip and no file it would be cut to is posted', { timeout: TEST_TIMEOUT }, async (t) => {
    const scene = await startUploadScene(t, { store: null });
    const earlier = recordVideo(t, { label: 'earlier' });
    // The name cut to 63 bytes would name this other clip on the card.
    const longName = `${uniqueName('cut', '')}-${'n'.repeat(70)}`.slice(0, 70) + '.mp4';
    const cutTo = path.join(SD_CARD, longName.slice(0, 63));
    fs.writeFileSync(cutTo, 'another clip');
    defer(t, () => fs.rmSync(cutTo, { force: true }));
    await scene.signIn();
    await scene.sendEventNode(earlier);
    const since = scene.daemon.mark();
    await scene.sendEventNode({ name: longName, size: 4096 });
    const eventLines = await scene.logLinesSince(since);
    assert.ok(eventLines.includes(`refused video.name: ${longName.length} bytes, room for 63`), eventLines.join('\n'));

    // A refused name is no name of the clip's own: the incident's node event
    // goes out, then its entry ends without an upload init and posts no
    // other clip.
    const run = await runPipeline(scene);
    await sleep(scaled(2000));  // a retry would show by now
    assert.deepEqual(run.frames.map((f) => f.text), [statusText(0, 0, 'NO_VIDEO_NAME')]);
    assert.ok(run.lines.includes('upload refused: the event node data brought no video name of its own'), run.lines.join('\n'));
    assert.deepEqual(scene.cloud.requests.slice(-1).map((r) => r.endpoint), ['tripNode'], 'the node event alone, nothing reaches the store');
    assert.equal(run.requests.length, 1);
  });
});
