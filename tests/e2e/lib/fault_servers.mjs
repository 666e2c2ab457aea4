// Servers on loopback that misbehave on purpose, for the fault tests: a
// listener that breaks the TLS handshake, and HTTPS sinks that stop reading
// (until told to go on), reset the connection mid-upload or after it, or
// answer. Each is closed when its test ends.
//
// The TLS servers wrap every accepted TCP socket themselves, so that a reset
// can go to the TCP socket (a real RST on the wire) rather than only closing
// the TLS layer above it.
import fs from 'node:fs';
import net from 'node:net';
import tls from 'node:tls';

import { issueServerCert } from '../../../testbed/tls/test_ca.mjs';
import { defer } from './scope.mjs';

const LOOPBACK = '127.0.0.1';

function deferred() {
  let resolve;
  const promise = new Promise((r) => {
    resolve = r;
  });
  return { promise, resolve };
}

// Listens on an ephemeral loopback port; `onSocket(raw)` gets each TCP
// connection. Resolves with { port, connections }.
async function listenRaw(t, onSocket) {
  const sockets = new Set();
  const server = net.createServer((raw) => {
    sockets.add(raw);
    raw.on('close', () => sockets.delete(raw));
    raw.on('error', () => {});
    onSocket(raw);
  });
  await new Promise((resolve) => server.listen(0, LOOPBACK, resolve));
  defer(t, () => new Promise((resolve) => {
    for (const s of sockets) s.destroy();
    server.close(() => resolve());
  }));
  return { port: server.address().port, sockets };
}

// The ways a server can break the handshake once the client's hello is in.
export const HANDSHAKE_FAULTS = Object.freeze({
  // TCP reset: the client's next read fails.
  reset: (raw) => raw.resetAndDestroy(),
  // An orderly close: the client reads end of stream instead of a server hello.
  close: (raw) => raw.end(),
  // Bytes that are no TLS record at all.
  plainText: (raw) => raw.end('HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n'),
});

// A listener that takes the client's first handshake bytes and then breaks
// the handshake by `fault` (a key of HANDSHAKE_FAULTS). `hellos` counts the
// handshakes that got as far as the client's hello.
export async function startHandshakeFaultServer(t, fault) {
  const breakIt = HANDSHAKE_FAULTS[fault];
  if (!breakIt) throw new Error(`unknown handshake fault ${fault}`);
  const state = { hellos: 0 };
  const { port } = await listenRaw(t, (raw) => {
    raw.once('data', () => {
      state.hellos += 1;
      breakIt(raw);
    });
  });
  return {
    url: `https://${LOOPBACK}:${port}`,
    get hellos() {
      return state.hellos;
    },
  };
}

// The head of an HTTP request: method, path, headers (names in lower case),
// and where the body starts in `buffer`; null while the head is incomplete.
function parseHead(buffer) {
  const end = buffer.indexOf('\r\n\r\n');
  if (end < 0) return null;
  const lines = buffer.subarray(0, end).toString('latin1').split('\r\n');
  const [method, path] = lines[0].split(' ');
  const headers = {};
  for (const line of lines.slice(1)) {
    const colon = line.indexOf(':');
    if (colon > 0) headers[line.slice(0, colon).trim().toLowerCase()] = line.slice(colon + 1).trim();
  }
  return { method, path, headers, bodyStart: end + 4 };
}

// An HTTPS sink for form uploads that a test steers byte by byte. Per
// connection it counts what arrives and, by its options:
//   stopReadingAfter  bytes after which it stops reading (the client's socket
//                     buffers fill and its upload stalls) until resume()
//   resetAfter        bytes after which it resets the TCP connection
//   answer            { code, body }: the answer once the body is in, as its
//                     Content-Length counts it; omitted: no answer
//   resetWhenWhole    reset instead of answering once the body is in
//   answerAtFormEnd   take the form's closing delimiter as the end of the
//                     body, whatever Content-Length said (a store that parses
//                     the form instead of counting bytes)
//   answerAtHead      answer as soon as the request head is in, before any
//                     of the body (before "100 Continue" where one is expected)
//   readRate          { bytes, everyMs }: read no more than about this much
//                     per period (a slow link) until fullSpeed()
//   answerAfter       stop reading once this many bytes are in, give the
//                     client's socket a moment to take the rest of the form,
//                     then answer and close, the rest unread
// The sink's state: `received` (bytes of the latest connection), `head` (its
// request head), `answeredCode` (null until it answered), and promises
// `firstBytes`, `stopped`, `reset`, `whole` and `answered` that settle as the
// connection gets there.
export async function startUploadSink(t, ca, {
  stopReadingAfter, resetAfter, answer, resetWhenWhole = false, answerAtFormEnd = false,
  answerAtHead = false, readRate, answerAfter,
} = {}) {
  const cert = issueServerCert(ca, `sink-${process.pid}-${Date.now()}-${Math.random().toString(36).slice(2, 8)}`, [LOOPBACK]);
  const context = tls.createSecureContext({ key: fs.readFileSync(cert.keyPath), cert: fs.readFileSync(cert.certPath) });
  const milestones = {
    firstBytes: deferred(), stopped: deferred(), reset: deferred(), whole: deferred(), answered: deferred(),
  };
  const state = { received: 0, head: null, connections: 0, paused: null, answeredCode: null };
  const throttles = new Set();

  // Lets `socket` read about readRate.bytes per period; stopped by fullSpeed().
  function throttle(socket) {
    const limit = { left: readRate.bytes, socket };
    limit.timer = setInterval(() => {
      limit.left = readRate.bytes;
      if (state.paused !== socket) socket.resume();
    }, readRate.everyMs);
    throttles.add(limit);
    socket.on('close', () => {
      clearInterval(limit.timer);
      throttles.delete(limit);
    });
    return limit;
  }

  function serve(raw, socket) {
    let buffer = Buffer.alloc(0);
    let tail = '';
    let bodyBytes = 0;
    let done = false;
    state.connections += 1;
    state.received = 0;
    state.head = null;

    function reply({ code, body = '' }) {
      done = true;
      const bytes = Buffer.from(body);
      socket.end(Buffer.concat([
        Buffer.from(`HTTP/1.1 ${code} Answer\r\nContent-Type: application/xml\r\nContent-Length: ${bytes.length}\r\nConnection: close\r\n\r\n`),
        bytes,
      ]));
      state.answeredCode = code;
      milestones.answered.resolve(code);
    }

    function reset() {
      done = true;
      raw.resetAndDestroy();
      milestones.reset.resolve(state.received);
    }

    socket.on('error', () => {});
    const limit = readRate ? throttle(socket) : null;

    socket.on('data', (chunk) => {
      if (done) return;
      if (limit && throttles.has(limit)) {
        limit.left -= chunk.length;
        if (limit.left <= 0) socket.pause();
      }
      state.received += chunk.length;
      milestones.firstBytes.resolve();
      tail = (tail + chunk.toString('latin1')).slice(-8);
      if (!state.head) {
        buffer = Buffer.concat([buffer, chunk]);
        state.head = parseHead(buffer);
        if (state.head) bodyBytes = buffer.length - state.head.bodyStart;
        if (state.head && answerAtHead) {
          reply(answer);
          return;
        }
      } else {
        bodyBytes += chunk.length;
      }
      if (answerAfter !== undefined && state.received >= answerAfter) {
        done = true;
        socket.pause();
        setTimeout(() => reply(answer), 300);
        return;
      }
      if (resetAfter !== undefined && state.received >= resetAfter) {
        reset();
        return;
      }
      if (stopReadingAfter !== undefined && state.received >= stopReadingAfter && !state.paused) {
        socket.pause();
        state.paused = socket;
        milestones.stopped.resolve(state.received);
        return;
      }
      // A multipart body ends with its delimiter followed by "--" and CRLF.
      const formEnded = answerAtFormEnd && tail.endsWith('--\r\n');
      const whole = state.head && (bodyBytes >= Number(state.head.headers['content-length']) || formEnded);
      if (!whole) return;
      milestones.whole.resolve(state.received);
      if (resetWhenWhole) reset();
      else if (answer) reply(answer);
    });
  }

  const { port } = await listenRaw(t, (raw) => serve(raw, new tls.TLSSocket(raw, { isServer: true, secureContext: context })));

  return {
    url: `https://${LOOPBACK}:${port}/media`,
    get received() {
      return state.received;
    },
    get head() {
      return state.head;
    },
    get connections() {
      return state.connections;
    },
    get answeredCode() {
      return state.answeredCode;
    },
    firstBytes: milestones.firstBytes.promise,
    stopped: milestones.stopped.promise,
    reset: milestones.reset.promise,
    whole: milestones.whole.promise,
    answered: milestones.answered.promise,
    // Reads on after stopReadingAfter: the stalled upload flows again.
    resume() {
      if (state.paused) state.paused.resume();
    },
    // Ends readRate: reads as fast as the client sends.
    fullSpeed() {
      for (const limit of throttles) {
        clearInterval(limit.timer);
        limit.socket.resume();
      }
      throttles.clear();
    },
  };
}
