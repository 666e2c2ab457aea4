// The install rules, run into a staging root: the files and their modes,
// the service files naming the installed paths, the installed daemon against
// the test cloud, and the init script's start, status and stop around it.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';

import { sanitizerReport } from './lib/daemon.mjs';
import { EV, statusText } from './lib/events.mjs';
import { startRtosPeer } from './lib/rtos_peer.mjs';
import { startScene } from './lib/scene.mjs';
import { defer } from './lib/scope.mjs';
import { makeTempDir } from './lib/tempdir.mjs';
import { scaled, sleep } from './lib/timeouts.mjs';

const TEST_TIMEOUT = scaled(120000);
const buildDir = process.env.MEDIARELAY_BUILD_DIR;
const skip = !buildDir && 'needs MEDIARELAY_BUILD_DIR (ctest sets it)';

// Our environment without the daemon's settings, as a service would start it.
function cleanEnv(extra) {
  const keep = ([k]) => !k.startsWith('QX_ENV_') && !/^(https?_proxy|all_proxy|no_proxy)$/i.test(k);
  return { ...Object.fromEntries(Object.entries(process.env).filter(keep)), ...extra };
}

function run(command, args, env) {
  return new Promise((resolve, reject) => {
    const child = spawn(command, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (chunk) => (stdout += chunk));
    child.stderr.on('data', (chunk) => (stderr += chunk));
    child.once('error', reject);
    child.once('close', (code) => resolve({ code, stdout, stderr }));
  });
}

// Installs into a fresh staging root; returns it and the installed files as
// paths inside the root, each with its mode.
async function stagedInstall(t, component) {
  const stage = makeTempDir(t, 'mr-stage-');
  fs.chmodSync(stage, 0o755);
  const args = ['--install', buildDir, ...(component ? ['--component', component] : [])];
  const result = await run('cmake', args, { ...process.env, DESTDIR: stage });
  assert.equal(result.code, 0, result.stdout + result.stderr);
  const files = {};
  for (const m of result.stdout.matchAll(/^-- (?:Installing|Up-to-date): (.*)$/gm)) {
    const inside = m[1].slice(stage.length);
    files[inside] = (fs.statSync(m[1]).mode & 0o7777).toString(8);
  }
  return { stage, files };
}

function fileEndingIn(files, suffix) {
  const found = Object.keys(files).filter((f) => f.endsWith(suffix));
  assert.equal(found.length, 1, `one installed file ends in ${suffix}: ${Object.keys(files)}`);
  return found[0];
}

describe('the staged install', { concurrency: true, skip }, () => {
  test('installs the daemon and its service files, and the simulator only as its own component', { timeout: TEST_TIMEOUT }, async (t) => {
    const { stage, files } = await stagedInstall(t);
    const daemon = fileEndingIn(files, '/bin/mediarelay');
    const unit = fileEndingIn(files, '/lib/systemd/system/mediarelay.service');
    const settings = fileEndingIn(files, '/etc/default/mediarelay');
    const init = fileEndingIn(files, '/etc/init.d/mediarelay');
    const logrotate = fileEndingIn(files, '/etc/logrotate.d/mediarelay');
    assert.deepEqual(files, { [daemon]: '755', [unit]: '644', [settings]: '644', [init]: '755', [logrotate]: '644' });

    const unitText = fs.readFileSync(path.join(stage, unit), 'utf8');
    assert.match(unitText, new RegExp(`^ExecStart=${daemon}$`, 'm'));
    assert.match(unitText, new RegExp(`^EnvironmentFile=-${settings}$`, 'm'));
    assert.doesNotMatch(unitText, /^PrivateTmp/m, 'the card and the event socket live in /tmp');
    const initText = fs.readFileSync(path.join(stage, init), 'utf8');
    assert.ok(initText.includes(`:-${daemon}}`) && initText.includes(`:-${settings}}`), initText);

    // Every setting is there, commented out at its default: the file as
    // installed changes nothing.
    const settingsText = fs.readFileSync(path.join(stage, settings), 'utf8');
    for (const name of ['QX_ENV_VIDEO_UPLOD_RETRY_TIME', 'QX_ENV_CA_BUNDLE', 'QX_ENV_EVENT_SOCKET', 'https_proxy', 'all_proxy', 'no_proxy']) {
      assert.match(settingsText, new RegExp(`^#${name}=`, 'm'), name);
    }
    assert.deepEqual(settingsText.split('\n').filter((line) => line !== '' && !line.startsWith('#')), []);

    const sim = await stagedInstall(t, 'rtos-sim');
    assert.deepEqual(Object.values(sim.files), ['755']);
    fileEndingIn(sim.files, '/bin/rtos-sim');
  });

  test('the installed daemon answers --version and logs in to the test cloud', { timeout: TEST_TIMEOUT }, async (t) => {
    const { stage, files } = await stagedInstall(t);
    const bin = path.join(stage, fileEndingIn(files, '/bin/mediarelay'));
    const version = await run(bin, ['--version'], process.env);
    assert.equal(version.code, 0);
    assert.match(version.stdout, /^mediarelay \d+\.\d+\.\d+\n$/);

    const scene = await startScene(t, { bin });
    await scene.sendUserInfo();
    assert.equal((await scene.login()).text, statusText(1, 200, 'AWS_USER_LOGIN'));
  });

  // Lines of a settings file and what each puts into the daemon's
  // environment, as systemd's EnvironmentFile reads them (null: nothing).
  const settingsLines = (dir) => [
    ['no_proxy=localhost, 127.0.0.1', 'no_proxy', 'localhost, 127.0.0.1'],
    [`QX_ENV_CA_BUNDLE=${dir}/ca dir/bundle.pem  `, 'QX_ENV_CA_BUNDLE', `${dir}/ca dir/bundle.pem`],
    ['  MR_SPACED = pa$$word `id` ', 'MR_SPACED', 'pa$$word `id`'],
    [`MR_SINGLE='$HOME "as written" \\'`, 'MR_SINGLE', '$HOME "as written" \\'],
    ['MR_DOUBLE="a \\"b\\" \\$c \\d"', 'MR_DOUBLE', 'a "b" $c \\d'],
    ['MR_ESCAPED=one\\ two\\\\three', 'MR_ESCAPED', 'one two\\three'],
    // A setting named like one of the script's own variables is the
    // daemon's: the pid file stays where the script keeps it.
    [`PIDFILE=${dir}/elsewhere.pid`, 'PIDFILE', `${dir}/elsewhere.pid`],
    [`MEDIARELAY_LOG=${dir}/mediarelay.log`, 'MEDIARELAY_LOG', `${dir}/mediarelay.log`],
    ['# MR_COMMENT=1', 'MR_COMMENT', null],
    ['; MR_COMMENT=2', 'MR_COMMENT', null],
    ['MR-BAD=1', 'MR-BAD', null],
    ['MR_OPEN="never closed', 'MR_OPEN', null],
    ['MR_CONTINUED=abc\\', 'MR_CONTINUED', null],
    // The queue's folder, which the script makes (0700) before the start.
    [`QX_ENV_STATE_DIR=${dir}/queue`, 'QX_ENV_STATE_DIR', `${dir}/queue`],
  ];
  const leftOut = (settings) => [
    `mediarelay: ${settings} line 11 left out: 'MR-BAD' is no variable name`,
    `mediarelay: ${settings} line 12 left out: a quoted value that does not end on its line`,
    `mediarelay: ${settings} line 13 left out: a value that continues on the next line`,
  ].join('\n') + '\n';

  // The daemon's program as the kernel would run it on an image under
  // emulation: binfmt_misc hands the daemon's file to qemu-user, whose
  // process then has qemu's exe, the file on its command line and the file
  // mapped. The dynamic loader run as a program does the same natively; a
  // shim for env (which the script runs to hand over the settings) puts it in
  // front of the daemon's path, as binfmt_misc puts the emulator.
  async function interpretedEnv(dir, bin) {
    const headers = await run('readelf', ['-lW', bin], process.env);
    const loader = /\[Requesting program interpreter: (.*)\]/.exec(headers.stdout)?.[1];
    assert.ok(loader, headers.stdout + headers.stderr);
    const shims = path.join(dir, 'shims');
    fs.mkdirSync(shims);
    fs.writeFileSync(path.join(shims, 'env'), [
      '#!/bin/sh',
      'last=$# i=0',
      'for arg; do',
      '  i=$((i + 1))',
      '  shift',
      `  [ "$i" -eq "$last" ] && set -- "$@" ${loader}`,
      '  set -- "$@" "$arg"',
      'done',
      'exec /usr/bin/env "$@"',
      '',
    ].join('\n'), { mode: 0o755 });
    return { loader, shims };
  }

  // The script under dash with Debian's start-stop-daemon, in plain shell as
  // on an image without one, under BusyBox's shell, applets and
  // start-stop-daemon as on a BusyBox image, and with the daemon run by an
  // interpreter as under emulation, with Debian's tools and with BusyBox's.
  const modes = [
    { name: 'start-stop-daemon' },
    { name: 'plain shell', plainShell: true },
    { name: 'BusyBox', busybox: true },
    { name: 'interpreted', interpreted: true },
    { name: 'BusyBox, interpreted', busybox: true, interpreted: true },
  ];
  for (const mode of modes) {
    test(`the init script starts, reports and stops the installed daemon (${mode.name})`, { timeout: TEST_TIMEOUT }, async (t) => {
      const { stage, files } = await stagedInstall(t);
      const dir = makeTempDir(t);
      fs.chmodSync(dir, 0o755);
      const peer = await startRtosPeer(t, { dir });
      const bin = path.join(stage, fileEndingIn(files, '/bin/mediarelay'));
      const pidFile = path.join(dir, 'mediarelay.pid');
      const logFile = path.join(dir, 'mediarelay.log');
      const settings = path.join(dir, 'settings');
      const lines = settingsLines(dir);
      fs.writeFileSync(settings, lines.map(([line]) => line).join('\n') + '\n');
      let shell = [];
      let extra = mode.plainShell ? { MEDIARELAY_START_STOP_DAEMON: '' } : {};
      if (mode.busybox) {
        const applets = path.join(dir, 'busybox');
        fs.mkdirSync(applets);
        const installed = await run('busybox', ['--install', '-s', applets], process.env);
        assert.equal(installed.code, 0, installed.stderr);
        shell = [path.join(applets, 'sh')];
        extra = { PATH: `${applets}:${process.env.PATH}`, MEDIARELAY_START_STOP_DAEMON: path.join(applets, 'start-stop-daemon') };
      }
      let interpreter = null;
      if (mode.interpreted) {
        const interpreted = await interpretedEnv(dir, bin);
        interpreter = interpreted.loader;
        extra = { ...extra, PATH: `${interpreted.shims}:${extra.PATH ?? process.env.PATH}` };
      }
      const env = cleanEnv({
        MEDIARELAY_DAEMON: bin,
        MEDIARELAY_DEFAULTS: settings,
        MEDIARELAY_PIDFILE: pidFile,
        QX_ENV_EVENT_SOCKET: peer.socketPath,
        ...extra,
      });
      const script = path.join(stage, fileEndingIn(files, '/etc/init.d/mediarelay'));
      const init = (action) => (shell.length ? run(shell[0], [script, action], env) : run(script, [action], env));

      // A pid file left from an earlier boot, naming what runs under that
      // pid now: another program, which the script must never signal, though
      // its command line names the daemon's file.
      const other = spawn('tail', ['-f', '/dev/null', bin], { stdio: 'ignore' });
      defer(t, () => other.kill('SIGKILL'));
      fs.writeFileSync(pidFile, `${other.pid}\n`);
      defer(t, () => {
        // Whatever the test did, no daemon outlives it.
        const pid = Number(fs.existsSync(pidFile) && fs.readFileSync(pidFile, 'utf8'));
        if (pid > 0 && pid !== other.pid) {
          try {
            process.kill(pid, 'SIGKILL');
          } catch {
            // already gone
          }
        }
      });
      const stale = await init('status');
      assert.equal(stale.code, 1);
      assert.equal(stale.stdout, `mediarelay is not running, but ${pidFile} is left\n`);
      const staleStop = await init('stop');
      assert.equal(staleStop.stdout, 'mediarelay is not running\n');
      assert.ok(fs.existsSync(`/proc/${other.pid}`), 'the other program was not signalled');

      const started = await init('start');
      assert.equal(started.code, 0, started.stdout + started.stderr);
      assert.equal(started.stderr, leftOut(settings));
      const pid = Number(/started \(pid (\d+)\)/.exec(started.stdout)?.[1]);
      assert.equal(Number(fs.readFileSync(pidFile, 'utf8')), pid);
      assert.equal(fs.readlinkSync(`/proc/${pid}/exe`), interpreter ? fs.realpathSync(interpreter) : bin, 'the pid file names the daemon itself');
      if (interpreter) assert.deepEqual(fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0'), [interpreter, bin, '']);
      assert.ok(!fs.existsSync(path.join(dir, 'elsewhere.pid')));
      await peer.waitConnected();

      // The settings reach the daemon as systemd would hand them over.
      const environ = new Map(fs.readFileSync(`/proc/${pid}/environ`, 'utf8').split('\0').filter(Boolean)
        .map((entry) => [entry.slice(0, entry.indexOf('=')), entry.slice(entry.indexOf('=') + 1)]));
      for (const [line, name, value] of lines) {
        assert.equal(environ.get(name) ?? null, value, line);
      }
      assert.equal(fs.statSync(path.join(dir, 'queue')).mode & 0o777, 0o700);

      const status = await init('status');
      assert.equal(status.code, 0);
      assert.equal(status.stdout, `mediarelay is running (pid ${pid})\n`);
      const again = await init('start');
      assert.equal(again.code, 0);
      assert.equal(again.stdout, `mediarelay is already running (pid ${pid})\n`);

      // The daemon's output goes to the log file, each line after its time.
      const logged = async (text) => {
        for (let i = 0; i < 50 && !fs.readFileSync(logFile, 'utf8').includes(text); ++i) await sleep(scaled(100));
        return fs.readFileSync(logFile, 'utf8');
      };
      await peer.send(EV.CARD_INSERTED, 'init-script-card');
      const time = '\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d[+-]\\d{4} ';
      assert.match(await logged('init-script-card is inserted'),
        new RegExp(`^${time}.*Thread 3, gets message\n(${time}.*\n)*${time}.*init-script-card is inserted\n`, 'm'));

      const stopped = await init('stop');
      assert.equal(stopped.code, 0, stopped.stdout + stopped.stderr);
      assert.equal(stopped.stdout, 'mediarelay stopped\n');
      assert.ok(!fs.existsSync(`/proc/${pid}`), 'the daemon has ended');
      assert.ok(!fs.existsSync(pidFile));
      // The log writer ends at the end of the daemon's output, just after it.
      const log = await logged('Got signal 15');
      assert.match(log, /mediarelay\.cpp: Got signal 15, program exits!\n/);
      assert.match(log, new RegExp(`^(${time}.*\n)+$`), 'every line has its time');
      assert.equal(sanitizerReport(log), null);

      const gone = await init('status');
      assert.equal(gone.code, 3);
      assert.equal(gone.stdout, 'mediarelay is not running\n');
      assert.ok(fs.existsSync(`/proc/${other.pid}`), 'the other program still runs');
    });
  }
});
