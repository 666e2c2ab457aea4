// The upload comparison: the same eight-part form, the same file and the same
// sink, once through the daemon's PostFile (post-file-bench) and once through
// curl -F, each run measured by bench-measure.
import { randomBytes } from 'node:crypto';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

export const SD_CARD = '/tmp/SD0';
export const MIB = 1024 * 1024;
export const GIB = 1024 * MIB;

// The seven text parts of a presigned S3 POST, in the daemon's order, with
// values of the lengths a real store hands out (the Policy a real base64
// policy document).
export function formFields() {
  const policyJson = JSON.stringify({
    expiration: '2024-05-12T09:15:33.000Z',
    conditions: [
      { bucket: 'mediarelay-bench' },
      { key: 'videos/bench/EVT_20240512_081533_0017.mp4' },
      { 'x-amz-algorithm': 'AWS4-HMAC-SHA256' },
      { 'x-amz-credential': 'AKIABENCHEXAMPLE0001/20240512/eu-central-1/s3/aws4_request' },
      { 'x-amz-date': '20240512T081533Z' },
      ['content-length-range', 0, 4294967296],
    ],
  });
  const policy = Buffer.from(policyJson).toString('base64');
  return [
    ['key', 'videos/bench/EVT_20240512_081533_0017.mp4'],
    ['bucket', 'mediarelay-bench'],
    ['X-Amz-Algorithm', 'AWS4-HMAC-SHA256'],
    ['X-Amz-Credential', 'AKIABENCHEXAMPLE0001/20240512/eu-central-1/s3/aws4_request'],
    ['X-Amz-Date', '20240512T081533Z'],
    ['Policy', policy],
    ['X-Amz-Signature', randomBytes(32).toString('hex')],
  ];
}

// Writes a video of `bytes` into the SD card folder: random megabytes, so
// nothing on the way could shrink it. Returns { name, file, bytes }.
export function recordVideo(label, bytes) {
  fs.mkdirSync(SD_CARD, { recursive: true });
  const name = `bench-${process.pid}-${label}.mp4`;
  const file = path.join(SD_CARD, name);
  const block = randomBytes(MIB);
  const fd = fs.openSync(file, 'w');
  try {
    for (let written = 0; written < bytes; written += MIB) {
      fs.writeSync(fd, block, 0, Math.min(MIB, bytes - written));
    }
  } finally {
    fs.closeSync(fd);
  }
  return { name, file, bytes };
}

function readMeasurement(resultFile) {
  const text = fs.readFileSync(resultFile, 'utf8').trim();
  const values = Object.fromEntries(text.split(/\s+/).map((kv) => kv.split('=')).map(([k, v]) => [k, Number(v)]));
  return {
    wall: values.wall_s, user: values.user_s, sys: values.sys_s,
    maxrssKib: values.maxrss_kib, status: values.status,
  };
}

// The command's output files `logBase`.out/.err and bench-measure's result file.
function measureFiles(logBase) {
  const out = fs.openSync(`${logBase}.out`, 'w');
  const err = fs.openSync(`${logBase}.err`, 'w');
  return {
    resultFile: `${logBase}.measure`, stdio: ['ignore', out, err],
    close: () => [out, err].forEach((fd) => fs.closeSync(fd)),
  };
}

// Runs `argv` under bench-measure; its output goes to `logBase`.out/.err.
export function measured(tools, argv, logBase, env = process.env) {
  const files = measureFiles(logBase);
  try {
    spawnSync(tools.measure, [files.resultFile, ...argv], { stdio: files.stdio, env });
  } finally {
    files.close();
  }
  return readMeasurement(files.resultFile);
}

// The same without holding this process up: a link emulator in this process
// must go on carrying the bytes meanwhile.
export async function measuredAsync(tools, argv, logBase, env = process.env) {
  const files = measureFiles(logBase);
  try {
    const child = spawn(tools.measure, [files.resultFile, ...argv], { stdio: files.stdio, env });
    await new Promise((resolve) => child.once('close', resolve));
  } finally {
    files.close();
  }
  return readMeasurement(files.resultFile);
}

export function daemonArgv(tools, sink, video, fields) {
  return [tools.postFile, sink.url, video.name, ...fields.map(([, value]) => value)];
}

// curl's own defaults otherwise; -sS keeps its progress meter out, which
// only spares curl work.
export function curlArgv(sink, video, fields) {
  const argv = ['curl', '-sS', '--fail', '-o', '/dev/null', '-w', '%{http_code}\\n',
    '--cacert', sink.caCertPath];
  for (const [name, value] of fields) argv.push('-F', `${name}=${value}`);
  argv.push('-F', `file=@${video.file}`, sink.url);
  return argv;
}

// One upload by `who` ('daemon' or 'curl'); throws unless the sink took it.
export function uploadOnce(tools, sink, video, fields, who, logBase) {
  const env = { ...process.env, QX_ENV_CA_BUNDLE: sink.caCertPath };
  const argv = who === 'daemon' ? daemonArgv(tools, sink, video, fields) : curlArgv(sink, video, fields);
  const m = measured(tools, argv, logBase, env);
  const out = fs.readFileSync(`${logBase}.out`, 'utf8');
  const ok = m.status === 0 && (who === 'daemon' ? /^Succeeded$/m.test(out) : /^204$/m.test(out));
  if (!ok) {
    throw new Error(`${who} upload of ${video.name} failed (status ${m.status}); see ${logBase}.out/.err`);
  }
  return m;
}

// `runs` pairs, the first of each pair alternating between the two, so that a
// drift of the machine lands on both alike.
export function uploadSeries(tools, sink, video, fields, runs, logDir) {
  const samples = { daemon: [], curl: [] };
  for (let i = 0; i < runs; i++) {
    const order = i % 2 === 0 ? ['daemon', 'curl'] : ['curl', 'daemon'];
    for (const who of order) {
      const logBase = path.join(logDir, `${path.basename(video.name, '.mp4')}-${who}-${i}`);
      samples[who].push(uploadOnce(tools, sink, video, fields, who, logBase));
    }
  }
  return samples;
}

// The upload-init answer of the benchmark's cloud: the service's verdict and
// a presigned target on the sink with the same seven fields curl sends.
export function uploadInitAnswer(url, fields) {
  return JSON.stringify({
    code: 'SUCCESS',
    data: {
      requestID: 'bench-request-0001',
      incidentReportID: 'bench-incident-0001',
      preSignUrl: {
        mapLink: { url, fields: { key: 'maps/bench/EVT_20240512_081533_0017.png' } },
        videoLink: { url, fields: Object.fromEntries(fields) },
      },
    },
  });
}
