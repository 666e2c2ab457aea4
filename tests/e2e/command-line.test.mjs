// The daemon's two arguments answer and exit; anything else is a usage error.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { test } from 'node:test';

import { daemonCommand } from './lib/daemon.mjs';

const rows = [
  { args: ['--version'], status: 0, stdout: /^mediarelay \d+\.\d+\.\d+\n$/, stderr: /^$/ },
  { args: ['--help'], status: 0, stdout: /^Usage: mediarelay \[--version \| --help\]\n[^]*QX_ENV_VIDEO_UPLOD_RETRY_TIME/, stderr: /^$/ },
  { args: ['--verbose'], status: 2, stdout: /^$/, stderr: /^Usage: mediarelay/ },
  { args: ['--version', '--help'], status: 2, stdout: /^$/, stderr: /^Usage: mediarelay/ },
  { args: ['scenario.txt'], status: 2, stdout: /^$/, stderr: /^Usage: mediarelay/ },
];

for (const row of rows) {
  test(`mediarelay ${row.args.join(' ')} exits ${row.status}`, () => {
    const [command, ...words] = daemonCommand();
    const run = spawnSync(command, [...words, ...row.args], { encoding: 'utf8', timeout: 30000 });
    assert.equal(run.status, row.status, run.stderr);
    assert.match(run.stdout, row.stdout);
    assert.match(run.stderr, row.stderr);
  });
}
