// Child processes of the store: short commands that must succeed, and the
// long-running daemons, which run in the foreground with their output in a
// log file so that nobody has to drain a pipe.
import { execFile, spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';

// Runs a command to completion; resolves with its standard output or rejects
// with its standard error, so a failed step names its own cause.
export function runCommand(cmd, args, { timeoutMs = 60000 } = {}) {
  return new Promise((resolve, reject) => {
    execFile(cmd, args, { timeout: timeoutMs, maxBuffer: 16 << 20 }, (err, stdout, stderr) => {
      if (err) {
        reject(new Error(`${cmd} ${args.join(' ')} failed: ${stderr || err.message}`));
        return;
      }
      resolve(stdout);
    });
  });
}

// Starts a daemon in the foreground of this process. Its standard output and
// error go to `logPath`. The returned record carries an `exited` promise.
// setpriv asks the kernel to kill the daemon when this process dies, however
// it dies (a test runner's SIGTERM or SIGKILL runs no exit handler), so a
// crashed test run leaves no cluster behind.
export function spawnDaemon(name, cmd, args, logPath) {
  const fd = fs.openSync(logPath, 'a');
  const child = spawn('setpriv', ['--pdeathsig', 'KILL', '--', cmd, ...args], { stdio: ['ignore', fd, fd] });
  fs.closeSync(fd);
  const daemon = { name, child, pid: child.pid, logPath, exitCode: undefined };
  daemon.exited = new Promise((resolve) => {
    child.once('exit', (code, signal) => {
      daemon.exitCode = code ?? signal;
      resolve(daemon.exitCode);
    });
    child.once('error', (err) => {
      daemon.exitCode = err.message;
      resolve(daemon.exitCode);
    });
  });
  return daemon;
}

// The last lines of a log, for an error message about a daemon that died.
export function logTail(logPath, lines = 15) {
  try {
    return fs.readFileSync(logPath, 'utf8').trimEnd().split('\n').slice(-lines).join('\n');
  } catch {
    return '(no log)';
  }
}

// Throws if a daemon has already exited: waiting for it would be waiting in vain.
export function assertRunning(daemon) {
  if (daemon.exitCode !== undefined) {
    throw new Error(`${daemon.name} exited (${daemon.exitCode}) during start-up:\n${logTail(daemon.logPath)}`);
  }
}

// A port on 127.0.0.1 that was free a moment ago. The daemons bind it
// themselves, so a small window for a clash remains; start-up reports it.
export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// Whether a process of that pid exists (one of another user's counts too).
export function isRunning(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch (err) {
    return err.code === 'EPERM';
  }
}

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Sends SIGTERM to each daemon that still runs (in the order given), waits for
// it, and after `graceMs` kills what is left. Touches only these processes.
export async function stopDaemons(daemons, { graceMs = 10000 } = {}) {
  for (const d of daemons) {
    if (d.exitCode !== undefined) continue;
    d.child.kill('SIGTERM');
    // The grace timer is cleared at once, or it alone would hold this process open.
    const grace = setTimeout(() => d.child.kill('SIGKILL'), graceMs);
    await d.exited;
    clearTimeout(grace);
  }
}
