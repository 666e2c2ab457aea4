// The real daemon under the benchmark: started with a fresh event link whose
// RTOS end is this process, read through /proc while it idles, acknowledges
// events and runs its upload pipeline against the benchmark's nginx.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

import { listenForDaemon } from './rtos_peer.mjs';

export const EVENT = { USER_INFO: 6, SENSOR_INFO: 7, EVENT_NODE_DATA: 12, UPLOAD_ALL: 20 };
export const MSG = { MEDIA_UPLOAD: 0x10000006, UPLOAD_STATUS: 0x10000007, ACK: 0x1000000a };

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Starts the daemon with its log in `dir` and waits until it has connected
// to the event link. Returns { child, pid, peer, stop(), logs }.
export async function startDaemon(binary, dir, label, extraEnv = {}) {
  const socketPath = path.join(dir, `${label}.sock`);
  const peer = await listenForDaemon(socketPath);
  const logs = { out: path.join(dir, `${label}.out`), err: path.join(dir, `${label}.err`) };
  const out = fs.openSync(logs.out, 'w');
  const err = fs.openSync(logs.err, 'w');
  const child = spawn(binary, [], {
    stdio: ['ignore', out, err],
    env: { ...process.env, QX_ENV_EVENT_SOCKET: socketPath, ...extraEnv },
  });
  fs.closeSync(out);
  fs.closeSync(err);
  const exited = new Promise((resolve) => child.once('exit', resolve));
  const timeout = sleep(10000).then(() => { throw new Error(`${label}: daemon did not connect`); });
  await Promise.race([peer.connected, timeout, exited.then(() => { throw new Error(`${label}: daemon exited`); })]);
  const stop = async () => {
    if (child.exitCode === null && child.signalCode === null) {
      child.kill('SIGTERM');
      await exited;
    }
    peer.close();
  };
  return { child, pid: child.pid, peer, stop, logs };
}

// kB figures of /proc/<pid>/status: VmRSS (now) and VmHWM (peak so far).
export function memory(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  const kib = (name) => Number(status.match(new RegExp(`^${name}:\\s+(\\d+) kB`, 'm'))[1]);
  return { rssKib: kib('VmRSS'), hwmKib: kib('VmHWM'), threads: Number(status.match(/^Threads:\s+(\d+)/m)[1]) };
}

// CPU time of every thread of the process so far, in nanoseconds: the
// scheduler's own run-time count, finer than the tick-based utime/stime.
export function cpuNs(pid) {
  let total = 0n;
  for (const tid of fs.readdirSync(`/proc/${pid}/task`)) {
    const text = fs.readFileSync(`/proc/${pid}/task/${tid}/schedstat`, 'utf8');
    total += BigInt(text.split(' ')[0]);
  }
  return total;
}

// CPU the idle daemon uses over `seconds`, after `settleMs` of start-up.
export async function idleCost(daemon, seconds, settleMs = 3000) {
  await sleep(settleMs);
  const afterStart = memory(daemon.pid);
  const before = cpuNs(daemon.pid);
  const t0 = process.hrtime.bigint();
  await sleep(seconds * 1000);
  const used = cpuNs(daemon.pid) - before;
  const wall = process.hrtime.bigint() - t0;
  return {
    idleRssKib: afterStart.rssKib, threads: afterStart.threads,
    cpuMs: Number(used) / 1e6, wallS: Number(wall) / 1e9,
    percentOfCore: (Number(used) / Number(wall)) * 100,
  };
}

// A fixed sequence of pauses in [0, 1000) ms (a small linear congruential
// generator), so the events land at scattered points of the worker's
// one-second poll, the same ones on every run.
function* pauses(seed = 12345) {
  let x = seed;
  for (;;) {
    x = (x * 1103515245 + 12345) % 2147483648;
    yield Math.floor((x / 2147483648) * 1000);
  }
}

// Event 7 -> acknowledgement frame, `count` times; latencies in ms.
export async function ackLatencies(daemon, count) {
  const latencies = [];
  const pause = pauses();
  for (let i = 0; i < count; i++) {
    await sleep(pause.next().value);
    const sent = await daemon.peer.send(EVENT.SENSOR_INFO, '{"sensor":"ready"}');
    const frame = await daemon.peer.frame(MSG.ACK, 5000);
    latencies.push(Number(frame.at - sent) / 1e6);
  }
  return latencies;
}

export function userInfoPayload(sink) {
  return JSON.stringify({
    url: { auth_base: sink.authBase, api: sink.apiBase },
    user: { id: 'bench@example.com', password: 'bench-password', device_sn: 'BENCH000001' },
  });
}

export function eventNodePayload(videoName, sizeBytes) {
  return JSON.stringify({
    trip: { num: '3', id: 'trip-20240512-0815-4711' },
    node: { status: 'active', id: '17', type: 'Event' },
    video: { name: videoName, size: String(sizeBytes) },
    time: { incident_time: '2024-05-12T08:15:33Z', daylight: '1', offset: '+02' },
    sensor: { lat: '52.520008', lon: '13.404954', alt: '34.5', speed: '48', speed_unit: 'kmh', speed_mph: '29', dir: '271' },
    gyro: { x: '0.012', y: '-0.981', z: '0.044' },
  });
}

// The road of one upload: user info, event node data, upload-all; waits for
// the status update's frame. Returns the daemon's memory at the end and the
// time from upload-all to that frame.
export async function uploadThroughPipeline(daemon, sink, video, timeoutMs = 300000) {
  await daemon.peer.send(EVENT.USER_INFO, userInfoPayload(sink));
  await daemon.peer.frame(MSG.ACK, 5000);
  await daemon.peer.send(EVENT.EVENT_NODE_DATA, eventNodePayload(video.name, video.bytes));
  const started = await daemon.peer.send(EVENT.UPLOAD_ALL, '');
  const frame = await daemon.peer.frame(MSG.UPLOAD_STATUS, timeoutMs);
  const seconds = Number(frame.at - started) / 1e9;
  const mem = memory(daemon.pid);
  const log = fs.readFileSync(daemon.logs.out, 'utf8');
  const failedMedia = daemon.peer.unclaimed().some((f) => f.messageId === MSG.MEDIA_UPLOAD);
  if (failedMedia || !/has been SUCCESSFULLY uploaded/.test(log)) {
    throw new Error(`pipeline upload of ${video.name} failed: frame ${frame.text}; see ${daemon.logs.out}`);
  }
  return { ...mem, seconds, frame: frame.text };
}
