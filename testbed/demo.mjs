#!/usr/bin/env node
// The road of one upload, played on a PC: a throwaway CA, the S3 store, the
// test cloud, a recorded video in /tmp/SD0, the RTOS simulator and the daemon.
// Prints the dialogue as the RTOS sees it and the daemon's log, then checks
// that the stored object equals the file.
//
//   node testbed/demo.mjs MEDIARELAY_BIN RTOS_SIM_BIN
import { spawn } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { startCloud } from './cloud/cloud.mjs';
import { startStore } from './store/store.mjs';
import { makeTestCa } from './tls/test_ca.mjs';

const [daemonBin, simBin] = process.argv.slice(2);
if (!daemonBin || !simBin) {
  console.error('usage: demo.mjs MEDIARELAY_BIN RTOS_SIM_BIN');
  process.exit(2);
}

const SD_CARD = '/tmp/SD0';
const VIDEO_BYTES = 8 * 1024 * 1024;

function prefixLines(stream, prefix) {
  let pending = '';
  stream.setEncoding('utf8');
  stream.on('data', (chunk) => {
    pending += chunk;
    const lines = pending.split('\n');
    pending = lines.pop();
    for (const line of lines) process.stdout.write(`${prefix}${line}\n`);
  });
  stream.on('end', () => pending && process.stdout.write(`${prefix}${pending}\n`));
}

function makeVideo() {
  fs.mkdirSync(SD_CARD, { recursive: true });
  const name = `DEMO_${Date.now()}.MP4`;
  const file = path.join(SD_CARD, name);
  fs.writeFileSync(file, randomBytes(VIDEO_BYTES));
  return { name, file };
}

function scenario(cloudUrl, video) {
  const userInfo = {
    url: { auth_base: cloudUrl, api: cloudUrl },
    user: { id: 'driver@example.com', password: 'demo-password', device_sn: 'CAM0000001' },
  };
  const node = (type, name) => ({
    trip: { num: '1', id: 'placeholder' },
    node: { status: 'ACTIVE', id: '1', type },
    video: { name, size: String(VIDEO_BYTES) },
    time: { incident_time: '2026-12-20T10:00:00Z', daylight: 'false', offset: '60' },
    sensor: { lat: '52.5200', lon: '13.4050', alt: '34', speed: '50', speed_unit: 'kmh',
      speed_mph: '31', dir: '270' },
    gyro: { x: '0.01', y: '0.02', z: '0.98' },
  });
  const send = (id, payload) => `send ${id}${payload === undefined ? '' : ` ${JSON.stringify(payload)}`}`;
  return [
    '# user info, then the acknowledgement',
    send(6, userInfo), 'expect 0x1000000a 10',
    '# login: the token becomes the bearer header of every later request',
    send(13), 'expect 0x10000001 40',
    '# trip node data, trip init, trip node',
    send(11, node('Trip-Node', 'TRIP_0001.MP4')), 'expect 0x1000000a 10',
    send(14), 'expect 0x10000002 40',
    send(15), 'expect 0x10000003 40',
    '# phone link on Wi-Fi, the event node with its video, then upload all',
    send(8, { status: '2' }),
    send(12, node('Emergency', video.name)),
    'sleep 1.5',
    send(20), 'expect 0x10000007 180',
    '',
  ].join('\n');
}

function run(bin, args, env, prefix) {
  const child = spawn(bin, args, { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
  prefixLines(child.stdout, prefix);
  prefixLines(child.stderr, prefix);
  child.exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  return child;
}

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'mediarelay-demo-'));
const ca = makeTestCa(path.join(work, 'ca'));
console.log('demo: starting the S3 store (radosgw) ...');
const store = await startStore({ dir: path.join(work, 'store'), ca });
const uploadedKeys = [];
const cloud = await startCloud({
  ca,
  presign: async ({ n }) => {
    const key = `videos/node-${n}.mp4`;
    uploadedKeys.push(key);
    const video = await store.presignPost(key, { expiresSeconds: 600, maxBytes: 64 * 1024 * 1024 });
    return { videoLink: video, mapLink: { url: store.endpoint, fields: { key: `maps/node-${n}.json` } } };
  },
});
console.log(`demo: test cloud at ${cloud.url}, store at ${store.endpoint}/${store.bucket}`);
const video = makeVideo();
console.log(`demo: recorded ${video.file} (${VIDEO_BYTES} bytes)`);

const socket = path.join(work, 'event.sock');
const scenarioFile = path.join(work, 'scenario.txt');
fs.writeFileSync(scenarioFile, scenario(cloud.url, video));

let failed = false;
const sim = run(simBin, ['--socket', socket, scenarioFile], {}, 'rtos   | ');
await new Promise((resolve) => setTimeout(resolve, 300));
const daemon = run(daemonBin, [], {
  QX_ENV_EVENT_SOCKET: socket,
  QX_ENV_CA_BUNDLE: ca.caCertPath,
  QX_ENV_VIDEO_UPLOD_RETRY_TIME: '5',
}, 'daemon | ');
try {
  const simResult = await sim.exited;
  if (simResult.code !== 0) throw new Error(`the RTOS simulator ended with ${simResult.code}`);
  const key = uploadedKeys.at(-1);
  const stored = await store.objectSha256(key);
  const local = createHash('sha256').update(fs.readFileSync(video.file)).digest('hex');
  console.log(`demo: stored object ${store.bucket}/${key} sha256 ${stored}`);
  console.log(`demo: local file ${video.name}      sha256 ${local}`);
  if (stored !== local) throw new Error('the stored object differs from the file');
  console.log('demo: the object in the store equals the recorded file');
} catch (err) {
  failed = true;
  console.error(`demo: FAILED: ${err.message}`);
} finally {
  daemon.kill('SIGTERM');
  const { code } = await daemon.exited;
  console.log(`demo: daemon exited with status ${code}`);
  await cloud.close();
  await store.stop();
  fs.rmSync(video.file, { force: true });
  fs.rmSync(work, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
