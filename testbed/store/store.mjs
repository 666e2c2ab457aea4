// A real S3 store for the test bed: Ceph's gateway over HTTPS on loopback, on a
// single-node cluster that keeps its objects in memory. Unlike an emulator it
// checks the presigned POST's signature, policy, key and size conditions, so
// the daemon's form is judged by real S3 rules.
//
//   const store = await startStore({ dir, ca });
//   const { url, fields } = await store.presignPost('v/clip.mp4', { maxBytes: 1 << 20 });
//   ...the daemon uploads...
//   assert.equal(await store.objectSha256('v/clip.mp4'), expected);
//   await store.stop();
import { randomBytes } from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { issueServerCert, makeTestCa } from '../tls/test_ca.mjs';
import { createUser, startCluster } from './ceph_cluster.mjs';
import { stopDaemons } from './processes.mjs';
import {
  DEFAULT_REGION, createBucket, getObject, makeS3Client, objectSha256, presignPost,
} from './s3_client.mjs';

const DEFAULT_BUCKET = 'media';
const DEFAULT_MEM_BYTES = 2 * 1024 * 1024 * 1024;
const DEFAULT_START_TIMEOUT_MS = 60000;

// Keys shaped like AWS's (20 and 40 characters): the credential field then
// has the length a real deployment gives it.
function randomKey(length, alphabet) {
  const bytes = randomBytes(length);
  return Array.from(bytes, (b) => alphabet[b % alphabet.length]).join('');
}
const UPPER = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789';
const MIXED = `${UPPER}abcdefghijklmnopqrstuvwxyz`;

// The S3 side of a running store, from what describes it (also what a CLI
// started elsewhere writes to its info file).
function s3Api(info) {
  const client = makeS3Client(info);
  return {
    endpoint: info.endpoint,
    bucket: info.bucket,
    region: info.region,
    accessKey: info.accessKey,
    secretKey: info.secretKey,
    caCertPath: info.caCertPath,
    client,
    presignPost: (key, opts) => presignPost(client, info.bucket, key, opts),
    getObject: (key) => getObject(client, info.bucket, key),
    objectSha256: (key) => objectSha256(client, info.bucket, key),
  };
}

// Starts the store under `dir` (created if missing; the caller owns it).
// `ca` is a test CA ({ caCertPath, caKeyPath, dir }); without one a CA is made
// in `dir`. Resolves once the gateway answers and the user and bucket exist.
export async function startStore({
  dir, ca, bucket = DEFAULT_BUCKET, region = DEFAULT_REGION,
  accessKey = randomKey(20, UPPER), secretKey = randomKey(40, MIXED),
  memBytes = DEFAULT_MEM_BYTES, timeoutMs = DEFAULT_START_TIMEOUT_MS,
} = {}) {
  if (!dir) throw new Error('startStore needs a dir');
  fs.mkdirSync(dir, { recursive: true });
  const trust = ca ?? makeTestCa(path.join(dir, 'ca'));
  // The gateway's key and certificate go into this store's folder, not the CA's.
  const tlsDir = path.join(dir, 'tls');
  fs.mkdirSync(tlsDir, { recursive: true });
  const cert = issueServerCert({ ...trust, dir: tlsDir }, 'gateway', ['127.0.0.1']);
  const startedAt = Date.now();
  const { conf, rgwPort, daemons } = await startCluster({
    dir, cert, caCertPath: trust.caCertPath, memBytes, timeoutMs,
  });
  const info = {
    endpoint: `https://127.0.0.1:${rgwPort}`,
    bucket, region, accessKey, secretKey,
    caCertPath: trust.caCertPath,
    dir, conf,
    pids: Object.fromEntries(daemons.map((d) => [d.name, d.pid])),
  };
  const api = s3Api(info);
  try {
    await createUser(conf, { uid: 'mediarelay', accessKey, secretKey });
    await createBucket(api.client, bucket);
  } catch (err) {
    await stopDaemons(daemons);
    throw err;
  }
  return {
    ...api,
    info,
    startupMs: Date.now() - startedAt,
    // Settles when any of the daemons ends, whoever ended it: a long-running
    // holder of the store watches it to notice a crash.
    anyDaemonExited: Promise.race(daemons.map((d) => d.exited.then((code) => ({ name: d.name, code })))),
    // Stops only the daemons this call started; files under `dir` stay.
    stop: async () => {
      api.client.destroy();
      await stopDaemons(daemons);
    },
  };
}

// The same API for a store that another process started and described in an
// info file (see run-store.mjs). stop() only lets go of the connection.
export function connectStore(info) {
  const api = s3Api(info);
  return { ...api, info, stop: async () => api.client.destroy() };
}
