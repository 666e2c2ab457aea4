#!/usr/bin/env node
// Runs the test cloud until it is killed, for the demo and for a developer
// driving the daemon by hand. Prints one JSON line on standard output,
//   {"url":"https://127.0.0.1:PORT","caCertPath":"...","pid":N}
// and then logs each request on standard error.
//
// Options:
//   --dir DIR        folder for the CA and the server certificate (default: a fresh temp folder)
//   --port N         listen port on 127.0.0.1 (default: any free port)
//   --presign FILE   an ES module exporting presign({ baseUrl, n, record, json }) (or a default
//                    export) that returns { videoLink: { url, fields }, mapLink: { url, fields } }
//   --quiet          no request log
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { pathToFileURL } from 'node:url';
import { parseArgs } from 'node:util';

import { makeTestCa } from '../tls/test_ca.mjs';
import { startCloud } from './cloud.mjs';

const { values } = parseArgs({
  options: {
    dir: { type: 'string' },
    port: { type: 'string' },
    presign: { type: 'string' },
    quiet: { type: 'boolean', default: false },
  },
});

async function loadPresign(file) {
  if (!file) return undefined;
  const mod = await import(pathToFileURL(path.resolve(file)).href);
  const fn = mod.presign || mod.default;
  if (typeof fn !== 'function') throw new Error(`${file} exports no presign function`);
  return fn;
}

const madeDir = !values.dir;
const dir = values.dir || fs.mkdtempSync(path.join(os.tmpdir(), 'mediarelay-cloud-'));
const ca = makeTestCa(dir);
const cloud = await startCloud({
  ca,
  port: values.port ? Number(values.port) : 0,
  presign: await loadPresign(values.presign),
  log: !values.quiet,
});

process.stdout.write(`${JSON.stringify({ url: cloud.url, caCertPath: cloud.caCertPath, pid: process.pid })}\n`);

async function shutDown() {
  await cloud.close();
  if (madeDir) fs.rmSync(dir, { recursive: true, force: true });
  process.exit(0);
}
for (const sig of ['SIGTERM', 'SIGINT', 'SIGHUP']) process.on(sig, shutDown);
