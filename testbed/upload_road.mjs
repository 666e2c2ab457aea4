// The road of one upload, shared by the demo and the boot test under systemd:
// the S3 store and the test cloud that presigns into it, a recorded video,
// and the RTOS simulator's scenario from user info to the upload's status.
import { spawn } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';

import { startCloud } from './cloud/cloud.mjs';
import { startStore } from './store/store.mjs';
import { makeTestCa } from './tls/test_ca.mjs';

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

// Runs a program with its output printed line by line behind `prefix`;
// `exited` resolves with its status.
export function run(bin, args, env, prefix) {
  const child = spawn(bin, args, { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
  prefixLines(child.stdout, prefix);
  prefixLines(child.stderr, prefix);
  child.exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  return child;
}

export const VIDEO_BYTES = 8 * 1024 * 1024;

export function makeVideo(sdCard) {
  fs.mkdirSync(sdCard, { recursive: true });
  const name = `DEMO_${Date.now()}.MP4`;
  const file = path.join(sdCard, name);
  fs.writeFileSync(file, randomBytes(VIDEO_BYTES));
  return { name, file };
}

export function scenario(cloudUrl, video) {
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

// A throwaway CA, the store and the cloud under `work`; `log` tells what starts.
export async function startUploadBed(work, log) {
  const ca = makeTestCa(path.join(work, 'ca'));
  log('starting the S3 store (radosgw) ...');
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
  log(`test cloud at ${cloud.url}, store at ${store.endpoint}/${store.bucket}`);
  return {
    ca,
    cloud,
    // Throws unless the last uploaded object equals the video file.
    async checkStored(video) {
      const key = uploadedKeys.at(-1);
      if (!key) throw new Error('no upload was asked for');
      const stored = await store.objectSha256(key);
      const local = createHash('sha256').update(fs.readFileSync(video.file)).digest('hex');
      log(`stored object ${store.bucket}/${key} sha256 ${stored}`);
      log(`local file ${video.name}      sha256 ${local}`);
      if (stored !== local) throw new Error('the stored object differs from the file');
      log('the object in the store equals the recorded file');
    },
    async close() {
      await cloud.close();
      await store.stop();
    },
  };
}
