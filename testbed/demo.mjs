#!/usr/bin/env node
// The road of one upload, played on a PC: a throwaway CA, the S3 store, the
// test cloud, a recorded video in /tmp/SD0, the RTOS simulator and the daemon.
// Prints the dialogue as the RTOS sees it and the daemon's log, then checks
// that the stored object equals the file.
//
//   node testbed/demo.mjs MEDIARELAY_BIN RTOS_SIM_BIN
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { VIDEO_BYTES, makeVideo, run, scenario, startUploadBed } from './upload_road.mjs';

const [daemonBin, simBin] = process.argv.slice(2);
if (!daemonBin || !simBin) {
  console.error('usage: demo.mjs MEDIARELAY_BIN RTOS_SIM_BIN');
  process.exit(2);
}

const SD_CARD = '/tmp/SD0';

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'mediarelay-demo-'));
const bed = await startUploadBed(work, (line) => console.log(`demo: ${line}`));
const { ca, cloud } = bed;
const video = makeVideo(SD_CARD);
console.log(`demo: recorded ${video.file} (${VIDEO_BYTES} bytes)`);

const socket = path.join(work, 'event.sock');
const scenarioFile = path.join(work, 'scenario.txt');
fs.writeFileSync(scenarioFile, scenario(cloud.url, video));

let failed = false;
const sim = run(simBin, ['--socket', socket, scenarioFile], {}, 'rtos   | ');
await new Promise((resolve) => setTimeout(resolve, 300));
const daemon = run(daemonBin, [], {
  QX_ENV_EVENT_SOCKET: socket,
  QX_ENV_CA_BUNDLE: ca.caCertPath,
  QX_ENV_VIDEO_UPLOD_RETRY_TIME: '5',
}, 'daemon | ');
try {
  const simResult = await sim.exited;
  if (simResult.code !== 0) throw new Error(`the RTOS simulator ended with ${simResult.code}`);
  await bed.checkStored(video);
} catch (err) {
  failed = true;
  console.error(`demo: FAILED: ${err.message}`);
} finally {
  daemon.kill('SIGTERM');
  const { code } = await daemon.exited;
  console.log(`demo: daemon exited with status ${code}`);
  await bed.close();
  fs.rmSync(video.file, { force: true });
  fs.rmSync(work, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
