// The bench of an upload test: the scene of scene.mjs with a test cloud whose
// upload-init answer carries a real presigned POST from the S3 store, a trust
// bundle that holds both the cloud's CA and the store's, a recorded video in
// the SD card folder, and the steps of the RTOS's road to an upload.
import { createHash, randomBytes } from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';

import { makeTestCa } from '../../../testbed/tls/test_ca.mjs';
import { EV, nodeData, statusText } from './events.mjs';
import { startUploadSink } from './fault_servers.mjs';
import { startScene } from './scene.mjs';
import { defer } from './scope.mjs';
import { makeTempDir } from './tempdir.mjs';

// The daemon reads its videos from this fixed folder, shared by every test
// of the run: names are unique per test and removed when it ends.
export const SD_CARD = '/tmp/SD0';

// The form's text parts in the daemon's order; the file part follows them.
export const FORM_TEXT_PARTS = ['key', 'bucket', 'X-Amz-Algorithm', 'X-Amz-Credential', 'X-Amz-Date', 'Policy', 'X-Amz-Signature'];

export function sha256(bytes) {
  return createHash('sha256').update(bytes).digest('hex');
}

// A unique name of `label`, short enough for the daemon's 63-byte name field.
export function uniqueName(label, ext = '.mp4') {
  return `e2e-${label}-${process.pid}-${randomBytes(4).toString('hex')}${ext}`;
}

// Writes `size` random bytes as a video in `folder` (default the SD card) and
// removes it when `t` ends. An odd default size, so a cut or padded last
// chunk shows in the hash.
export function recordVideo(t, { label = 'video', size = 256 * 1024 + 7, folder = SD_CARD } = {}) {
  fs.mkdirSync(folder, { recursive: true });
  const name = uniqueName(label);
  const file = path.join(folder, name);
  const bytes = randomBytes(size);
  fs.writeFileSync(file, bytes);
  defer(t, () => fs.rmSync(file, { force: true }));
  return { name, file, size, bytes, sha256: sha256(bytes) };
}

// A daemon trust file with every authority of the test: the cloud's and
// the store's (or any other server's of the same CA).
function writeTrustBundle(dir, caCertPaths) {
  const bundle = path.join(dir, 'trust.pem');
  fs.writeFileSync(bundle, caCertPaths.map((p) => fs.readFileSync(p, 'utf8').trimEnd()).join('\n') + '\n');
  return bundle;
}

// options:
//   store       the shared store (sharedStore()); null: the cloud's own
//               storage endpoint takes the form (no signature check)
//   editPost    (post, n) => post: change the presigned target before the
//               cloud hands it out (a tampered field, another URL)
//   maxBytes    the policy's size limit
//   keyOf       (tag, n) => the object key of the n-th presigned POST
//   formFields  further fields of the store's presigned POST, each one also
//               a condition of its policy (a content type, a success status)
//   serial      the device serial of the user info
//   env         more daemon environment; the retry pause is 1 second unless set
//   cloud       more test cloud options
//   asUser      run the daemon as this user instead of root (startScene)
//   launcher    command words in front of the daemon (startScene)
//
// The scene's `uploads` lists each handed-out target: { n, key, url, fields, mapUrl, mapKey }.
export async function startUploadScene(t, {
  store = null, editPost = (post) => post, maxBytes = 128 * 1024 * 1024, formFields = {},
  serial = 'SN-UPLOAD-01', env = {}, cloud = {}, asUser, keyOf = (tag, n) => `e2e/${tag}-${n}.mp4`,
  launcher,
} = {}) {
  const dir = makeTempDir(t, 'mr-up-');
  // The trust bundle lives here: a daemon that is not root must reach it.
  if (asUser) fs.chmodSync(dir, 0o755);
  const ca = makeTestCa(path.join(dir, 'ca'));
  const caBundle = writeTrustBundle(dir, store ? [ca.caCertPath, store.caCertPath] : [ca.caCertPath]);
  const tag = randomBytes(4).toString('hex');
  const uploads = [];

  async function presign({ baseUrl, n }) {
    let post;
    if (store) {
      post = await store.presignPost(keyOf(tag, n), { expiresSeconds: 900, maxBytes, fields: formFields });
    } else {
      post = {
        url: `${baseUrl}/storage/videos`,
        fields: {
          key: `videos/${tag}-${n}.mp4`,
          bucket: 'videos',
          'X-Amz-Algorithm': 'AWS4-HMAC-SHA256',
          'X-Amz-Credential': 'TESTACCESSKEY/20300101/us-east-1/s3/aws4_request',
          'X-Amz-Date': '20300101T000000Z',
          Policy: Buffer.from(JSON.stringify({ expiration: '2030-01-01T00:00:00Z', conditions: [] })).toString('base64'),
          'X-Amz-Signature': 'c'.repeat(64),
        },
      };
    }
    post = editPost(post, n);
    const mapUrl = store ? store.endpoint : `${baseUrl}/storage/maps`;
    const mapKey = `maps/${tag}-${n}.json`;
    uploads.push({ n, key: post.fields.key, url: post.url, fields: post.fields, mapUrl, mapKey });
    return { videoLink: post, mapLink: { url: mapUrl, fields: { key: mapKey } } };
  }

  const scene = await startScene(t, {
    cloud: { ca, presign, ...cloud },
    caBundle,
    env: { QX_ENV_VIDEO_UPLOD_RETRY_TIME: '1', ...env },
    asUser,
    launcher,
  });
  const { peer } = scene;

  // User info and a login, as every upload road begins.
  async function signIn() {
    await scene.sendUserInfo({ serial });
    const frame = await scene.login();
    if (frame.text !== statusText(1, 200, 'AWS_USER_LOGIN')) throw new Error(`login failed: ${frame.text}`);
  }

  // Event 12 with the video, then the phone link on Wi-Fi. Neither answers
  // with a frame; the later upload command overwrites event 12's code.
  async function sendEventNode(video, overrides = {}) {
    const node = nodeData({
      ...overrides,
      video: { name: video.name, size: String(video.size), ...(overrides.video || {}) },
    });
    await peer.send(EV.EVENT_NODE_DATA, node);
    await peer.send(EV.CONNECTION_STATUS, { status: '2' });
    return node;
  }

  // Event 20; resolves with the marks to look at what follows it.
  async function uploadAll() {
    const marks = { frames: peer.mark(), requests: scene.cloud.requests.length, log: scene.daemon.mark() };
    await peer.send(EV.UPLOAD_ALL);
    return marks;
  }

  return { ...scene, ca, caBundle, uploads, serial, signIn, sendEventNode, uploadAll };
}

// The retry pause of a fault scene: a clip whose upload failed stays queued
// and waits this long, far past the test, so its retry never mixes into the
// next clip's run.
export const FAULT_RETRY_PAUSE_S = 600;

// An upload scene whose next presigned target can be pointed at a fault
// sink; with none set, the cloud's own form sink takes the form.
export async function redirectableScene(t, options = {}) {
  const redirect = { to: null };
  const scene = await startUploadScene(t, {
    store: null,
    editPost: (post) => (redirect.to ? { ...post, url: redirect.to.url } : post),
    ...options,
    env: { QX_ENV_VIDEO_UPLOD_RETRY_TIME: String(FAULT_RETRY_PAUSE_S), ...(options.env || {}) },
  });
  return { scene, redirect };
}

// An upload held at the store: a fault scene whose next form goes to a sink
// that stops reading after its first 64 KiB (`sink`: other options for it),
// and a clip of `size` bytes on its way there. Resolves once the sink has
// stopped reading, with the scene, its redirect, the sink, the clip and the
// marks taken before event 20.
export async function heldUpload(t, { label, size = 16 * 1024 * 1024, sink: sinkOptions = {}, scene: sceneOptions = {} }) {
  const { scene, redirect } = await redirectableScene(t, sceneOptions);
  const sink = await startUploadSink(t, scene.ca, { stopReadingAfter: 64 * 1024, answer: { code: 204 }, ...sinkOptions });
  redirect.to = sink;
  await scene.signIn();
  const video = recordVideo(t, { label, size });
  await scene.sendEventNode(video);
  const since = await scene.uploadAll();
  await sink.stopped;
  return { scene, redirect, sink, video, since };
}

// Splits a multipart/form-data body into its parts, in order:
// [{ name, filename, contentType, headers, body: Buffer }].
export function parseMultipart(body, contentTypeHeader) {
  const m = /boundary=(?:"([^"]+)"|([^;\s]+))/.exec(contentTypeHeader || '');
  if (!m) throw new Error(`no multipart boundary in ${contentTypeHeader}`);
  const delimiter = Buffer.from(`--${m[1] || m[2]}`);
  const parts = [];
  let at = body.indexOf(delimiter);
  while (at >= 0) {
    const start = at + delimiter.length;
    if (body.subarray(start, start + 2).toString() === '--') break;
    const next = body.indexOf(delimiter, start);
    if (next < 0) throw new Error('multipart body ends without its closing delimiter');
    // Each part: CRLF, headers, CRLF CRLF, content, CRLF before the next delimiter.
    const raw = body.subarray(start + 2, next - 2);
    const split = raw.indexOf('\r\n\r\n');
    const headers = raw.subarray(0, split).toString().split('\r\n');
    const header = (name) => {
      const line = headers.find((h) => h.toLowerCase().startsWith(`${name.toLowerCase()}:`));
      return line ? line.slice(name.length + 1).trim() : undefined;
    };
    const disposition = header('Content-Disposition') || '';
    parts.push({
      name: (/\bname="([^"]*)"/.exec(disposition) || [])[1],
      filename: (/\bfilename="([^"]*)"/.exec(disposition) || [])[1],
      contentType: header('Content-Type'),
      headers,
      body: raw.subarray(split + 4),
    });
    at = next;
  }
  return parts;
}
