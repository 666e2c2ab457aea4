// What both command line entries share: a store started for a whole run,
// described by an info file that the test files read (see shared.mjs).
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startStore } from './store.mjs';

// Option text of both entries, for util.parseArgs.
export const STORE_OPTIONS = {
  'dir': { type: 'string' },
  'mem-bytes': { type: 'string' },
  'bucket': { type: 'string' },
};

// Writes the info file whole or not at all, so a reader never sees half of it.
export function writeInfoFile(infoPath, info) {
  const tmp = `${infoPath}.${process.pid}.tmp`;
  fs.writeFileSync(tmp, `${JSON.stringify(info, null, 2)}\n`);
  fs.renameSync(tmp, infoPath);
}

// Starts the store in `--dir`, or in a temporary folder of its own that
// finish() removes. Returns { store, info, finish }.
export async function startRunWideStore(values) {
  const ownDir = !values.dir;
  const dir = values.dir ?? fs.mkdtempSync(path.join(os.tmpdir(), 'mediarelay-store-'));
  const options = { dir };
  if (values['mem-bytes']) options.memBytes = Number(values['mem-bytes']);
  if (values.bucket) options.bucket = values.bucket;
  let store;
  try {
    store = await startStore(options);
  } catch (err) {
    if (ownDir) fs.rmSync(dir, { recursive: true, force: true });
    throw err;
  }
  const info = { ...store.info, pids: { ...store.info.pids, runner: process.pid } };
  const finish = async () => {
    await store.stop();
    if (ownDir) fs.rmSync(dir, { recursive: true, force: true });
  };
  return { store, info, finish };
}

// Resolves with the name of the first of these signals to arrive; from then
// on they no longer end the process, so the store can be stopped cleanly.
export function firstSignal(names = ['SIGTERM', 'SIGINT', 'SIGHUP']) {
  return new Promise((resolve) => {
    for (const name of names) process.on(name, () => resolve(name));
  });
}
