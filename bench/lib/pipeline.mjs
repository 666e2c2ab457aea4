// The real daemon under the benchmark, started by the end-to-end suite's
// launcher with its RTOS peer: read through /proc while it idles,
// acknowledges events and runs its upload pipeline against the benchmark's
// nginx.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';

import { EV, MSG, nodeData, userInfo } from '../../tests/e2e/lib/events.mjs';
import { startScene } from '../../tests/e2e/lib/scene.mjs';
import { openScope } from '../../tests/e2e/lib/scope.mjs';
import { sleep } from '../../tests/e2e/lib/timeouts.mjs';

// A daemon of `binary` connected to its RTOS peer, with the bench CA as its
// trust bundle. Returns { pid, peer, daemon, stop() }.
export async function startBenchDaemon(binary, caBundle) {
  const scope = openScope();
  try {
    const scene = await startScene(scope.t, { cloud: false, caBundle, bin: binary });
    return { pid: scene.daemon.pid, peer: scene.peer, daemon: scene.daemon, stop: scope.close };
  } catch (err) {
    await scope.close();
    throw err;
  }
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

// The kernel counts utime and stime in these ticks (100 a second, mostly).
const ticksPerSecond = Number(execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }).trim());

// utime + stime of the whole process from /proc/<pid>/stat, in milliseconds.
export function cpuTicksMs(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  // The command name may hold spaces and parentheses; the fields follow the last ')'.
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return ((Number(fields[11]) + Number(fields[12])) * 1000) / ticksPerSecond;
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
// generator), so the events land at scattered moments of the worker's wait
// (once a one-second poll), the same ones on every run.
function* pauses(seed = 12345) {
  let x = seed;
  for (;;) {
    x = (x * 1103515245 + 12345) % 2147483648;
    yield Math.floor((x / 2147483648) * 1000);
  }
}

// Sensor info: an event the message worker only acknowledges.
const SENSOR_INFO = 7;

// Event 7 -> acknowledgement frame, `count` times; latencies in ms.
export async function ackLatencies(daemon, count) {
  const latencies = [];
  const pause = pauses();
  for (let i = 0; i < count; i++) {
    await sleep(pause.next().value);
    const since = daemon.peer.mark();
    const sent = Date.now();
    await daemon.peer.send(SENSOR_INFO, '{"sensor":"ready"}');
    const frame = await daemon.peer.waitFrame(MSG.VIDEO_UPLOAD_DONE, 5000, since);
    latencies.push(frame.at - sent);
  }
  return latencies;
}

// User info (event 6) with these base URLs, up to its acknowledgement.
export async function sendUserInfo(daemon, { authBase, apiBase }) {
  const since = daemon.peer.mark();
  await daemon.peer.send(EV.USER_INFO, userInfo({ authBase, api: apiBase, email: 'bench@example.com', password: 'bench-password', serial: 'BENCH000001' }));
  await daemon.peer.waitFrame(MSG.VIDEO_UPLOAD_DONE, 5000, since);
}

export function eventNodePayload(videoName, sizeBytes) {
  return nodeData({
    trip: { num: '3', id: 'trip-20240512-0815-4711' },
    node: { status: 'active', id: '17', type: 'Event' },
    video: { name: videoName, size: String(sizeBytes) },
  });
}

// Event 12 with the video, then event 20; waits for the status update's
// frame. `onStart()` runs just before event 20 goes out. Returns the moments
// (Date.now()) of event 20 and of the frame, and the frame's text.
export async function runPipeline(daemon, video, { onStart = () => {}, timeoutMs = 300000 } = {}) {
  await daemon.peer.send(EV.EVENT_NODE_DATA, eventNodePayload(video.name, video.bytes));
  const since = daemon.peer.mark();
  const log = daemon.daemon.mark();
  onStart();
  const startedAt = Date.now();
  await daemon.peer.send(EV.UPLOAD_ALL);
  const frame = await daemon.peer.waitFrame(MSG.TRIP_NODE_UPLOAD_STATUS, timeoutMs, since);
  const failedMedia = daemon.peer.frames.slice(since).some((f) => f.id === MSG.MEDIA_UPLOAD);
  if (failedMedia || !daemon.daemon.stdout.slice(log.stdout).includes('has been SUCCESSFULLY uploaded')) {
    throw new Error(`pipeline upload of ${video.name} failed: frame ${frame.text}\n${daemon.daemon.describeOutput()}`);
  }
  return { startedAt, frameAt: frame.at, frame: frame.text };
}

// The road of one upload against the sink itself: user info, then the
// pipeline. Returns the daemon's memory at the end and the time from
// upload-all to the status frame.
export async function uploadThroughPipeline(daemon, sink, video, timeoutMs = 300000) {
  await sendUserInfo(daemon, { authBase: sink.authBase, apiBase: sink.apiBase });
  const run = await runPipeline(daemon, video, { timeoutMs });
  return { ...memory(daemon.pid), seconds: (run.frameAt - run.startedAt) / 1000, frame: run.frame };
}
