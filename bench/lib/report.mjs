// bench/RESULTS.md from one run's figures, with the targets each is held to.
// The hand-written reading of the profile (bench/analysis.md) follows the
// tables, so a new run keeps it.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { linkSectionOf } from './link_report.mjs';
import { renderSizesSection } from './sizes.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const MIB = 1024 * 1024;

// Rounding can leave a sign on zero (-0.0); a difference that small is none.
const f1 = (x) => (Math.abs(x) < 0.05 ? 0 : x).toFixed(1);
const f2 = (x) => x.toFixed(2);
const f3 = (x) => x.toFixed(3);
const mib = (kib) => f1(kib / 1024);
const verdict = (ok) => (ok ? 'met' : '**missed**');
const sizeName = (bytes) => (bytes >= 1024 * MIB ? `${bytes / (1024 * MIB)} GiB` : `${bytes / MIB} MiB`);

function uploadTable(uploads) {
  const lines = [
    '| file | daemon MB/s | curl MB/s | ratio | pair ratio | daemon CPU s/GiB | curl CPU s/GiB | CPU ratio | pair CPU ratio | daemon peak RSS MiB | curl peak RSS MiB |',
    '|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|',
  ];
  for (const row of uploads) {
    const { daemon: d, curl: c } = row;
    lines.push(`| ${sizeName(row.bytes)} | ${f1(d.mbPerS)} | ${f1(c.mbPerS)} | ${f2(d.mbPerS / c.mbPerS)} | ${f2(row.pairThroughputRatio)} | `
      + `${f3(d.cpuSPerGib)} | ${f3(c.cpuSPerGib)} | ${f2(d.cpuSPerGib / c.cpuSPerGib)} | ${f2(row.pairCpuRatio)} | `
      + `${mib(d.peakRssKib)} | ${mib(c.peakRssKib)} |`);
  }
  return lines.join('\n');
}

function pipelineTable(rows) {
  const lines = ['| file | daemon peak RSS (VmHWM) MiB | RSS after the upload MiB | upload-all to status frame s |', '|---|---:|---:|---:|'];
  for (const r of rows) lines.push(`| ${sizeName(r.bytes)} | ${mib(r.hwmKib)} | ${mib(r.rssAfterKib)} | ${f1(r.seconds)} |`);
  return lines.join('\n');
}

function targets(results) {
  const uploads = results.uploads;
  const throughputOk = uploads.every((r) => r.pairThroughputRatio >= 1);
  const cpuOk = uploads.every((r) => r.pairCpuRatio <= 1);
  const small = uploads[0];
  const large = uploads[uploads.length - 1];
  const streamedKib = large.daemon.peakRssKib - small.daemon.peakRssKib;
  const pipe = results.pipelineMemory;
  const pipeGrowthKib = pipe[pipe.length - 1].hwmKib - pipe[0].hwmKib;
  const belowCurl = large.daemon.peakRssKib < large.curl.peakRssKib;
  const idleOk = results.idle.percentOfCore < 0.1;
  return [
    '| target | figure | verdict |',
    '|---|---|---|',
    `| throughput >= curl on every size | pair ratios ${uploads.map((r) => f2(r.pairThroughputRatio)).join(', ')} | ${verdict(throughputOk)} |`,
    `| CPU per GiB <= curl on every size | pair ratios ${uploads.map((r) => f2(r.pairCpuRatio)).join(', ')} | ${verdict(cpuOk)} |`,
    `| ${sizeName(large.bytes)} peak within 1 MiB of ${sizeName(small.bytes)} peak (upload program) | ${f1(streamedKib / 1024)} MiB apart | ${verdict(Math.abs(streamedKib) <= 1024)} |`,
    `| the same for the daemon process (pipeline) | ${f1(pipeGrowthKib / 1024)} MiB apart | ${verdict(Math.abs(pipeGrowthKib) <= 1024)} |`,
    `| peak below curl's on ${sizeName(large.bytes)} | ${mib(large.daemon.peakRssKib)} vs ${mib(large.curl.peakRssKib)} MiB | ${verdict(belowCurl)} |`,
    `| idle under 0.1% of one core | ${f3(results.idle.percentOfCore)}% | ${verdict(idleOk)} |`,
  ].join('\n');
}

export function renderResults(results) {
  const m = results.machine;
  const analysisFile = path.join(here, '..', 'analysis.md');
  const analysis = fs.existsSync(analysisFile) ? fs.readFileSync(analysisFile, 'utf8') : '';
  // The emulated link's section comes from its own runs (--link); keep it.
  const resultsFile = path.join(here, '..', 'RESULTS.md');
  const link = fs.existsSync(resultsFile) ? linkSectionOf(fs.readFileSync(resultsFile, 'utf8')) : '';
  return `# Benchmark results

The last full run of \`bash scripts/bench.sh\` (Release build, loopback, HTTPS with TLS
verified against the benchmark's own CA). The sink is Debian's nginx, which reads each whole
request body into a file on a tmpfs before it answers 204.

## Machine
- CPU: ${m.cpuModel}, ${m.cores} logical cores, ${m.memoryGib} GiB memory
- Kernel ${m.kernel}; ${m.curl}
- Run at ${m.date}

## Commands
- \`bash scripts/bench.sh\`: installs nginx and valgrind, builds \`build/bench-release\`
  (and, for the sizes, the daemon RelWithDebInfo for x86-64 and for each ARM architecture
  whose cross compiler is installed), runs \`node bench/run.mjs\`.
- Daemon upload: \`post-file-bench URL VIDEO_NAME KEY BUCKET X-AMZ-ALGORITHM X-AMZ-CREDENTIAL
  X-AMZ-DATE POLICY X-AMZ-SIGNATURE\` (builds the upload target and calls \`PostFile\` as the
  upload worker does, file from \`/tmp/SD0/\`, \`QX_ENV_CA_BUNDLE\` = the bench CA).
- curl: \`curl -sS --fail -o /dev/null -w '%{http_code}\\n' --cacert CA -F key=... -F bucket=...
  -F X-Amz-Algorithm=... -F X-Amz-Credential=... -F X-Amz-Date=... -F Policy=...
  -F X-Amz-Signature=... -F file=@/tmp/SD0/VIDEO URL\`, the same values.
- Each measured under \`bench-measure\` (fork, exec, wait4: wall time, user and system CPU,
  peak resident set).

## Upload: the daemon's PostFile against curl -F
The same eight form parts, the same file, the same sink. Each figure is the median of
${results.plan.runs} runs, daemon and curl alternating (one unmeasured pair first). MB/s is
10^6 bytes of file per wall-clock second; CPU is user + system time of the whole process from
the kernel's accounting (wait4), scaled to one GiB of file; peak RSS is the process's maximum
resident set. "ratio" divides the two medians; "pair ratio" is the median of the ratios
of each pair's two back-to-back runs (curl's time over the daemon's; the daemon's CPU over
curl's), which the machine's drift over a series cannot tilt; the targets are judged by it.

${uploadTable(results.uploads)}

## Memory of the daemon process through its whole pipeline
A fresh daemon per file: user info, event node, upload-all; the event node, upload init, form
POST and status update against the same nginx. Resident memory when idle after start-up:
${mib(results.idle.idleRssKib)} MiB (${results.idle.threads} threads).

${pipelineTable(results.pipelineMemory)}

## Idle, events and acknowledgements
| figure | value |
|---|---:|
| CPU of the idle daemon over ${f1(results.idle.wallS)} s | ${f1(results.idle.cpuMs)} ms (${f3(results.idle.percentOfCore)}% of one core) |
| event-node events (event 12) per second into cbEvent, log to a file (median of ${results.intake.runs} runs of ${results.intake.count}) | ${Math.round(results.intake.eventsPerS).toLocaleString('en-US')} |
| event 7 to its acknowledgement frame, median of ${results.ack.count} | ${f1(results.ack.medianMs)} ms |
| the same, worst | ${f1(results.ack.worstMs)} ms |

The message worker wakes on its event (a condition variable, no poll), so the
acknowledgement leaves within milliseconds; \`node bench/latency.mjs DAEMON\` measures it and
event 20 to the pipeline's first request on their own.

## Targets
${targets(results)}

${link ? `${link}\n` : ''}${renderSizesSection(results.sizes, m.date)}
${analysis}`;
}
