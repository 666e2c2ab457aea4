// Brings up the single-node cluster behind the S3 gateway, step by step: the
// monitor's map and store, the monitor, the OSD and its place in the crush
// map, then the gateway, which is ready when its HTTPS port answers.
import { randomUUID } from 'node:crypto';
import fs from 'node:fs';
import https from 'node:https';
import path from 'node:path';
import { MON_NAME, OSD_ID, RGW_NAME, clusterFolders, renderCephConfig } from './ceph_config.mjs';
import { assertRunning, freePort, runCommand, sleep, spawnDaemon, stopDaemons } from './processes.mjs';

const CRUSH_HOST = 'store-host';

function writeConfig(dir, settings) {
  for (const folder of Object.values(clusterFolders(dir))) fs.mkdirSync(folder, { recursive: true });
  const conf = path.join(dir, 'ceph.conf');
  fs.writeFileSync(conf, renderCephConfig({ dir, ...settings }));
  return conf;
}

async function makeMonitorStore(conf, dir, fsid, monPort) {
  const monmap = path.join(dir, 'monmap');
  await runCommand('monmaptool', ['--create', '--clobber', '--fsid', fsid,
    '--addv', MON_NAME, `[v2:127.0.0.1:${monPort}]`, monmap]);
  await runCommand('ceph-mon', ['-c', conf, '--mkfs', '-i', MON_NAME, '--monmap', monmap]);
}

// The ceph command line tool, bounded so a monitor that never answers fails
// the start-up instead of hanging it.
function ceph(conf, args) {
  return runCommand('ceph', ['-c', conf, '--connect-timeout', '30', ...args], { timeoutMs: 45000 });
}

// One host bucket under the default root with osd.0 in it, so that the
// default rule (one copy, chooseleaf type 0) finds the OSD.
async function placeOsd(conf) {
  const id = (await ceph(conf, ['osd', 'create'])).trim();
  if (id !== String(OSD_ID)) throw new Error(`expected a fresh cluster to give osd id ${OSD_ID}, got "${id}"`);
  await ceph(conf, ['osd', 'crush', 'add-bucket', CRUSH_HOST, 'host']);
  await ceph(conf, ['osd', 'crush', 'move', CRUSH_HOST, 'root=default']);
  await ceph(conf, ['osd', 'crush', 'add', `osd.${OSD_ID}`, '1.0', `host=${CRUSH_HOST}`]);
}

// True once anything answers HTTPS on the port with a certificate the CA vouches for.
function httpsAnswers(port, ca) {
  return new Promise((resolve) => {
    const req = https.get({ host: '127.0.0.1', port, path: '/', ca, timeout: 2000 }, (res) => {
      res.resume();
      resolve(true);
    });
    req.once('timeout', () => req.destroy());
    req.once('error', () => resolve(false));
  });
}

async function waitForGateway(port, ca, daemons, deadline) {
  for (;;) {
    for (const d of daemons) assertRunning(d);
    if (await httpsAnswers(port, ca)) return;
    if (Date.now() > deadline) throw new Error(`the S3 gateway did not answer on port ${port} in time`);
    await sleep(250);
  }
}

// Starts the cluster under `dir`. Returns { conf, rgwPort, daemons } where
// daemons lists the gateway, the OSD and the monitor (the order to stop them).
export async function startCluster({ dir, cert, caCertPath, memBytes, timeoutMs }) {
  const deadline = Date.now() + timeoutMs;
  const fsid = randomUUID();
  const monPort = await freePort();
  const rgwPort = await freePort();
  const conf = writeConfig(dir, { fsid, monPort, rgwPort, cert, memBytes });
  const logs = clusterFolders(dir).log;
  const daemons = [];
  try {
    await makeMonitorStore(conf, dir, fsid, monPort);
    daemons.unshift(spawnDaemon('ceph-mon', 'ceph-mon', ['-c', conf, '-i', MON_NAME, '-f'],
      path.join(logs, 'mon.out')));
    await placeOsd(conf);
    await runCommand('ceph-osd', ['-c', conf, '-i', String(OSD_ID), '--mkfs']);
    daemons.unshift(spawnDaemon('ceph-osd', 'ceph-osd', ['-c', conf, '-i', String(OSD_ID), '-f'],
      path.join(logs, 'osd.out')));
    daemons.unshift(spawnDaemon('radosgw', 'radosgw', ['-c', conf, '-n', RGW_NAME, '-f'],
      path.join(logs, 'rgw.out')));
    await waitForGateway(rgwPort, fs.readFileSync(caCertPath), daemons, deadline);
  } catch (err) {
    await stopDaemons(daemons);
    throw err;
  }
  return { conf, rgwPort, daemons };
}

// Creates the S3 user whose keys sign the presigned forms.
export async function createUser(conf, { uid, accessKey, secretKey }) {
  // As client.admin, not as the gateway: the gateway's admin socket is in use.
  await runCommand('radosgw-admin', ['-c', conf, 'user', 'create',
    `--uid=${uid}`, `--display-name=${uid}`, `--access-key=${accessKey}`, `--secret=${secretKey}`]);
}
