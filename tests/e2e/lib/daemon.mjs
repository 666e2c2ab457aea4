// Starts the built daemon for one test, captures its output, and stops it
// when the test ends. The stop sends SIGTERM, so LeakSanitizer runs at exit
// in the sanitizer build; any sanitizer report in the output then fails the
// test, as does a daemon that dies of a signal nobody sent.
import { spawn } from 'node:child_process';
import { EventEmitter } from 'node:events';
import fs from 'node:fs';
import os from 'node:os';

import { defer, trackChild } from './scope.mjs';
import { scaled } from './timeouts.mjs';

const SANITIZER_REPORT = /ERROR: AddressSanitizer|runtime error:|WARNING: ThreadSanitizer|ERROR: LeakSanitizer/;

export function daemonBinary() {
  const bin = process.env.MEDIARELAY_BIN;
  if (!bin) throw new Error('MEDIARELAY_BIN is not set: point it at the built mediarelay (ctest sets it)');
  if (!fs.existsSync(bin)) throw new Error(`MEDIARELAY_BIN names no file: ${bin}`);
  return bin;
}

// The first sanitizer report in `text`, with what follows it, or null.
export function sanitizerReport(text) {
  const m = SANITIZER_REPORT.exec(text);
  if (!m) return null;
  const start = text.lastIndexOf('\n', m.index) + 1;
  return text.slice(start, start + 6000);
}

// libcurl reads these; a proxy set on the machine that runs the suite would
// route every test's requests through it. The proxy tests set their own.
const PROXY_VARIABLES = /^(https?_proxy|all_proxy|no_proxy)$/i;

// The environment of the daemon: ours without any QX_ENV_ setting or proxy
// variable, so a developer's shell cannot change a test, plus the test's own.
// MEDIARELAY_E2E_PRELOAD (the stack measurement) goes behind any library the
// test preloads itself; set as LD_PRELOAD it would reach node too.
function daemonEnv({ socketPath, caBundle, env }) {
  const inherited = ([k]) => !k.startsWith('QX_ENV_') && !PROXY_VARIABLES.test(k);
  const base = Object.fromEntries(Object.entries(process.env).filter(inherited));
  const result = { ...base, QX_ENV_EVENT_SOCKET: socketPath };
  if (caBundle) result.QX_ENV_CA_BUNDLE = caBundle;
  for (const [key, value] of Object.entries(env || {})) {
    if (value === undefined || value === null) delete result[key];
    else result[key] = String(value);
  }
  const preload = process.env.MEDIARELAY_E2E_PRELOAD;
  if (preload) result.LD_PRELOAD = [result.LD_PRELOAD, preload].filter(Boolean).join(' ');
  return result;
}

// The command that runs the daemon: `launcher` (words that exec it) and the
// binary, under the stack limit MEDIARELAY_E2E_STACK_KIB asks for (as
// `ulimit -s` would set it on a camera; prlimit execs, so the pid stays the
// daemon's). The limit sizes the main thread and every thread the C library
// sizes by default.
export function daemonCommand(launcher = [], bin = daemonBinary()) {
  const kib = process.env.MEDIARELAY_E2E_STACK_KIB;
  const limit = kib ? ['prlimit', `--stack=${Number(kib) * 1024}`, '--'] : [];
  return [...limit, ...launcher, bin];
}

function tail(text, lines = 40) {
  const all = text.split('\n');
  return all.slice(Math.max(0, all.length - lines)).join('\n');
}

function signalNumber(name) {
  return os.constants.signals[name];
}

// socketPath: the RTOS peer's socket. caBundle: QX_ENV_CA_BUNDLE (left unset
// when not given). env: more variables (undefined removes one). launcher:
// command words that run the daemon (e.g. setpriv to drop root); the launcher
// must exec the daemon, so that the child's pid stays the daemon's.
export function startDaemon(t, { socketPath, caBundle, env, cwd, bin, launcher = [] } = {}) {
  const command = daemonCommand(launcher, bin || daemonBinary());
  const child = spawn(command[0], command.slice(1), {
    cwd,
    env: daemonEnv({ socketPath, caBundle, env }),
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  trackChild(child);
  const output = { stdout: '', stderr: '' };
  const events = new EventEmitter();
  events.setMaxListeners(0);
  const sentSignals = new Set();
  const verbose = process.env.E2E_VERBOSE === '1';

  for (const stream of ['stdout', 'stderr']) {
    child[stream].setEncoding('utf8');
    child[stream].on('data', (chunk) => {
      output[stream] += chunk;
      if (verbose) process.stderr.write(chunk.replace(/^(?=.)/gm, `[daemon ${child.pid} ${stream}] `));
      events.emit('output');
    });
  }

  let exitInfo = null;
  const exited = new Promise((resolve) => {
    child.once('error', (err) => {
      exitInfo = { code: null, signal: null, error: err };
      events.emit('output');
      resolve(exitInfo);
    });
    // 'close' comes after both pipes are drained: the whole output is in.
    child.once('close', (code, signal) => {
      exitInfo = exitInfo || { code, signal };
      events.emit('output');
      resolve(exitInfo);
    });
  });

  function describeOutput() {
    return `--- daemon stdout (tail) ---\n${tail(output.stdout)}\n--- daemon stderr (tail) ---\n${tail(output.stderr)}`;
  }

  function mark() {
    return { stdout: output.stdout.length, stderr: output.stderr.length };
  }

  function search(pattern, stream, since) {
    const streams = stream === 'any' ? ['stdout', 'stderr'] : [stream];
    for (const name of streams) {
      const from = typeof since === 'number' ? since : (since && since[name]) || 0;
      const text = output[name].slice(from);
      if (typeof pattern === 'string') {
        const at = text.indexOf(pattern);
        if (at >= 0) return { stream: name, index: from + at, text: pattern, end: from + at + pattern.length };
      } else {
        const re = new RegExp(pattern.source, pattern.flags.replace('g', ''));
        const m = re.exec(text);
        if (m) return { stream: name, index: from + m.index, text: m[0], end: from + m.index + m[0].length, match: m };
      }
    }
    return null;
  }

  // Resolves when `pattern` (a string or RegExp) shows in the output.
  // options: stream 'stdout' | 'stderr' | 'any' (default), since: a mark() or
  // an offset into the chosen stream.
  function waitOutput(pattern, timeoutMs = scaled(10000), { stream = 'any', since } = {}) {
    const found = search(pattern, stream, since);
    if (found) return Promise.resolve(found);
    return new Promise((resolve, reject) => {
      const check = () => {
        const hit = search(pattern, stream, since);
        if (hit) return finish(null, hit);
        if (exitInfo) finish(new Error(`daemon exited (${JSON.stringify(exitInfo)}) before printing ${pattern}\n${describeOutput()}`));
      };
      const timer = setTimeout(() => finish(new Error(`daemon did not print ${pattern} within ${timeoutMs} ms\n${describeOutput()}`)), timeoutMs);
      function finish(err, hit) {
        clearTimeout(timer);
        events.off('output', check);
        if (err) reject(err);
        else resolve(hit);
      }
      events.on('output', check);
    });
  }

  function signal(sig = 'SIGTERM') {
    if (exitInfo) return false;
    sentSignals.add(sig);
    return child.kill(sig);
  }

  // Sends `sig` and waits for the exit; SIGKILL when it does not come in time.
  async function stop({ sig = 'SIGTERM', timeoutMs = scaled(15000) } = {}) {
    if (!exitInfo) signal(sig);
    let timer;
    const outcome = await Promise.race([
      exited,
      new Promise((resolve) => {
        timer = setTimeout(() => resolve(null), timeoutMs);
      }),
    ]);
    clearTimeout(timer);
    if (outcome) return { ...outcome, killed: false };
    signal('SIGKILL');
    return { ...(await exited), killed: true };
  }

  function checkHealth(outcome) {
    const report = sanitizerReport(output.stderr) || sanitizerReport(output.stdout);
    if (report) throw new Error(`sanitizer report from the daemon:\n${report}`);
    if (outcome.killed) throw new Error(`the daemon ignored SIGTERM and was killed\n${describeOutput()}`);
    if (outcome.signal && !sentSignals.has(outcome.signal)) {
      throw new Error(`the daemon died of ${outcome.signal}\n${describeOutput()}`);
    }
  }

  defer(t, async () => checkHealth(await stop()));

  return {
    pid: child.pid,
    get stdout() {
      return output.stdout;
    },
    get stderr() {
      return output.stderr;
    },
    get exitInfo() {
      return exitInfo;
    },
    exited,
    mark,
    waitOutput,
    signal,
    signalNumber,
    stop,
    describeOutput,
    sanitizerReport: () => sanitizerReport(output.stderr) || sanitizerReport(output.stdout),
  };
}
