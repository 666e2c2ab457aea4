// A service manager's end of the notify protocol, for the tests: a Unix
// datagram socket (a path, or an abstract name starting with '@') whose
// datagrams are collected in order. Node has no Unix datagram sockets, so a
// few lines of python3 hold the socket and print each datagram as JSON.
import { spawn } from 'node:child_process';
import readline from 'node:readline';

import { defer, trackChild } from './scope.mjs';
import { scaled } from './timeouts.mjs';

const LISTENER = `
import json, socket, sys
name = sys.argv[1]
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind('\\0' + name[1:] if name.startswith('@') else name)
print(json.dumps('listening'), flush=True)
while True:
    print(json.dumps(s.recv(65536).decode('utf-8', 'replace')), flush=True)
`;

export async function startNotifyListener(t, name) {
  const child = spawn('python3', ['-c', LISTENER, name], { stdio: ['ignore', 'pipe', 'inherit'] });
  trackChild(child);
  defer(t, () => {
    child.kill('SIGKILL');
  });
  const datagrams = [];
  const waiters = new Set();
  let listening;
  const ready = new Promise((resolve, reject) => {
    listening = resolve;
    child.once('error', reject);
    child.once('exit', (code) => reject(new Error(`the notify listener ended (${code})`)));
  });
  readline.createInterface({ input: child.stdout }).on('line', (line) => {
    const text = JSON.parse(line);
    if (text === 'listening') return listening();
    datagrams.push({ text, at: Date.now() });
    for (const waiter of waiters) waiter();
  });
  await ready;

  // Resolves with the first datagram from index `since` on that `predicate`
  // (a text, or a function of the text) accepts.
  function waitFor(predicate, timeoutMs = scaled(10000), since = 0) {
    const match = typeof predicate === 'string' ? (text) => text === predicate : predicate;
    return new Promise((resolve, reject) => {
      const check = () => {
        const found = datagrams.slice(since).find((d) => match(d.text));
        if (!found) return;
        clearTimeout(timer);
        waiters.delete(check);
        resolve(found);
      };
      const timer = setTimeout(() => {
        waiters.delete(check);
        reject(new Error(`notify listener: no matching datagram within ${timeoutMs} ms; so far:\n${JSON.stringify(datagrams.map((d) => d.text), null, 1)}`));
      }, timeoutMs);
      waiters.add(check);
      check();
    });
  }

  return {
    datagrams,
    texts: (since = 0) => datagrams.slice(since).map((d) => d.text),
    mark: () => datagrams.length,
    waitFor,
  };
}
