#!/usr/bin/env node
// The RTOS and the cloud for a daemon that runs elsewhere, as the packaged
// service of a booted container does: the store and the test cloud on this
// machine's loopback (the container shares its network), the CA's PEM copied
// to LINK_DIR/ca.pem, the video recorded into SD_DIR (the container's
// /tmp/SD0), and the RTOS simulator listening on LINK_DIR/event.sock until
// the daemon connects and the scenario has run to the upload's status frame.
// Exits 0 once the stored object equals the video.
//
//   node testbed/systemd_upload.mjs RTOS_SIM_BIN LINK_DIR SD_DIR
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { makeVideo, run, scenario, startUploadBed } from './upload_road.mjs';

const [simBin, linkDir, sdDir] = process.argv.slice(2);
if (!simBin || !linkDir || !sdDir) {
  console.error('usage: systemd_upload.mjs RTOS_SIM_BIN LINK_DIR SD_DIR');
  process.exit(2);
}

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'mediarelay-systemd-'));
const bed = await startUploadBed(work, (line) => console.log(`upload: ${line}`));
fs.copyFileSync(bed.ca.caCertPath, path.join(linkDir, 'ca.pem'));
const video = makeVideo(sdDir);
const scenarioFile = path.join(work, 'scenario.txt');
fs.writeFileSync(scenarioFile, scenario(bed.cloud.url, video));

let failed = false;
try {
  const sim = run(simBin, ['--socket', path.join(linkDir, 'event.sock'), scenarioFile], {}, 'rtos   | ');
  const { code } = await sim.exited;
  if (code !== 0) throw new Error(`the RTOS simulator ended with ${code}`);
  await bed.checkStored(video);
} catch (err) {
  failed = true;
  console.error(`upload: FAILED: ${err.message}`);
} finally {
  await bed.close();
  fs.rmSync(video.file, { force: true });
  fs.rmSync(work, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
