// The scenario the README hands an RTOS developer (tools/scenarios/), played
// by rtos-sim against the daemon and the test cloud as the README starts
// them: every expect of the file is met and the clip is stored. The file's
// cloud address and clip name are put in place as a developer would edit them.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { startDaemon } from './lib/daemon.mjs';
import { startTestCloud } from './lib/scene.mjs';
import { defer } from './lib/scope.mjs';
import { makeTempDir } from './lib/tempdir.mjs';
import { scaled } from './lib/timeouts.mjs';

const buildDir = process.env.MEDIARELAY_BUILD_DIR;
const simBin = buildDir && path.join(buildDir, 'tools', 'rtos-sim');
const skip = !buildDir ? 'needs MEDIARELAY_BUILD_DIR (ctest sets it)' : !fs.existsSync(simBin) && `no ${simBin}`;
const scenarioFile = path.resolve(path.dirname(new URL(import.meta.url).pathname), '../../tools/scenarios/one-upload.txt');
const SD_CARD = '/tmp/SD0';

test('the shipped scenario drives one upload from the account to the stored clip', { skip, timeout: scaled(240000) }, async (t) => {
  const dir = makeTempDir(t);
  const cloud = await startTestCloud(t, { dir: path.join(dir, 'cloud') });
  const text = fs.readFileSync(scenarioFile, 'utf8');
  const clip = /"video":\{"name":"(DEMO_[^"]+)","size":"(\d+)"\}/.exec(text.split('\nsend 12 ')[1] ?? '');
  assert.ok(clip, 'event 12 of the scenario names its clip and size');
  assert.match(text, /https:\/\/127\.0\.0\.1:8443/, 'the README starts the cloud on port 8443');
  const name = `e2e-scenario-${process.pid}-${Date.now()}.MP4`;
  const video = path.join(SD_CARD, name);
  fs.mkdirSync(SD_CARD, { recursive: true });
  fs.writeFileSync(video, Buffer.alloc(Number(clip[2]), 7));
  defer(t, () => fs.rmSync(video, { force: true }));
  const played = path.join(dir, 'scenario.txt');
  fs.writeFileSync(played, text.replaceAll('https://127.0.0.1:8443', cloud.url).replaceAll(clip[1], name));

  const socketPath = path.join(dir, 'event.sock');
  const sim = spawn(simBin, ['--socket', socketPath, played], { stdio: ['ignore', 'pipe', 'pipe'] });
  defer(t, () => sim.exitCode === null && sim.kill('SIGKILL'));
  let dialogue = '';
  sim.stdout.setEncoding('utf8').on('data', (chunk) => (dialogue += chunk));
  sim.stderr.setEncoding('utf8').on('data', (chunk) => (dialogue += chunk));
  const simExit = new Promise((resolve) => sim.once('close', resolve));
  for (let i = 0; i < 100 && !fs.existsSync(socketPath); ++i) await new Promise((resolve) => setTimeout(resolve, 50));
  const daemon = startDaemon(t, { socketPath, caBundle: cloud.caCertPath, cwd: dir });

  assert.equal(await simExit, 0, dialogue);
  // The frames the file's comments promise.
  for (const frame of [
    '0x1000000a {"code":0,"status":0,"message":"RTOS_MSG_VIDEO_UPLOAD_DONE"}',
    '0x10000001 {"code":1,"status":200,"message":"AWS_USER_LOGIN"}',
    '0x10000007 {"code":1,',
  ]) assert.ok(dialogue.includes(frame), `${frame}\n${dialogue}`);
  await daemon.waitOutput(`${name} has been SUCCESSFULLY uploaded`, scaled(10000), { stream: 'stdout' });
  assert.equal(cloud.requestsTo('storage').length, 1);
});
