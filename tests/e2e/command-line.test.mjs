// The daemon's arguments answer or nudge the running daemon and exit;
// anything else is a usage error.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { test } from 'node:test';

import { daemonCommand } from './lib/daemon.mjs';

const rows = [
  { args: ['--version'], status: 0, stdout: /^mediarelay \d+\.\d+\.\d+\n$/, stderr: /^$/ },
  { args: ['--help'], status: 0, stdout: /^Usage: mediarelay \[--version \| --help \| --check\]\n {7}mediarelay --retry-now \[FOLDER\]\n {7}mediarelay --queue \[--json\] \[FOLDER\]\n[^]*SIGUSR2[^]*QX_ENV_VIDEO_UPLOD_RETRY_TIME[^]*--check[^]*--queue/, stderr: /^$/ },
  { args: ['--verbose'], status: 2, stdout: /^$/, stderr: /^Usage: mediarelay/ },
  { args: ['--version', '--help'], status: 2, stdout: /^$/, stderr: /^Usage: mediarelay/ },
  { args: ['scenario.txt'], status: 2, stdout: /^$/, stderr: /^Usage: mediarelay/ },
  { args: ['--retry-now'], status: 1, stdout: /^$/, stderr: /^No state folder: set QX_ENV_STATE_DIR or name the folder; nothing sent\n$/ },
  { args: ['--retry-now', '/nonexistent/state'], status: 1, stdout: /^$/, stderr: /^No running mediarelay for \/nonexistent\/state: \/nonexistent\/state\/mediarelay.lock: No such file or directory; nothing sent\n$/ },
  { args: ['--retry-now', '/tmp', 'more'], status: 2, stdout: /^$/, stderr: /^Usage: mediarelay/ },
  { args: ['--check', 'more'], status: 2, stdout: /^$/, stderr: /^Usage: mediarelay/ },
  { args: ['--queue'], status: 1, stdout: /^$/, stderr: /^No state folder: set QX_ENV_STATE_DIR or name the folder\n$/ },
  { args: ['--queue', '--json', '/tmp', 'more'], status: 2, stdout: /^$/, stderr: /^Usage: mediarelay/ },
  { args: ['--queue', '/tmp', '--json'], status: 2, stdout: /^$/, stderr: /^Usage: mediarelay/ },
];

for (const row of rows) {
  test(`mediarelay ${row.args.join(' ')} exits ${row.status}`, () => {
    const [command, ...words] = daemonCommand();
    const env = Object.fromEntries(Object.entries(process.env).filter(([k]) => !k.startsWith('QX_ENV_')));
    const run = spawnSync(command, [...words, ...row.args], { encoding: 'utf8', timeout: 30000, env });
    assert.equal(run.status, row.status, run.stderr);
    assert.match(run.stdout, row.stdout);
    assert.match(run.stderr, row.stderr);
  });
}
