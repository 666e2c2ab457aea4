// What a long-running daemon must not do: keep memory from one request to
// the next. Under LeakSanitizer a few hundred whole upload pipelines end in a
// heap check at SIGTERM; in the plain build the resident size after a
// thousand requests is compared with the one after the first few.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { test } from 'node:test';

import { EV, MSG, nodeData, parkingReport, statusText } from './lib/events.mjs';
import { isAsanBuild, isTsanBuild, scaled } from './lib/timeouts.mjs';
import { recordVideo, startUploadScene } from './lib/upload_scene.mjs';

// The upload worker serves one command per pass and sleeps a second after
// each, so a pipeline costs a little over a second however fast the cloud.
const PIPELINES = 200;
const RSS_BASELINE_REQUESTS = 10;
const RSS_REQUESTS = 1000;
const RSS_GROWTH_LIMIT_KIB = 1024;

// Keeps a command waiting in one worker's slot: the next is posted as soon
// as the worker's entry line shows that it took the one before, so the
// worker never idles through a pass. Node events go just ahead of their
// command, whose code then replaces the one they posted.
// step(i) gives { before: [[event, payload], ...], event, payload, entry, frame };
// `posted` counts the commands per answering frame id.
function commandFeeder(scene, step, posted) {
  const { peer, daemon } = scene;
  let count = 0;
  // Posts commands until enough(count) holds; a later call goes on from there.
  async function run(enough) {
    while (!enough(count)) {
      const { before = [], event, payload, entry, frame } = step(count);
      const mark = daemon.mark();
      for (const [id, payload] of before) await peer.send(id, payload);
      await peer.send(event, payload);
      await daemon.waitOutput(`==> ${entry}`, scaled(30000), { stream: 'stdout', since: mark });
      posted.set(frame, (posted.get(frame) || 0) + 1);
      count += 1;
    }
  }
  return {
    run,
    get count() {
      return count;
    },
  };
}

// Resolves once every posted command has its frame (from index `since` on).
async function waitAnswered(peer, posted, since) {
  for (const [id, count] of posted) {
    const answered = () => peer.frames.slice(since).filter((f) => f.id === id).length >= count;
    if (!answered()) await peer.waitFrame((f) => f.id === id && answered(), scaled(60000), since);
  }
}

function pipelineStep(video) {
  return (i) => {
    // By turns through the node endpoint and the mayday endpoint.
    const type = i % 2 ? 'MayDay' : 'Emergency';
    const node = nodeData({ node: { type }, trip: { id: `trip-res-${i}` }, video: { name: video.name, size: String(video.size) } });
    return { before: [[EV.EVENT_NODE_DATA, node]], event: EV.UPLOAD_ALL, entry: 'CreateTripNodeEvent\n', frame: MSG.TRIP_NODE_UPLOAD_STATUS };
  };
}

test('a few hundred whole upload pipelines leave no leak', {
  skip: !isAsanBuild && 'needs the Asan build (LeakSanitizer)',
  timeout: scaled(200000),
}, async (t) => {
  const scene = await startUploadScene(t, {
    store: null,
    env: { ASAN_OPTIONS: `${process.env.ASAN_OPTIONS || ''}:detect_leaks=1` },
  });
  const { cloud, peer, daemon } = scene;
  const video = recordVideo(t, { label: 'leak', size: 64 * 1024 + 5 });
  await scene.signIn();
  await peer.send(EV.CONNECTION_STATUS, { status: '2' });

  const since = peer.mark();
  const posted = new Map();
  await commandFeeder(scene, pipelineStep(video), posted).run((n) => n >= PIPELINES);
  await waitAnswered(peer, posted, since);

  const reports = peer.frames.slice(since);
  assert.deepEqual(reports.map((f) => f.text), Array.from({ length: PIPELINES }, (_, i) => statusText(1, 200, `request-${i + 1}`)),
    'each pipeline ends in its own status frame and no step failed');
  const posts = cloud.requestsTo('storage');
  assert.equal(posts.length, PIPELINES);
  assert.ok(posts.every((p) => p.bodyBytes.includes(video.bytes)), 'every form carried the whole video');
  assert.equal(cloud.requestsTo('tripNode').length + cloud.requestsTo('mayday').length, PIPELINES);

  const exit = await daemon.stop();
  assert.equal(daemon.sanitizerReport(), null);
  assert.deepEqual({ code: exit.code, signal: exit.signal }, { code: 0, signal: null }, daemon.describeOutput());
});

// The resident size of a process whose own pages are the daemon's: an
// emulator (the ARM run's qemu-arm launcher) or a sanitizer runtime would
// show its own memory instead. Null when the daemon does not run natively.
function nativeDaemonBinary() {
  const bin = process.env.MEDIARELAY_BIN;
  if (!bin || !fs.existsSync(bin)) return bin;  // startScene reports it
  const machine = (file) => {
    const head = Buffer.alloc(20);
    const fd = fs.openSync(file, 'r');
    try {
      fs.readSync(fd, head, 0, head.length, 0);
    } finally {
      fs.closeSync(fd);
    }
    const elf = head.subarray(0, 4).equals(Buffer.from([0x7f, 0x45, 0x4c, 0x46]));
    return elf ? head.readUInt16LE(18) : null;
  };
  return machine(bin) !== null && machine(bin) === machine(process.execPath) ? bin : null;
}

function residentKib(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  const m = /^VmRSS:\s+(\d+) kB$/m.exec(status);
  assert.ok(m, `no VmRSS in /proc/${pid}/status`);
  return Number(m[1]);
}

const nativeBin = nativeDaemonBinary();
const rssSkip = (isAsanBuild || isTsanBuild) ? 'a sanitizer runtime holds memory of its own'
  : nativeBin === null ? 'the daemon runs under an emulator, whose memory is not the daemon\'s' : false;

function messageStep(i) {
  // Trip node data ahead of each command: the position goes into the
  // environment every time.
  const data = nodeData({ trip: { id: `trip-rss-${i}` }, sensor: { lat: `${i % 90}.${i}`, lon: `${i % 180}.${i}` } });
  const before = [[EV.TRIP_NODE_DATA, data]];
  switch (i % 3) {
    case 0: return { before, event: EV.USER_LOGIN, entry: 'UserLogin\n', frame: MSG.USER_LOGIN };
    case 1: return { before, event: EV.TRIP_INIT, entry: 'TripInit\n', frame: MSG.TRIP_INIT };
    default: return { before, event: EV.CREATE_TRIP_NODE, entry: 'CreateTripNode\n', frame: MSG.CREATE_TRIP_NODE };
  }
}

function uploadStep(video) {
  const pipeline = pipelineStep(video);
  return (i) => {
    if (i % 10 !== 9) return pipeline(i);
    return { event: EV.PARKING_MODE, payload: parkingReport({ mode: `PARKED-${i}` }), entry: 'ParkingMode[', frame: MSG.PARKING_MODE };
  };
}

test('the resident size after a thousand requests is within 1 MiB of the size after the first few', {
  skip: rssSkip,
  timeout: 600000,
}, async (t) => {
  const scene = await startUploadScene(t, { store: null });
  const { cloud, peer, daemon } = scene;
  // The pid must be the daemon's own process, not a launcher's.
  assert.equal(fs.realpathSync(`/proc/${daemon.pid}/exe`), fs.realpathSync(nativeBin));
  const video = recordVideo(t, { label: 'rss', size: 64 * 1024 + 9 });
  await scene.signIn();
  await peer.send(EV.CONNECTION_STATUS, { status: '2' });
  const since = peer.mark();
  const posted = new Map();
  const messages = commandFeeder(scene, messageStep, posted);
  const uploads = commandFeeder(scene, uploadStep(video), posted);

  // Both workers fed until `target` requests and each has served `minimum`
  // commands; then both are let finish, so that no transfer is in flight
  // and nothing of one is still held when the size is read.
  async function runUntil(target, minimum) {
    const enough = (n) => n >= minimum && cloud.requests.length >= target;
    await Promise.all([messages.run(enough), uploads.run(enough)]);
    await waitAnswered(peer, posted, since);
    await scene.logBarrier();
    return { requests: cloud.requests.length, kib: residentKib(daemon.pid) };
  }

  // Every message command and both node endpoints have run once before
  // the first figure: what the first use of a path keeps is not growth.
  const first = await runUntil(RSS_BASELINE_REQUESTS, 3);
  // The figures between show in the log whether a growth is steady or a
  // step; only the last one is judged.
  const samples = [first];
  for (const target of [250, 500, 750, RSS_REQUESTS]) samples.push(await runUntil(target, 0));
  const last = samples.at(-1);
  t.diagnostic(`VmRSS in KiB after n requests: ${samples.map((x) => `${x.requests}: ${x.kib}`).join(', ')}`);
  assert.ok(last.kib - first.kib <= RSS_GROWTH_LIMIT_KIB,
    `grew by ${last.kib - first.kib} KiB from ${first.requests} to ${last.requests} requests`);

  // Every command was answered, and each with success.
  const frames = peer.frames.slice(since).filter((f) => f.id !== MSG.VIDEO_UPLOAD_DONE);
  assert.equal(frames.length, [...posted.values()].reduce((a, b) => a + b, 0));
  for (const f of frames) assert.equal(f.json && f.json.code, 1, `frame ${f.id.toString(16)}: ${f.text}`);
});
