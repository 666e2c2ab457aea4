// The benchmark's HTTPS server: Debian's nginx on loopback, configured from
// bench/nginx.conf.in. It is the upload sink for the daemon and for curl alike
// (the whole body lands on a tmpfs before the 204), and the cloud service of
// the daemon's upload pipeline.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import tls from 'node:tls';
import { fileURLToPath } from 'node:url';

import { freePort } from '../../testbed/store/processes.mjs';
import { issueServerCert, makeTestCa } from '../../testbed/tls/test_ca.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const TEMPLATE = path.join(here, '..', 'nginx.conf.in');

// Body files go to a tmpfs so that the sink's disk is never what is measured.
function tmpfsDir(name) {
  const base = '/dev/shm';
  const mounts = fs.readFileSync('/proc/mounts', 'utf8');
  if (!mounts.split('\n').some((line) => line.split(' ')[1] === base && line.split(' ')[2] === 'tmpfs')) {
    throw new Error(`${base} is not a tmpfs`);
  }
  const dir = fs.mkdtempSync(path.join(base, name));
  fs.chmodSync(dir, 0o700);
  return dir;
}

function fillTemplate(values) {
  let text = fs.readFileSync(TEMPLATE, 'utf8');
  for (const [name, value] of Object.entries(values)) text = text.split(`@${name}@`).join(value);
  const left = text.match(/@[A-Z_]+@/);
  if (left) throw new Error(`nginx template: ${left[0]} has no value`);
  return text;
}

// Polls until a TLS handshake on the port succeeds.
async function waitForTls(port, caCertPath, child, deadlineMs = 10000) {
  const ca = fs.readFileSync(caCertPath);
  const until = Date.now() + deadlineMs;
  while (Date.now() < until) {
    if (child.exitCode !== null) throw new Error(`nginx exited with ${child.exitCode}`);
    const ok = await new Promise((resolve) => {
      const socket = tls.connect({ host: '127.0.0.1', port, ca, servername: undefined }, () => {
        socket.end();
        resolve(true);
      });
      socket.on('error', () => resolve(false));
    });
    if (ok) return;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  throw new Error('nginx did not come up');
}

// Starts nginx in `dir`. `uploadInitAnswer(url)` gives the JSON text of the
// upload-init answer for the form's URL. Options for a sink behind a link:
// port (default a free one), uploadUrl (the form's URL the answer names,
// default the sink's own) and keepAlive (keep connections open for later
// requests; off by default, so every request takes a connection of its own).
// Returns { url, apiBase, authBase, caCertPath, stop(), bodyDir, requestLog }.
export async function startSink(dir, { uploadInitAnswer, port: givenPort, uploadUrl, keepAlive = false }) {
  const ca = makeTestCa(path.join(dir, 'ca'), { commonName: 'mediarelay bench CA' });
  const { certPath, keyPath } = issueServerCert(ca, 'sink', ['127.0.0.1']);
  const bodyDir = tmpfsDir('mr-bench-body-');
  const port = givenPort || await freePort();
  const innerPort = await freePort();
  const origin = `https://127.0.0.1:${port}`;
  const url = `${origin}/upload`;
  const answer = uploadInitAnswer(uploadUrl || url);
  if (/['$\\]/.test(answer)) throw new Error('upload-init answer must not hold quote, $ or backslash');

  const conf = path.join(dir, 'nginx.conf');
  fs.writeFileSync(conf, fillTemplate({
    // As root, nginx would hand its workers to "nobody", who cannot write the
    // body folder; the workers keep our user instead.
    USER_LINE: process.getuid() === 0 ? 'user root;' : '',
    DIR: dir, BODY_DIR: bodyDir, PORT: String(port), INNER_PORT: String(innerPort),
    CERT: certPath, KEY: keyPath, UPLOAD_INIT_ANSWER: answer, KEEPALIVE: keepAlive ? '65s' : '0',
  }));
  const check = spawnSync('nginx', ['-t', '-q', '-p', dir, '-c', conf], { encoding: 'utf8' });
  if (check.status !== 0) throw new Error(`nginx -t: ${check.stderr}`);

  const child = spawn('nginx', ['-p', dir, '-c', conf], { stdio: ['ignore', 'ignore', 'inherit'] });
  await waitForTls(port, ca.caCertPath, child);
  const stop = async () => {
    if (child.exitCode === null) {
      const ended = new Promise((resolve) => child.once('exit', resolve));
      child.kill('SIGTERM');
      await ended;
    }
    fs.rmSync(bodyDir, { recursive: true, force: true });
  };
  return {
    url, apiBase: `${origin}/api`, authBase: `${origin}/auth`, caCertPath: ca.caCertPath,
    bodyDir, port, stop, requestLog: path.join(dir, 'requests.log'),
  };
}

// The sink must not answer before the whole body is in: a POST that announces
// more bytes than it sends and then waits must get no answer at all.
export async function sinkWaitsForWholeBody(sink, waitMs = 1500) {
  const ca = fs.readFileSync(sink.caCertPath);
  return new Promise((resolve) => {
    let answered = false;
    const socket = tls.connect({ host: '127.0.0.1', port: sink.port, ca }, () => {
      socket.write([
        'POST /upload HTTP/1.1', `Host: 127.0.0.1:${sink.port}`,
        'Content-Type: application/octet-stream', 'Content-Length: 1000000', '', 'partial body',
      ].join('\r\n'));
    });
    socket.on('data', () => { answered = true; });
    socket.on('error', () => {});
    setTimeout(() => {
      socket.destroy();
      resolve(!answered);
    }, waitMs);
  });
}
