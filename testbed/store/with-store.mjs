#!/usr/bin/env node
// Runs one command with a store started for it, then stops the store: the
// run-wide fixture for a test runner that gives every test file a process of
// its own. The command sees MEDIARELAY_STORE_INFO naming the info file; this
// entry exits with the command's status.
//
//   node testbed/store/with-store.mjs [--dir DIR] [--mem-bytes N] -- \
//        node --test tests/e2e/
import { spawn } from 'node:child_process';
import path from 'node:path';
import { parseArgs } from 'node:util';
import { STORE_INFO_ENV } from './shared.mjs';
import { STORE_OPTIONS, startRunWideStore, writeInfoFile } from './run_wide.mjs';

const usage = 'usage: with-store.mjs [--dir DIR] [--mem-bytes N] [--bucket NAME] -- COMMAND [ARGS...]';

// Resolves with the exit status a shell would report for the command.
function runCommand(argv, env) {
  return new Promise((resolve) => {
    const child = spawn(argv[0], argv.slice(1), { stdio: 'inherit', env });
    // The child shares our terminal's process group, so Ctrl-C reaches it
    // anyway; a SIGTERM sent to this process alone is passed on.
    const forward = (sig) => child.kill(sig);
    for (const sig of ['SIGTERM', 'SIGINT', 'SIGHUP']) process.on(sig, forward);
    child.once('error', (err) => {
      console.error(`with-store: cannot run ${argv[0]}: ${err.message}`);
      resolve(127);
    });
    child.once('exit', (code, signal) => resolve(code ?? 128 + (signalNumber(signal) ?? 0)));
  });
}

function signalNumber(name) {
  return { SIGHUP: 1, SIGINT: 2, SIGKILL: 9, SIGSEGV: 11, SIGTERM: 15 }[name];
}

async function main() {
  const { values, positionals } = parseArgs({ options: STORE_OPTIONS, allowPositionals: true });
  if (!positionals.length) {
    console.error(usage);
    return 2;
  }
  const { store, info, finish } = await startRunWideStore(values);
  const infoPath = path.join(info.dir, 'store-info.json');
  writeInfoFile(infoPath, info);
  console.error(`with-store: S3 store at ${info.endpoint} (bucket ${info.bucket}) up in ${store.startupMs} ms`);
  let stopping = false;
  store.anyDaemonExited.then(({ name, code }) => {
    if (!stopping) console.error(`with-store: ${name} exited (${code}) while the command ran`);
  });
  const status = await runCommand(positionals, { ...process.env, [STORE_INFO_ENV]: infoPath });
  stopping = true;
  await finish();
  return status;
}

main().then(
  (code) => process.exit(code),
  (err) => {
    console.error(`with-store: ${err.message}`);
    process.exit(1);
  },
);
