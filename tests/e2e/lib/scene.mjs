// One test's whole bench: a temp folder, the test cloud, the RTOS peer and
// the daemon connected to it, all torn down when the test ends.
import fs from 'node:fs';
import path from 'node:path';

import { startCloud } from '../../../testbed/cloud/cloud.mjs';
import { startDaemon } from './daemon.mjs';
import { EV, MSG, userInfo } from './events.mjs';
import { startRtosPeer } from './rtos_peer.mjs';
import { defer } from './scope.mjs';
import { makeTempDir } from './tempdir.mjs';
import { scaled } from './timeouts.mjs';

export { startCloud };

// Starts the test cloud and closes it when `t` ends.
export async function startTestCloud(t, options = {}) {
  const cloud = await startCloud(options);
  defer(t, () => cloud.close());
  return cloud;
}

// The command words that run the daemon as `user` instead of root, and the
// access that user needs: into the scene's folder and onto the RTOS socket.
function runAsUser(user, dir, socketPath) {
  if (!user) return [];
  fs.chmodSync(dir, 0o755);
  fs.chmodSync(socketPath, 0o777);
  return ['setpriv', `--reuid=${user}`, '--regid=nogroup', '--clear-groups', '--'];
}

// options:
//   cloud     options for the test cloud, or false for none
//   caBundle  QX_ENV_CA_BUNDLE: default the cloud's CA; null leaves it unset
//   env       more daemon environment
//   asUser    run the daemon as this user (e.g. 'nobody'), not as root; the
//             CA bundle must be readable by it
//   bin       the daemon binary (default: MEDIARELAY_BIN)
//   launcher  command words in front of the daemon (e.g. ip netns exec NAME)
export async function startScene(t, { cloud: cloudOptions = {}, caBundle, env, asUser, bin, launcher: outer = [] } = {}) {
  const dir = makeTempDir(t);
  const cloud = cloudOptions === false ? null : await startTestCloud(t, { dir: path.join(dir, 'cloud'), ...cloudOptions });
  const peer = await startRtosPeer(t, { dir });
  const bundle = caBundle === undefined ? cloud && cloud.caCertPath : caBundle;
  const launcher = [...outer, ...runAsUser(asUser, dir, peer.socketPath)];
  const daemon = startDaemon(t, { socketPath: peer.socketPath, caBundle: bundle || undefined, env, cwd: dir, launcher, bin });
  await peer.waitConnected();

  // Sends an event whose command the message worker answers with `frameId`,
  // and resolves with that frame. Waiting for the answer before the next
  // command matters: a command slot holds one code and a newer one replaces it.
  async function command(eventId, payload, frameId, timeoutMs = scaled(15000)) {
    const since = peer.mark();
    await peer.send(eventId, payload);
    return peer.waitFrame(frameId, timeoutMs, since);
  }

  // Event 6 with the cloud's URL as both bases; resolves with the ack frame.
  function sendUserInfo(fields = {}) {
    const base = cloud ? cloud.url : 'https://127.0.0.1:9';
    return command(EV.USER_INFO, userInfo({ authBase: base, api: base, ...fields }), MSG.VIDEO_UPLOAD_DONE);
  }

  // The daemon's log and its frames travel apart, so a frame can arrive
  // before the lines printed ahead of it. A card event's log line, asked for
  // after the frame, comes after all of them: resolves with the stdout offset
  // where that marker starts.
  let markers = 0;
  async function logBarrier() {
    const name = `log-barrier-${++markers}`;
    const since = daemon.mark();
    await peer.send(EV.CARD_INSERTED, name);
    const hit = await daemon.waitOutput(`Got RTOS Card Inserted\n${name} is inserted\n`, scaled(10000), { stream: 'stdout', since });
    return hit.index;
  }

  // Non-empty stdout lines from `since` (a daemon.mark()) up to a log barrier.
  async function logLinesSince(since) {
    const end = await logBarrier();
    return daemon.stdout.slice(since.stdout, end).split('\n').filter((line) => line !== '');
  }

  return {
    dir,
    logBarrier,
    logLinesSince,
    cloud,
    peer,
    daemon,
    command,
    sendUserInfo,
    login: () => command(EV.USER_LOGIN, '', MSG.USER_LOGIN),
    tripInit: () => command(EV.TRIP_INIT, '', MSG.TRIP_INIT),
    createTripNode: () => command(EV.CREATE_TRIP_NODE, '', MSG.CREATE_TRIP_NODE),
    tripNodeData: (data) => command(EV.TRIP_NODE_DATA, data, MSG.VIDEO_UPLOAD_DONE),
  };
}
