#!/usr/bin/env node
// Starts the test bed's S3 store and keeps it running until SIGTERM (or
// SIGINT, SIGHUP), then stops it cleanly. The info file (endpoint, bucket,
// keys, CA path, pids) is written once the store is ready, and the same JSON
// goes to standard output on one line, so a script can wait for either.
//
//   node testbed/store/run-store.mjs --info /tmp/store.json [--dir DIR]
//        [--mem-bytes N] [--bucket NAME]
//
// Test files find the store through MEDIARELAY_STORE_INFO=/tmp/store.json.
import { parseArgs } from 'node:util';
import { STORE_OPTIONS, firstSignal, startRunWideStore, writeInfoFile } from './run_wide.mjs';

const usage = 'usage: run-store.mjs --info PATH [--dir DIR] [--mem-bytes N] [--bucket NAME]';

async function main() {
  const { values } = parseArgs({ options: { ...STORE_OPTIONS, info: { type: 'string' } } });
  if (!values.info) {
    console.error(usage);
    return 2;
  }
  const signalled = firstSignal();
  const { store, info, finish } = await startRunWideStore(values);
  writeInfoFile(values.info, info);
  console.log(JSON.stringify(info));
  const ended = await Promise.race([signalled.then((signal) => ({ signal })), store.anyDaemonExited]);
  await finish();
  if (ended.signal) return 0;
  console.error(`run-store: ${ended.name} exited (${ended.code}); the store is down`);
  return 1;
}

main().then(
  (code) => process.exit(code),
  (err) => {
    console.error(`run-store: ${err.message}`);
    process.exit(1);
  },
);
