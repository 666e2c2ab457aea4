// The RTOS side of the link going away while commands are in flight. The
// event thread ends with the link, but the workers go on with what they had
// taken: a login and an upload pipeline whose requests the cloud holds run to
// their end, the upload reaches the store, and the process stays up. The link
// is not taken up again by the running daemon; a fresh daemon connects.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { sharedStore } from '../../testbed/store/shared.mjs';
import { startDaemon } from './lib/daemon.mjs';
import { ACK_TEXT, EV, MSG } from './lib/events.mjs';
import { startRtosPeer } from './lib/rtos_peer.mjs';
import { scaled, sleep } from './lib/timeouts.mjs';
import { recordVideo, startUploadScene } from './lib/upload_scene.mjs';

let store;
before(async () => {
  store = await sharedStore();
});
after(() => store?.stop());

function gate() {
  let open;
  const opened = new Promise((resolve) => {
    open = resolve;
  });
  return { opened, open };
}

test('commands taken before the RTOS went away still run to their end; only a fresh daemon connects again', { timeout: scaled(150000) }, async (t) => {
  const scene = await startUploadScene(t, { store });
  const { cloud, daemon, peer } = scene;
  const video = recordVideo(t, { label: 'orphan' });
  await scene.sendUserInfo({ serial: scene.serial });
  await scene.sendEventNode(video);

  // Both workers are inside a request when the link goes.
  const held = gate();
  cloud.script('login', { until: held.opened });
  cloud.script('tripNode', { until: held.opened });
  const since = { requests: cloud.requests.length, log: daemon.mark() };
  await peer.send(EV.USER_LOGIN);
  await peer.send(EV.UPLOAD_ALL);
  await cloud.waitRequest('login', scaled(10000), since.requests);
  await cloud.waitRequest('tripNode', scaled(10000), since.requests);
  await peer.close();
  held.open();

  // The pipeline goes on to the store and the status update, whose frames
  // have nowhere to go.
  const status = await cloud.waitRequest('statusUpdate', scaled(60000), since.requests);
  assert.equal(status.json.videoUploadStatus, 'COMPLETED');
  assert.equal(await store.objectSha256(scene.uploads[0].key), video.sha256);
  await daemon.waitOutput(`======================>>> ${video.name} has been SUCCESSFULLY uploaded`, scaled(10000), { stream: 'stdout', since: since.log });
  const login = cloud.requestsTo('login').at(-1);
  assert.equal(login.answer.code, 200, 'the held login was answered, not abandoned');
  assert.equal(daemon.exitInfo, null, 'the daemon outlives its link');

  // Someone listens on the socket again: the running daemon does not come back.
  const second = await startRtosPeer(t, { socketPath: peer.socketPath });
  await sleep(scaled(3000));
  assert.equal(second.connected, false, 'the running daemon connected again');
  assert.equal(daemon.exitInfo, null);

  // A fresh daemon takes the link up and answers events.
  const fresh = startDaemon(t, { socketPath: second.socketPath, caBundle: scene.caBundle, cwd: scene.dir });
  await second.waitConnected();
  const mark = second.mark();
  await second.send(7, 'sensor');
  assert.equal((await second.waitFrame(MSG.VIDEO_UPLOAD_DONE, scaled(10000), mark)).text, ACK_TEXT);
  assert.equal(fresh.exitInfo, null);

  // The orphaned daemon still ends the ordinary way.
  daemon.signal('SIGTERM');
  assert.equal((await daemon.exited).code, 0);
  assert.match(daemon.stdout, /mediarelay\.cpp: Got signal 15, program exits!\n$/);
});
