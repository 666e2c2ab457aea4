// An operator's HTTPS proxy on loopback: Debian's tinyproxy, run in the
// foreground with a config and a log of its own in the test's folder, and
// stopped when the test ends. It tunnels CONNECT requests to the ports it is
// told to allow and logs each one, so a test can tell which transfers went
// through it.
//
//   const proxy = await startTinyproxy(t, { dir });
//   ... start servers, then: await proxy.allow(cloud.port, storePort);
//   proxy.tunnels()   // ['127.0.0.1:PORT', ...], one per CONNECT, in order
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

import { freePort } from '../../../testbed/store/processes.mjs';
import { defer, trackChild } from './scope.mjs';
import { scaled, sleep } from './timeouts.mjs';

const READY_LINE = 'Accepting connections.';
const RELOADED_LINE = 'Reloading config file finished';
const BIND_FAILED = 'Could not create listening sockets';
const CONNECT_LINE = /Request \(file descriptor \d+\): CONNECT (\S+) HTTP\/1\.[01]/g;

export function tinyproxyInstalled() {
  return spawnSync('tinyproxy', ['-v'], { stdio: 'ignore' }).status === 0;
}

// Without any ConnectPort line tinyproxy tunnels to every port; the single
// port 0 matches none, so until allow() names a port every CONNECT is refused.
function configText({ port, logPath, connectPorts }) {
  const ports = connectPorts.length ? connectPorts : [0];
  return [
    `Port ${port}`,
    'Listen 127.0.0.1',
    'Allow 127.0.0.1',
    ...ports.map((p) => `ConnectPort ${p}`),
    `LogFile "${logPath}"`,
    // Info, not Connect: the start-up line that says it listens comes at Info.
    'LogLevel Info',
    'Timeout 120',
    'MaxClients 64',
    '',
  ].join('\n');
}

function readText(file) {
  try {
    return fs.readFileSync(file, 'utf8');
  } catch {
    return '';
  }
}

function count(text, needle) {
  return text.split(needle).length - 1;
}

// Polls the log until `done(text)` holds; fails early when the proxy exits.
async function waitLog(proxy, done, what, timeoutMs = scaled(10000)) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const text = readText(proxy.logPath);
    if (done(text)) return text;
    if (proxy.exitInfo) throw new Error(`tinyproxy exited (${JSON.stringify(proxy.exitInfo)}) before ${what}\n${proxy.describe()}`);
    if (Date.now() > deadline) throw new Error(`tinyproxy: no ${what} within ${timeoutMs} ms\n${proxy.describe()}`);
    await sleep(20);
  }
}

// One start on one port; resolves once it accepts connections, or with
// null when the port was taken in the meantime.
async function launch(dir, connectPorts) {
  const port = await freePort();
  const confPath = path.join(dir, 'tinyproxy.conf');
  const logPath = path.join(dir, 'tinyproxy.log');
  fs.rmSync(logPath, { force: true });
  fs.writeFileSync(confPath, configText({ port, logPath, connectPorts }));

  // setpriv: the kernel ends the proxy with this process, however it ends.
  const child = spawn('setpriv', ['--pdeathsig', 'KILL', '--', 'tinyproxy', '-d', '-c', confPath], {
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  trackChild(child);
  let output = '';
  for (const stream of [child.stdout, child.stderr]) {
    stream.setEncoding('utf8');
    stream.on('data', (chunk) => {
      output += chunk;
    });
  }
  const proxy = {
    port,
    confPath,
    logPath,
    child,
    exitInfo: null,
    describe: () => `--- tinyproxy output ---\n${output}\n--- tinyproxy log (tail) ---\n${readText(logPath).split('\n').slice(-30).join('\n')}`,
  };
  proxy.exited = new Promise((resolve) => {
    child.once('error', (error) => {
      proxy.exitInfo = { error: error.message };
      resolve(proxy.exitInfo);
    });
    child.once('close', (code, signal) => {
      proxy.exitInfo = proxy.exitInfo || { code, signal };
      resolve(proxy.exitInfo);
    });
  });

  try {
    await waitLog(proxy, (text) => text.includes(READY_LINE), 'ready line');
  } catch (err) {
    if (!proxy.exitInfo) child.kill('SIGKILL');
    await proxy.exited;
    if (output.includes(BIND_FAILED)) return null;
    throw err;
  }
  return proxy;
}

async function stopProxy(proxy) {
  if (!proxy.exitInfo) proxy.child.kill('SIGTERM');
  let timer;
  const outcome = await Promise.race([
    proxy.exited,
    new Promise((resolve) => {
      timer = setTimeout(() => resolve(null), scaled(5000));
    }),
  ]);
  clearTimeout(timer);
  if (!outcome) {
    proxy.child.kill('SIGKILL');
    await proxy.exited;
  }
}

// dir: the test's folder (config and log go there). connectPorts: the ports
// CONNECT may reach from the start; allow() adds more later.
export async function startTinyproxy(t, { dir, connectPorts = [] }) {
  const ports = [...connectPorts];
  let proxy = null;
  for (let attempt = 0; attempt < 5 && !proxy; attempt += 1) proxy = await launch(dir, ports);
  if (!proxy) throw new Error('tinyproxy: every port tried was taken before it could bind');
  defer(t, () => stopProxy(proxy));

  // Rewrites the config with more ports and has the proxy read it again
  // (SIGUSR1); resolves once the log says the reload is done.
  async function allow(...more) {
    ports.push(...more);
    const reloads = count(readText(proxy.logPath), RELOADED_LINE);
    fs.writeFileSync(proxy.confPath, configText({ port: proxy.port, logPath: proxy.logPath, connectPorts: ports }));
    proxy.child.kill('SIGUSR1');
    await waitLog(proxy, (text) => count(text, RELOADED_LINE) > reloads, 'config reload');
  }

  return {
    port: proxy.port,
    url: `http://127.0.0.1:${proxy.port}`,
    logPath: proxy.logPath,
    allow,
    // The host:port of every CONNECT request so far, in arrival order.
    tunnels: () => [...readText(proxy.logPath).matchAll(CONNECT_LINE)].map((m) => m[1]),
    log: () => readText(proxy.logPath),
    describe: proxy.describe,
    get exitInfo() {
      return proxy.exitInfo;
    },
  };
}
