// The one configuration file of a throwaway single-node Ceph cluster: one
// monitor, one OSD that keeps its objects in memory, and the S3 gateway. Every
// path points under the store's own folder so that nothing of the host's
// /etc/ceph, /var/lib/ceph or /var/run/ceph is read or written.
import path from 'node:path';

export const MON_NAME = 'a';
export const OSD_ID = 0;
export const RGW_NAME = 'client.rgw.store';

// Folders the daemons expect to exist before they start.
export function clusterFolders(dir) {
  return {
    run: path.join(dir, 'run'),
    log: path.join(dir, 'log'),
    mon: path.join(dir, 'mon'),
    osd: path.join(dir, 'osd', `ceph-${OSD_ID}`),
    rgw: path.join(dir, 'rgw'),
    crash: path.join(dir, 'crash'),
  };
}

// `cert` is { certPath, keyPath } for 127.0.0.1; `memBytes` caps the OSD's
// in-memory store (it holds every object, so size it for the largest test).
export function renderCephConfig({ dir, fsid, monPort, rgwPort, cert, memBytes }) {
  const f = clusterFolders(dir);
  const lines = [
    '[global]',
    `fsid = ${fsid}`,
    `mon host = v2:127.0.0.1:${monPort}`,
    `mon initial members = ${MON_NAME}`,
    'public network = 127.0.0.0/8',
    'ms bind ipv6 = false',
    // Nobody but the test bed talks to this cluster, and it lives only on
    // loopback: no cephx keys to make and hand around.
    'auth cluster required = none',
    'auth service required = none',
    'auth client required = none',
    // Without "crc" among the client modes the gateway and the command line
    // tools cannot reach a monitor that runs without cephx
    // (get_initial_auth_request returned -13).
    'ms mon client mode = crc secure',
    'keyring = /dev/null',
    `run dir = ${f.run}`,
    `admin socket = ${f.run}/$cluster-$name.asok`,
    `pid file = ${f.run}/$cluster-$name.pid`,
    `log file = ${f.log}/$cluster-$name.log`,
    `crash dir = ${f.crash}`,
    'log to stderr = false',
    'err to stderr = true',
    // One OSD: every pool has one copy and one placement group level.
    'osd pool default size = 1',
    'osd pool default min size = 1',
    'osd pool default pg num = 8',
    'osd pool default pgp num = 8',
    'osd pool default pg autoscale mode = off',
    'mon allow pool size one = true',
    'mon warn on pool no redundancy = false',
    'osd crush chooseleaf type = 0',
    // The gateway makes about eight pools of 8 groups each on one OSD.
    'mon max pg per osd = 1000',
    '',
    '[mon]',
    `mon data = ${f.mon}/$cluster-$id`,
    // A test machine's disk may be nearly full; the monitor must not refuse to run.
    'mon data avail crit = 0',
    'mon data avail warn = 0',
    // The gateway creates its pools one monitor command at a time, and each
    // waits for the next map proposal (a second by default): most of the
    // start-up time. One monitor has no peers to batch for.
    'paxos propose interval = 0.05',
    'paxos min wait = 0.01',
    '',
    '[osd]',
    `osd data = ${path.dirname(f.osd)}/$cluster-$id`,
    'osd objectstore = memstore',
    `memstore device bytes = ${memBytes}`,
    // The crush map is laid out by the start-up steps; the OSD must not move
    // itself under a bucket named after this machine.
    'osd crush update on start = false',
    '',
    `[${RGW_NAME}]`,
    `rgw data = ${f.rgw}`,
    `rgw frontends = beast ssl_endpoint=127.0.0.1:${rgwPort} ssl_certificate=${cert.certPath} ssl_private_key=${cert.keyPath}`,
    // memstore keeps an overwritten or deleted object until garbage collection
    // runs; by default that waits two hours, which a long test run feels as
    // memory that is never given back.
    'rgw gc obj min wait = 5',
    'rgw gc processor period = 5',
    'rgw gc processor max time = 5',
    '',
  ];
  return lines.join('\n');
}
