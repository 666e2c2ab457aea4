// `mediarelay --queue` shows the clips waiting in a state folder, one line
// each or as JSON, whether a daemon runs on it or not, and disturbs nothing:
// no lock taken, no file written, moved or set aside. A clip queued while
// the phone link is down gets a line of its own.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';

import { daemonCommand } from './lib/daemon.mjs';
import { EV } from './lib/events.mjs';
import { makeTempDir } from './lib/tempdir.mjs';
import { scaled } from './lib/timeouts.mjs';
import { FAULT_RETRY_PAUSE_S, recordVideo, startUploadScene } from './lib/upload_scene.mjs';

const TEST_TIMEOUT = scaled(90000);

function showQueue(args) {
  const [command, ...words] = daemonCommand();
  const env = Object.fromEntries(Object.entries(process.env).filter(([k]) => !k.startsWith('QX_ENV_')));
  return spawnSync(command, [...words, '--queue', ...args], { encoding: 'utf8', timeout: 30000, env });
}

// Every file of the folder with its bytes and inode: what a reader must leave.
function snapshot(folder) {
  return fs.readdirSync(folder).sort().map((name) => {
    const file = path.join(folder, name);
    return [name, fs.statSync(file).ino, fs.readFileSync(file, 'latin1')];
  });
}

async function waitFor(condition, timeoutMs) {
  const end = Date.now() + timeoutMs;
  while (!condition()) {
    if (Date.now() > end) throw new Error('the entry was not written in time');
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

function expectClip(run, { video, daemonPid }) {
  assert.equal(run.status, 0, run.stderr);
  const [head, clip, ...rest] = run.stdout.split('\n');
  assert.equal(head, `Queue in ${run.folder}: 1 clip; ${daemonPid ? `mediarelay ${daemonPid} runs on it` : 'no daemon runs on it'}`);
  assert.match(clip, new RegExp(`^${video.name}: node type MayDay, age \\d+ s, 1 attempt, next due \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d UTC \\(in \\d+ min\\), last failure: node event, status 500$`));
  assert.deepEqual(rest, ['']);
}

function expectJson(run, { video, daemonPid }) {
  assert.equal(run.status, 0, run.stderr);
  const shown = JSON.parse(run.stdout);
  assert.equal(shown.folder, run.folder);
  assert.equal(shown.daemon_pid, daemonPid);
  assert.equal(shown.clips.length, 1);
  const [clip] = shown.clips;
  assert.match(clip.file, /^entry-[0-9a-f]{16}-[0-9a-f]{16}$/);
  assert.equal(clip.video_name, video.name);
  assert.equal(clip.node_type, 'MayDay');
  assert.equal(clip.attempts, 1);
  assert.equal(clip.stored, false);
  assert.equal(clip.last_failure, 'node event, status 500');
  assert.ok(clip.due_at_s > shown.now_s + FAULT_RETRY_PAUSE_S / 2, JSON.stringify(clip));
  assert.ok(clip.age_s >= 0 && clip.age_s < 120, JSON.stringify(clip));
  assert.deepEqual(shown.set_aside, { corrupt: 0, newer: 0, unread: 0, previous_form: 0 });
}

test('a failed clip waiting its pause, shown while the daemon runs and after it stopped', { timeout: TEST_TIMEOUT }, async (t) => {
  const folder = path.join(makeTempDir(t, 'mr-state-'), 'state');
  const scene = await startUploadScene(t, { env: { QX_ENV_STATE_DIR: folder, QX_ENV_VIDEO_UPLOD_RETRY_TIME: String(FAULT_RETRY_PAUSE_S) } });
  const video = recordVideo(t, { label: 'queue-view' });
  await scene.signIn();
  scene.cloud.script('mayday', { code: 500, body: 'busy' });
  await scene.sendEventNode(video, { node: { type: 'MayDay' } });
  const since = await scene.uploadAll();
  await scene.daemon.waitOutput(new RegExp(`upload ${video.name}: attempt 1 failed \\(node event, status 500\\); next in \\d+ s\\n`), scaled(30000), { stream: 'stdout', since: since.log });
  // The worker writes the attempt's outcome after its line.
  await waitFor(() => fs.readdirSync(folder).some((name) => /^entry-/.test(name) && fs.readFileSync(path.join(folder, name), 'latin1').includes('"last_failure"'))
    && !fs.readdirSync(folder).some((name) => name.startsWith('.tmp')), scaled(10000));

  const before = snapshot(folder);
  const running = { video, daemonPid: scene.daemon.pid };
  expectClip({ ...showQueue([folder]), folder }, running);
  expectJson({ ...showQueue(['--json', folder]), folder }, running);
  assert.deepEqual(snapshot(folder), before, 'the folder as the daemon left it');

  // The daemon still holds its folder: a second one on it keeps its queue in memory.
  const again = showQueue([folder, 'more']);
  assert.equal(again.status, 2, 'one folder at most');

  await scene.daemon.stop();
  const stopped = { video, daemonPid: null };
  expectClip({ ...showQueue([folder]), folder }, { ...stopped, daemonPid: 0 });
  expectJson({ ...showQueue(['--json', folder]), folder }, stopped);
  assert.deepEqual(snapshot(folder), before);
});

test('a damaged entry is shown, never set aside', { timeout: TEST_TIMEOUT }, () => {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'mr-state-'));
  try {
    fs.writeFileSync(path.join(folder, 'entry-0000000000000001-0000000000000001'), '{"version":1,"video_name":');
    fs.writeFileSync(path.join(folder, 'entry-0000000000000000-0000000000000009.corrupt'), 'x');
    const run = showQueue([folder]);
    assert.equal(run.status, 0, run.stderr);
    assert.deepEqual(run.stdout.split('\n'), [
      `Queue in ${folder}: 1 clip; no daemon runs on it`,
      'entry-0000000000000001-0000000000000001: not readable (not JSON (cut short)); the daemon sets it aside at its next start',
      'Also in the folder: 1 set aside damaged (.corrupt), 0 of a newer release (.newer), 0 over the bound (.unread), 0 of the previous release\'s form',
      '',
    ]);
    assert.deepEqual(fs.readdirSync(folder).sort(), ['entry-0000000000000000-0000000000000009.corrupt', 'entry-0000000000000001-0000000000000001']);
    const none = showQueue([path.join(folder, 'missing')]);
    assert.equal(none.status, 1);
    assert.equal(none.stderr, `No queue to show in ${path.join(folder, 'missing')}: No such file or directory\n`);
  } finally {
    fs.rmSync(folder, { recursive: true, force: true });
  }
});

test('a clip queued while the phone link is down says so', { timeout: TEST_TIMEOUT }, async (t) => {
  const scene = await startUploadScene(t);
  const video = recordVideo(t, { label: 'link-down' });
  await scene.signIn();
  await scene.sendEventNode(video);
  await scene.peer.send(EV.CONNECTION_STATUS, { status: '0' });
  const since = await scene.uploadAll();
  await scene.daemon.waitOutput(`upload ${video.name}: queued while the phone link is down; it goes when the link is back\n`, scaled(10000), { stream: 'stdout', since: since.log });
  assert.equal(scene.cloud.requestsTo('mayday').length, 0);
});
