#!/usr/bin/env node
// Starts the store in the background and returns once it is ready, or stops
// the one started before: the set-up and clean-up steps of a test driver
// (CTest's fixture) that runs every test file as an entry of its own.
//
//   node testbed/store/background-store.mjs start --state DIR
//   node testbed/store/background-store.mjs stop --state DIR
//
// DIR holds what the two steps share: store-info.json (what the test files
// read, through MEDIARELAY_STORE_INFO), runner.pid (the run-store.mjs
// process that keeps the store), runner.log (its output) and data/ (the
// store's folder, logs included, kept after a stop for a look at a failed
// run). The store also ends by itself when the process that ran `start`
// (the test driver) has ended, so a killed run leaves no store running; and
// `start` first stops a store an earlier run left behind, so that one can
// never answer for this run.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';
import { isRunning, logTail, sleep } from './processes.mjs';

const usage = 'usage: background-store.mjs start|stop --state DIR';
const RUN_STORE = path.join(path.dirname(fileURLToPath(import.meta.url)), 'run-store.mjs');
const START_LIMIT_MS = 120000;
// run-store.mjs gives each of the store's daemons ten seconds to end.
const STOP_LIMIT_MS = 45000;
const POLL_MS = 100;

function statePaths(dir) {
  return {
    dir,
    info: path.join(dir, 'store-info.json'),
    pid: path.join(dir, 'runner.pid'),
    log: path.join(dir, 'runner.log'),
    data: path.join(dir, 'data'),
  };
}

// The pid of the runner named in the pid file, if that process still runs and
// is the runner of this state folder (a pid can be reused by anything else).
function liveRunner(paths) {
  let pid;
  try {
    pid = Number(fs.readFileSync(paths.pid, 'utf8'));
  } catch {
    return null;
  }
  if (!Number.isInteger(pid) || pid <= 0) return null;
  let argv;
  try {
    argv = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0');
  } catch {
    return null;
  }
  return argv.includes(RUN_STORE) && argv.includes(paths.info) ? pid : null;
}

async function waitForEnd(pid, limitMs) {
  for (let waited = 0; waited < limitMs; waited += POLL_MS) {
    if (!isRunning(pid)) return true;
    await sleep(POLL_MS);
  }
  return !isRunning(pid);
}

// A process that has ended meanwhile needs no signal.
function sendSignal(pid, name) {
  try {
    process.kill(pid, name);
  } catch (err) {
    if (err.code !== 'ESRCH') throw err;
  }
}

// SIGTERM lets the runner stop the store's daemons; SIGKILL after the limit
// still ends them, since each dies with its parent, the runner.
async function endRunner(pid) {
  sendSignal(pid, 'SIGTERM');
  if (await waitForEnd(pid, STOP_LIMIT_MS)) return 'stopped';
  sendSignal(pid, 'SIGKILL');
  await waitForEnd(pid, STOP_LIMIT_MS);
  return 'killed';
}

async function start(paths) {
  const leftover = liveRunner(paths);
  if (leftover) console.log(`background-store: a store of an earlier run (runner ${leftover}) ${await endRunner(leftover)}`);
  fs.rmSync(paths.dir, { recursive: true, force: true });
  fs.mkdirSync(paths.data, { recursive: true });

  const log = fs.openSync(paths.log, 'w');
  // A session of its own: the runner outlives this step, and the driver's
  // Ctrl-C reaches it only through the end of the driver.
  const args = [RUN_STORE, '--info', paths.info, '--dir', paths.data, '--while-pid', String(process.ppid)];
  const runner = spawn(process.execPath, args, { detached: true, stdio: ['ignore', log, log] });
  fs.closeSync(log);
  let exited = null;
  runner.once('exit', (code, signal) => {
    exited = code ?? signal;
  });
  fs.writeFileSync(paths.pid, `${runner.pid}\n`);

  for (let waited = 0; waited < START_LIMIT_MS && exited === null; waited += POLL_MS) {
    if (fs.existsSync(paths.info)) {
      runner.unref();
      const info = JSON.parse(fs.readFileSync(paths.info, 'utf8'));
      console.log(`background-store: S3 store at ${info.endpoint} (bucket ${info.bucket}), runner ${runner.pid}, info ${paths.info}`);
      return 0;
    }
    await sleep(POLL_MS);
  }
  const why = exited === null ? `not ready in ${START_LIMIT_MS / 1000} s` : `its runner exited (${exited})`;
  if (exited === null) await endRunner(runner.pid);
  console.error(`background-store: the store did not start, ${why}:\n${logTail(paths.log, 40)}`);
  fs.rmSync(paths.info, { force: true });
  return 1;
}

async function stop(paths) {
  const pid = liveRunner(paths);
  fs.rmSync(paths.info, { force: true });
  if (!pid) {
    // Nothing to stop is a failure: the store ended while the tests ran, or
    // never started. Its own words say why.
    console.error(`background-store: no store was running in ${paths.dir}:\n${logTail(paths.log, 40)}`);
    return 1;
  }
  console.log(`background-store: store of runner ${pid} ${await endRunner(pid)}`);
  fs.rmSync(paths.pid, { force: true });
  return 0;
}

async function main() {
  const { values, positionals } = parseArgs({ options: { state: { type: 'string' } }, allowPositionals: true });
  const step = { start, stop }[positionals[0]];
  if (!step || positionals.length !== 1 || !values.state) {
    console.error(usage);
    return 2;
  }
  return step(statePaths(path.resolve(values.state)));
}

main().then(
  (code) => process.exit(code),
  (err) => {
    console.error(`background-store: ${err.message}`);
    process.exit(1);
  },
);
