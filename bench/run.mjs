// The benchmark: the daemon against curl on the same work, on loopback.
//
//   node bench/run.mjs BUILD_DIR [--quick] [--size-binary ARCH=PATH ...]
//   node bench/run.mjs BUILD_DIR --link [--quick] [--before PATH] [--after PATH [--after-note TEXT]]
//   node bench/run.mjs --sizes --size-binary ARCH=PATH ...
//
// BUILD_DIR holds a Release build (mediarelay, post-file-bench,
// event-intake-bench, bench-measure). The run writes its raw figures to
// bench/out/results.json and the table to bench/RESULTS.md. --quick runs
// small sizes and few repeats, to try the machinery, and writes the table to
// bench/out/RESULTS-quick.md instead.
//
// --link runs only the pipeline over an emulated phone link (a few minutes)
// and writes its section of bench/RESULTS.md: the daemon of BUILD_DIR (or
// --before PATH) as "before", --after PATH beside it when given (--after-note
// says in the table what that binary was built from).
//
// --size-binary names the unstripped daemon of an architecture (armhf, arm64,
// x86_64); each is stripped and its size goes to the size section. --sizes
// measures only those and writes only that section of bench/RESULTS.md.
import { execFileSync, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { benchLink } from './lib/link.mjs';
import { renderLinkSection, writeLinkSection } from './lib/link_report.mjs';
import { ackLatencies, idleCost, startBenchDaemon, uploadThroughPipeline } from './lib/pipeline.mjs';
import { sinkWaitsForWholeBody, startSink } from './lib/sink.mjs';
import { formFields, GIB, MIB, recordVideo, uploadInitAnswer, uploadSeries } from './lib/uploads.mjs';
import { renderResults } from './lib/report.mjs';
import { renderSizesSection, strippedSizes, writeSizesSection } from './lib/sizes.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));

function parseArgs(argv) {
  const args = { buildDir: null, quick: false, sizeBinaries: {}, sizes: false, link: false, before: null, after: null, afterNote: null };
  for (let i = 0; i < argv.length; i++) {
    if (argv[i] === '--quick') args.quick = true;
    else if (argv[i] === '--size-binary') {
      const [arch, binary] = argv[++i].split(/=(.*)/s);
      args.sizeBinaries[arch] = path.resolve(binary);
    } else if (argv[i] === '--sizes') args.sizes = true;
    else if (argv[i] === '--link') args.link = true;
    else if (argv[i] === '--before') args.before = path.resolve(argv[++i]);
    else if (argv[i] === '--after') args.after = path.resolve(argv[++i]);
    else if (argv[i] === '--after-note') args.afterNote = argv[++i];
    else args.buildDir = argv[i];
  }
  if (!args.buildDir && !args.sizes) throw new Error('usage: node bench/run.mjs BUILD_DIR [--quick] [--size-binary ARCH=PATH ...] [--link [--before PATH] [--after PATH [--after-note TEXT]]] | --sizes --size-binary ARCH=PATH ...');
  return args;
}

function tools(buildDir) {
  const found = {
    daemon: process.env.MEDIARELAY_BIN || path.join(buildDir, 'daemon', 'mediarelay'),
    postFile: path.join(buildDir, 'bench', 'post-file-bench'),
    intake: path.join(buildDir, 'bench', 'event-intake-bench'),
    measure: path.join(buildDir, 'bench', 'bench-measure'),
  };
  for (const [name, file] of Object.entries(found)) {
    if (!fs.existsSync(file)) throw new Error(`${name}: ${file} is missing; build BUILD_DIR first`);
  }
  return found;
}

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
};

// Median MB/s (10^6 bytes per second) and CPU seconds per GiB of a series.
function summarize(samples, bytes) {
  return {
    mbPerS: median(samples.map((s) => bytes / 1e6 / s.wall)),
    cpuSPerGib: median(samples.map((s) => ((s.user + s.sys) * GIB) / bytes)),
    maxrssKib: median(samples.map((s) => s.maxrssKib)),
    peakRssKib: Math.max(...samples.map((s) => s.maxrssKib)),
    runs: samples.length,
  };
}

// The two runs of a pair follow each other, so they meet the machine in the
// same state; the median of the pairs' ratios is steadier than the ratio of
// two medians when the machine's speed drifts over the minutes of a series.
function pairRatios(samples) {
  const pairs = samples.daemon.map((d, i) => ({ d, c: samples.curl[i] }));
  return {
    pairThroughputRatio: median(pairs.map(({ d, c }) => c.wall / d.wall)),
    pairCpuRatio: median(pairs.map(({ d, c }) => (d.user + d.sys) / (c.user + c.sys))),
  };
}

async function benchUploads(t, sink, sizes, runs, logDir) {
  const fields = formFields();
  const rows = [];
  for (const bytes of sizes) {
    const video = recordVideo(`${bytes / MIB}m`, bytes);
    try {
      // One unmeasured pair warms the page cache and the sink's temp files.
      uploadSeries(t, sink, video, fields, 1, logDir);
      const samples = uploadSeries(t, sink, video, fields, runs, logDir);
      rows.push({
        bytes, daemon: summarize(samples.daemon, bytes), curl: summarize(samples.curl, bytes),
        ...pairRatios(samples),
      });
      console.log(`upload ${bytes / MIB} MiB:`, JSON.stringify(rows[rows.length - 1]));
    } finally {
      fs.rmSync(video.file, { force: true });
    }
  }
  return rows;
}

// The daemon process itself through its whole pipeline: peak resident memory
// of a fresh daemon per size, so each peak belongs to one upload.
async function benchPipelineMemory(t, sink, sizes, dir) {
  const rows = [];
  for (const bytes of sizes) {
    const video = recordVideo(`pipe-${bytes / MIB}m`, bytes);
    const daemon = await startBenchDaemon(t.daemon, sink.caCertPath);
    try {
      const result = await uploadThroughPipeline(daemon, sink, video);
      rows.push({ bytes, hwmKib: result.hwmKib, rssAfterKib: result.rssKib, seconds: result.seconds });
      console.log(`pipeline ${bytes / MIB} MiB:`, JSON.stringify(rows[rows.length - 1]));
    } finally {
      await daemon.stop();
      fs.rmSync(video.file, { force: true });
    }
  }
  return rows;
}

async function benchIdle(t, dir, seconds) {
  const daemon = await startBenchDaemon(t.daemon);
  try {
    const idle = await idleCost(daemon, seconds);
    console.log('idle:', JSON.stringify(idle));
    return idle;
  } finally {
    await daemon.stop();
  }
}

async function benchAckLatency(t, dir, count) {
  const daemon = await startBenchDaemon(t.daemon);
  try {
    const latencies = await ackLatencies(daemon, count);
    const result = { count, medianMs: median(latencies), worstMs: Math.max(...latencies) };
    console.log('ack latency:', JSON.stringify(result));
    return result;
  } finally {
    await daemon.stop();
  }
}

// Events per second into cbEvent, standard output to a file; the median of
// `runs` runs.
function benchIntake(t, dir, count, runs) {
  const rates = [];
  for (let i = 0; i < runs; i++) {
    const out = fs.openSync(path.join(dir, `intake-${i}.out`), 'w');
    const run = spawnSync(t.intake, [String(count), path.join(dir, `intake-${i}.sock`)], {
      stdio: ['ignore', out, 'pipe'], encoding: 'utf8',
    });
    fs.closeSync(out);
    const m = /events_per_second=(\d+)/.exec(run.stderr || '');
    if (run.status !== 0 || !m) throw new Error(`event-intake-bench failed: ${run.stderr}`);
    rates.push(Number(m[1]));
  }
  const result = { count, runs, eventsPerS: median(rates) };
  console.log('intake:', JSON.stringify(result));
  return result;
}

function machine() {
  const cpus = os.cpus();
  const curl = execFileSync('curl', ['--version'], { encoding: 'utf8' }).split('\n')[0];
  return {
    cpuModel: cpus[0] ? cpus[0].model : 'unknown', cores: cpus.length,
    memoryGib: Math.round(os.totalmem() / GIB), kernel: os.release(), curl,
    date: new Date().toISOString(),
  };
}

// The link bench alone; its section goes into bench/RESULTS.md (with
// --quick, into bench/out/RESULTS-link-quick.md).
// A binary as the results name it: relative to the clone when inside it,
// else only its build folder's tail, so no machine's own paths get written.
function shownPath(binary) {
  const rel = path.relative(path.dirname(here), binary);
  return rel.startsWith('..') ? `<outside the clone>/${binary.split(path.sep).slice(-3).join('/')}` : rel;
}

async function mainLink(args, t) {
  const daemons = [{ label: 'before', binary: args.before || t.daemon }];
  if (args.after) daemons.push({ label: 'after', binary: args.after, note: args.afterNote });
  const outDir = path.join(here, 'out');
  fs.mkdirSync(outDir, { recursive: true });
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'mr-bench-link-'));
  try {
    const runs = args.quick ? 1 : 5;
    const rows = await benchLink(t, daemons, { runs, clipBytes: 8 * MIB, work });
    const command = ['bash scripts/bench.sh --link', args.quick ? '--quick' : '', args.before ? `--before ${shownPath(args.before)}` : '', args.after ? `--after ${shownPath(args.after)}` : '', args.afterNote ? `--after-note '${args.afterNote}'` : '']
      .filter(Boolean).join(' ');
    const shown = daemons.map((d) => ({ ...d, binary: shownPath(d.binary) }));
    const link = { rows, command, daemons: shown, runs, machine: machine(), date: new Date().toISOString() };
    fs.writeFileSync(path.join(outDir, args.quick ? 'results-link-quick.json' : 'results-link.json'), `${JSON.stringify(link, null, 2)}\n`);
    const section = renderLinkSection(link);
    const target = args.quick ? path.join(outDir, 'RESULTS-link-quick.md') : path.join(here, 'RESULTS.md');
    writeLinkSection(target, section);
    console.log(`\n${section}\nwritten to ${target}`);
  } finally {
    fs.rmSync(work, { recursive: true, force: true });
  }
}

// The size section alone, into bench/RESULTS.md.
function mainSizes(args) {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'mr-bench-sizes-'));
  try {
    const section = renderSizesSection(strippedSizes(args.sizeBinaries, work), new Date().toISOString());
    const target = path.join(here, 'RESULTS.md');
    writeSizesSection(target, section);
    console.log(`\n${section}\nwritten to ${target}`);
  } finally {
    fs.rmSync(work, { recursive: true, force: true });
  }
}

async function main() {
  const args = parseArgs(process.argv.slice(2));
  if (args.sizes) return mainSizes(args);
  const t = tools(path.resolve(args.buildDir));
  if (args.link) return mainLink(args, t);
  const plan = args.quick
    ? { sizes: [8 * MIB, 32 * MIB], runs: 1, memorySizes: [8 * MIB, 32 * MIB], idleS: 5, acks: 5, events: 20000, intakeRuns: 1 }
    : { sizes: [64 * MIB, 256 * MIB, GIB], runs: 15, memorySizes: [64 * MIB, GIB], idleS: 60, acks: 20, events: 200000, intakeRuns: 5 };
  const outDir = path.join(here, 'out');
  fs.mkdirSync(outDir, { recursive: true });
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'mr-bench-'));
  const fields = formFields();
  const sink = await startSink(work, { uploadInitAnswer: (url) => uploadInitAnswer(url, fields) });
  try {
    if (!(await sinkWaitsForWholeBody(sink))) throw new Error('the sink answered before the body was in');
    const results = { machine: machine(), plan };
    results.uploads = await benchUploads(t, sink, plan.sizes, plan.runs, work);
    results.pipelineMemory = await benchPipelineMemory(t, sink, plan.memorySizes, work);
    results.idle = await benchIdle(t, work, plan.idleS);
    results.ack = await benchAckLatency(t, work, plan.acks);
    results.intake = benchIntake(t, work, plan.events, plan.intakeRuns);
    results.sizes = strippedSizes(args.sizeBinaries, work);
    const name = args.quick ? 'results-quick.json' : 'results.json';
    fs.writeFileSync(path.join(outDir, name), `${JSON.stringify(results, null, 2)}\n`);
    const table = renderResults(results);
    const target = args.quick ? path.join(outDir, 'RESULTS-quick.md') : path.join(here, 'RESULTS.md');
    fs.writeFileSync(target, table);
    console.log(`\n${table}\nwritten to ${target}`);
  } finally {
    await sink.stop();
    fs.rmSync(work, { recursive: true, force: true });
  }
}

main().catch((err) => {
  console.error(err.stack || String(err));
  process.exit(1);
});
