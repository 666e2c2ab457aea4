#!/usr/bin/env node
// Starts the test bed's S3 store and keeps it running until SIGTERM (or
// SIGINT, SIGHUP), then stops it cleanly. The info file (endpoint, bucket,
// keys, CA path, pids) is written once the store is ready, and the same JSON
// goes to standard output on one line, so a script can wait for either.
//
//   node testbed/store/run-store.mjs --info /tmp/store.json [--dir DIR]
//        [--mem-bytes N] [--bucket NAME] [--while-pid PID]
//
// Test files find the store through MEDIARELAY_STORE_INFO=/tmp/store.json.
//
// --while-pid PID also stops it once that process has ended: a store started
// in the background for a test run (background-store.mjs) then ends with the
// run even when the run is killed before it can stop the store.
import { parseArgs } from 'node:util';
import { isRunning } from './processes.mjs';
import { STORE_OPTIONS, firstSignal, startRunWideStore, writeInfoFile } from './run_wide.mjs';

const usage = 'usage: run-store.mjs --info PATH [--dir DIR] [--mem-bytes N] [--bucket NAME] [--while-pid PID]';
const WATCH_INTERVAL_MS = 1000;

// Resolves once `pid` has ended; never, without a pid.
function processEnded(pid) {
  if (!pid) return new Promise(() => {});
  return new Promise((resolve) => {
    const timer = setInterval(() => {
      if (isRunning(pid)) return;
      clearInterval(timer);
      resolve(pid);
    }, WATCH_INTERVAL_MS);
  });
}

async function main() {
  const { values } = parseArgs({
    options: { ...STORE_OPTIONS, info: { type: 'string' }, 'while-pid': { type: 'string' } },
  });
  const watched = Number(values['while-pid'] ?? 0);
  if (!values.info || !Number.isInteger(watched) || watched < 0) {
    console.error(usage);
    return 2;
  }
  const signalled = firstSignal();
  const { store, info, finish } = await startRunWideStore(values);
  writeInfoFile(values.info, info);
  console.log(JSON.stringify(info));
  const ended = await Promise.race([
    signalled.then((signal) => ({ signal })),
    processEnded(watched).then((pid) => ({ watchedEnded: pid })),
    store.anyDaemonExited,
  ]);
  if (ended.watchedEnded) console.error(`run-store: process ${ended.watchedEnded} has ended; stopping the store`);
  await finish();
  if (ended.signal || ended.watchedEnded) return 0;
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
