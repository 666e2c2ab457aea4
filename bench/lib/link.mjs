// The upload pipeline over an emulated phone link: the daemon's four cloud
// operations for one clip (event node, upload init, form POST, status
// update) through two relays, one in front of the cloud's host and one in
// front of the store's, both ending at the same nginx. curl sends the same
// four requests in one invocation through the same relays as the reference:
// it keeps its connections and TLS sessions across them.
import fs from 'node:fs';
import path from 'node:path';

import { startRelay } from '../../testbed/link/relay.mjs';
import { freePort } from '../../testbed/store/processes.mjs';
import { cpuNs, cpuTicksMs, eventNodePayload, runPipeline, sendUserInfo, startBenchDaemon } from './pipeline.mjs';
import { startSink } from './sink.mjs';
import { formFields, measuredAsync, MIB, recordVideo, uploadInitAnswer } from './uploads.mjs';

export const LINK_PROFILES = [
  { rttMs: 100, mbitPerS: 10 },
  { rttMs: 50, mbitPerS: 40 },
];
// Cloud and store: the distinct hosts of one pipeline.
const HOSTS = 2;
const TRIP_ID = 'trip-20240512-0815-4711';

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
};

const linkOf = (profile) => ({ delayMs: profile.rttMs / 2, rateBytesPerSec: (profile.mbitPerS * 1e6) / 8 });

// The sink's request log from `offset` on: one entry per connection that
// carried requests, with whether its TLS session was resumed.
function connectionsInLog(logFile, offset) {
  const text = fs.existsSync(logFile) ? fs.readFileSync(logFile, 'utf8').slice(offset) : '';
  const connections = new Map();
  for (const line of text.split('\n').filter(Boolean)) {
    const [connection, , reused] = line.split(' ');
    if (!connections.has(connection)) connections.set(connection, { requests: 0, resumed: reused === 'r' });
    connections.get(connection).requests += 1;
  }
  const all = [...connections.values()];
  return { connections: all.length, full: all.filter((c) => !c.resumed).length, resumed: all.filter((c) => c.resumed).length, requests: all.reduce((n, c) => n + c.requests, 0) };
}

const logSize = (file) => (fs.existsSync(file) ? fs.statSync(file).size : 0);

// What one pipeline (or one curl run) did on the link, from the relays'
// counts and the sink's log since `mark`.
function linkUse(bed, mark) {
  const cloud = bed.cloudRelay.snapshot();
  const store = bed.storeRelay.snapshot();
  const opened = [...bed.cloudRelay.stats.log.slice(mark.cloud.logIndex), ...bed.storeRelay.stats.log.slice(mark.store.logIndex)];
  return {
    cloudConnections: cloud.connections - mark.cloud.connections,
    storeConnections: store.connections - mark.store.connections,
    firstConnectionAt: Math.min(...opened.map((e) => e.openedAt)),
    handshakes: connectionsInLog(bed.sink.requestLog, mark.logOffset),
  };
}

function markLink(bed) {
  return { cloud: bed.cloudRelay.snapshot(), store: bed.storeRelay.snapshot(), logOffset: logSize(bed.sink.requestLog) };
}

async function pipelineRun(bed, binary, video) {
  const daemon = await startBenchDaemon(binary, bed.sink.caCertPath);
  try {
    await sendUserInfo(daemon, { authBase: `${bed.cloudBase}/auth`, apiBase: `${bed.cloudBase}/api` });
    let mark;
    let cpu;
    const run = await runPipeline(daemon, video, {
      onStart: () => {
        mark = markLink(bed);
        cpu = { ticksMs: cpuTicksMs(daemon.pid), ns: cpuNs(daemon.pid) };
      },
    });
    const use = linkUse(bed, mark);
    return {
      seconds: (run.frameAt - run.startedAt) / 1000,
      linkSeconds: (run.frameAt - use.firstConnectionAt) / 1000,
      cpuMs: cpuTicksMs(daemon.pid) - cpu.ticksMs,
      schedCpuMs: Number(cpuNs(daemon.pid) - cpu.ns) / 1e6,
      ...use,
    };
  } finally {
    await daemon.stop();
  }
}

// The four requests of a pipeline in one curl invocation, `--next` between
// them; each part names its own options, as --next resets them.
export function curlPipelineArgv(bed, video, fields) {
  const common = ['-sS', '--fail', '-o', '/dev/null', '-w', '%{http_code}\\n', '--cacert', bed.sink.caCertPath];
  const json = (body) => ['-H', 'Content-Type: application/json', '--data-binary', JSON.stringify(body)];
  const api = `${bed.cloudBase}/api/device/v1/camera/trip`;
  const node = JSON.parse(JSON.stringify(eventNodePayload(video.name, video.bytes)));
  const form = fields.flatMap(([name, value]) => ['-F', `${name}=${value}`]);
  return ['curl',
    ...common, ...json(node), `${api}/${TRIP_ID}/node?deviceType=camera&ut=usr`, '--next',
    ...common, ...json({ nodeId: 'bench-node-0001', videoFile: video.name, deviceType: 'camera' }), `${api}/node/upload/init?deviceType=camera`, '--next',
    ...common, ...form, '-F', `file=@${video.file}`, bed.storeUrl, '--next',
    ...common, '-X', 'PUT', ...json({ requestID: 'bench-request-0001', nodeId: 'bench-node-0001', media_size: String(video.bytes), videoUploadStatus: 'COMPLETED', mapFileUploadStatus: 'COMPLETED', device_serial: 'BENCH000001' }),
    `${api}/node/upload/status_update?deviceType=camera`,
  ];
}

async function curlRun(bed, tools, video, fields, logBase) {
  const mark = markLink(bed);
  const m = await measuredAsync(tools, curlPipelineArgv(bed, video, fields), logBase);
  const out = fs.readFileSync(`${logBase}.out`, 'utf8').trim().split('\n');
  if (m.status !== 0 || out.join(' ') !== '200 200 204 200') {
    throw new Error(`curl pipeline failed (status ${m.status}, codes ${out.join(' ')}); see ${logBase}.err`);
  }
  const use = linkUse(bed, mark);
  return { seconds: m.wall, linkSeconds: m.wall, cpuMs: (m.user + m.sys) * 1000, ...use };
}

function summarize(samples) {
  const pick = (name) => median(samples.map((s) => s[name]));
  return {
    runs: samples.length,
    seconds: pick('seconds'), linkSeconds: pick('linkSeconds'), cpuMs: pick('cpuMs'),
    schedCpuMs: samples[0].schedCpuMs === undefined ? undefined : pick('schedCpuMs'),
    connections: median(samples.map((s) => s.cloudConnections + s.storeConnections)),
    cloudConnections: pick('cloudConnections'), storeConnections: pick('storeConnections'),
    fullHandshakes: median(samples.map((s) => s.handshakes.full)),
    resumedHandshakes: median(samples.map((s) => s.handshakes.resumed)),
    requests: median(samples.map((s) => s.handshakes.requests)),
  };
}

// daemons: [{ label, binary }]. Returns one row per link profile:
// { profile, bareSeconds, curl, daemons: { label: summary } }.
export async function benchLink(tools, daemons, { runs, clipBytes, work }) {
  const fields = formFields();
  const port = await freePort();
  const cloudRelay = await startRelay({ targetPort: port });
  const storeRelay = await startRelay({ targetPort: port });
  const storeUrl = `https://127.0.0.1:${storeRelay.port}/upload`;
  const sink = await startSink(path.join(work, 'link'), {
    port, uploadUrl: storeUrl, keepAlive: true, uploadInitAnswer: (url) => uploadInitAnswer(url, fields),
  });
  const bed = { sink, cloudRelay, storeRelay, storeUrl, cloudBase: `https://127.0.0.1:${cloudRelay.port}` };
  const video = recordVideo(`link-${clipBytes / MIB}m`, clipBytes);
  const rows = [];
  try {
    for (const profile of LINK_PROFILES) {
      const link = linkOf(profile);
      cloudRelay.configure(link);
      storeRelay.configure(link);
      const samples = { curl: [], ...Object.fromEntries(daemons.map((d) => [d.label, []])) };
      for (let i = 0; i < runs; i++) {
        // curl and each daemon in turn, the order turning each run.
        const order = ['curl', ...daemons.map((d) => d.label)];
        for (let k = 0; k < order.length; k++) {
          const who = order[(k + i) % order.length];
          const logBase = path.join(work, `link-${profile.rttMs}ms-${who}-${i}`);
          const binary = daemons.find((d) => d.label === who)?.binary;
          const sample = who === 'curl' ? await curlRun(bed, tools, video, fields, logBase) : await pipelineRun(bed, binary, video);
          samples[who].push(sample);
          console.log(`link ${profile.rttMs} ms ${profile.mbitPerS} Mbit/s ${who} #${i}:`, JSON.stringify(sample));
        }
      }
      rows.push({
        profile, hosts: HOSTS, clipBytes,
        bareSeconds: clipBytes / link.rateBytesPerSec,
        curl: summarize(samples.curl),
        daemons: Object.fromEntries(daemons.map((d) => [d.label, summarize(samples[d.label])])),
      });
    }
  } finally {
    fs.rmSync(video.file, { force: true });
    await sink.stop();
    await cloudRelay.stop();
    await storeRelay.stop();
  }
  return rows;
}
