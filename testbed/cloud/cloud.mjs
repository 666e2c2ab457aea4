// The HTTPS test cloud: the seven endpoints of the service on 127.0.0.1, with
// a throwaway CA, a record of every request as it arrived, and answers that a
// test can script per endpoint.
//
//   const cloud = await startCloud({ ca });
//   cloud.script('login', { code: 401, body: 'nope' });
//   ... drive the daemon against cloud.url ...
//   cloud.requests  // [{ endpoint, method, path, headers: [[name, value], ...], body, json, ... }]
//   await cloud.close();
//
// A scripted answer is { code = 200, body, headers, delayMs, until, hangUp,
// reset, cutAfter, chunked, noAnswer, push }:
//   body      undefined: the endpoint's success answer; a string or Buffer as is;
//             any other value as JSON; a function (ctx) returning one of these,
//             with ctx = { n (this endpoint's request count), record, json,
//             baseUrl, presigned (upload init only) }.
//   delayMs   wait this long before answering (or hanging up).
//   until     a promise, or a function (record) returning one: answer once it settles.
//   hangUp    destroy the connection instead of answering.
//   reset     reset the TCP connection (an RST, not an orderly close) instead
//             of answering; with cutAfter, after the cut.
//             A client sends a request that got no byte back on a kept-alive
//             connection once more, on a new connection (the server may just
//             have closed the old one): a hang-up or reset there holds for
//             that second try as well, so that it reaches the client as the
//             same fault on a new connection would. A client resends at
//             once and sends the same request: a second try that has not
//             come within a second never will, and a request of another body
//             is no second try; either gets the next answer.
//   cutAfter  send the status line, the headers (Content-Length of the whole
//             body) and only this many bytes of the body, then close.
//   chunked   with cutAfter: announce no length, send the cut body as one
//             chunk and close before the last chunk.
//   noAnswer  never answer; the connection stays open until the client gives up
//             or the cloud closes.
//   push      { code, body, afterMs = 100 }: after the answer, one more
//             answer that nobody asked for, written onto the idle connection.
//   expireTokens  answer 401 (with `body`, default a refusal) and from then on
//             answer 401 to every request but a login's whose bearer token was
//             issued before: the tokens ran out, as a service's do.
// Scripted answers are used once each, in order; when an endpoint's queue is
// empty its fallback answers (setDefault), else the success answer.
//
// cloud.connections lists every TLS connection as it was set up, in order:
// { at, resumed } (resumed: the client resumed an earlier TLS session instead
// of a full handshake). The option closeIdleAfterMs closes a connection that
// stays idle this long after an answer, as servers and their load balancers
// do, without telling the client beforehand (no "Connection: close").
// The option listenOn is the address to listen on (default 127.0.0.1), e.g.
// one end of a veth pair for a daemon in another network namespace.
import { EventEmitter } from 'node:events';
import fs from 'node:fs';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';

import { makeTestCa, issueServerCert } from '../tls/test_ca.mjs';
import { defaultAnswers, staticPresign } from './answers.mjs';
import { endpoints, matchRoute } from './routes.mjs';

const LOOPBACK = '127.0.0.1';
const RESEND_WITHIN_MS = 1000;

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

function parseJson(text) {
  try {
    return JSON.parse(text);
  } catch {
    return undefined;
  }
}

// Raw header pairs in arrival order, names as the client spelled them.
function headerPairs(rawHeaders) {
  const pairs = [];
  for (let i = 0; i < rawHeaders.length; i += 2) pairs.push([rawHeaders[i], rawHeaders[i + 1]]);
  return pairs;
}

// All values of one header (names compared without case).
export function headerValues(record, name) {
  const lower = name.toLowerCase();
  return record.headers.filter(([n]) => n.toLowerCase() === lower).map(([, v]) => v);
}

export function headerValue(record, name) {
  const values = headerValues(record, name);
  return values.length ? values[0] : undefined;
}

function encodeBody(body) {
  if (body === undefined || body === null) return Buffer.alloc(0);
  if (Buffer.isBuffer(body)) return body;
  if (typeof body === 'string') return Buffer.from(body);
  return Buffer.from(JSON.stringify(body));
}

function readBody(req) {
  return new Promise((resolve) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => resolve(Buffer.concat(chunks)));
    // A client that gives up mid-body still leaves a record of what came.
    req.on('error', () => resolve(Buffer.concat(chunks)));
    req.on('aborted', () => resolve(Buffer.concat(chunks)));
  });
}

// Server certificate and, when the cloud made its own CA, the folder to
// remove on close.
function prepareTls({ ca, cert, dir, hosts }) {
  let ownDir;
  if (!ca && !cert) {
    ownDir = dir || fs.mkdtempSync(path.join(os.tmpdir(), 'mediarelay-cloud-'));
    ca = makeTestCa(ownDir);
  }
  // A name of its own per cloud, so clouds that share a CA never share files.
  const serverCert = cert || issueServerCert(ca, `cloud-${process.pid}-${Date.now()}-${Math.random().toString(36).slice(2, 8)}`, hosts);
  return {
    ca,
    certPath: serverCert.certPath,
    keyPath: serverCert.keyPath,
    ownDir: dir ? undefined : ownDir,
  };
}

export async function startCloud(options = {}) {
  const {
    listenOn = LOOPBACK,
    hosts = [listenOn, 'localhost'],
    presign,
    log,
    closeIdleAfterMs,
  } = options;
  const tls = prepareTls({ ...options, hosts });
  const logLine = log === true ? (line) => process.stderr.write(`${line}\n`) : log || (() => {});

  const requests = [];
  const tlsErrors = [];
  // Connections that ended without a request: a refused handshake, or a
  // client that finished the handshake and then rejected the certificate
  // (the host-name check comes after it).
  const refusedConnections = [];
  const connections = [];
  const socketsWithRequests = new WeakSet();
  const queues = Object.fromEntries(endpoints.map((e) => [e, []]));
  const fallbacks = {};
  const counts = Object.fromEntries(endpoints.map((e) => [e, 0]));
  const events = new EventEmitter();
  events.setMaxListeners(0);
  const sockets = new Set();
  let baseUrl = '';

  async function presignedFor(ctx) {
    const make = presign || staticPresign;
    return make({ baseUrl, n: ctx.n, record: ctx.record, json: ctx.json });
  }

  // The count of logins whose tokens ran out: 0 while every token is good.
  let expiredLogins = 0;
  const expiredAnswer = { code: 401, body: { code: 'UNAUTHORIZED', message: 'token expired' } };

  function tokenExpired(endpoint, record) {
    if (!expiredLogins || endpoint === 'login' || endpoint === 'storage') return false;
    const m = /^Bearer test-token-(\d+)$/.exec(headerValue(record, 'Authorization') || '');
    return !m || Number(m[1]) <= expiredLogins;
  }

  function nextAnswer(endpoint, ctx) {
    if (tokenExpired(endpoint, ctx.record)) return expiredAnswer;
    // A fault kept for the client's own second try is dropped once that try
    // is overdue or the request is another one: a client that does not
    // resend (a creating request's body goes out once) asks anew.
    const isOverdueOrOther = (held) => held.resendBy < Date.now() || held.resendOf !== ctx.record.body;
    while (queues[endpoint].length && queues[endpoint][0].resendBy !== undefined && isOverdueOrOther(queues[endpoint][0])) {
      queues[endpoint].shift();
    }
    const queued = queues[endpoint].shift();
    if (queued) return queued;
    const fallback = fallbacks[endpoint];
    if (typeof fallback === 'function') return fallback(ctx) || {};
    return fallback || {};
  }

  async function answerBody(endpoint, answer, ctx) {
    let body = answer.body;
    if (typeof body === 'function') body = await body(ctx);
    if (body !== undefined) return encodeBody(body);
    if (endpoint === 'storage') return Buffer.alloc(0);
    return encodeBody(defaultAnswers[endpoint](ctx));
  }

  async function settleAnswerTiming(answer, record) {
    if (answer.delayMs) await sleep(answer.delayMs);
    if (answer.until) await (typeof answer.until === 'function' ? answer.until(record) : answer.until);
  }

  // An RST on the wire: the TCP socket under the TLS layer is reset. Node
  // keeps it as the TLS socket's parent; without one, an ordinary close.
  function resetConnection(socket) {
    const raw = socket._parent;
    if (raw && typeof raw.resetAndDestroy === 'function') raw.resetAndDestroy();
    else socket.destroy();
  }

  // The head and the first `cutAfter` bytes of the body, then the connection
  // ends: the client holds a started answer that never completes.
  async function writeCutAnswer(req, res, code, headers, body, { cutAfter, chunked, reset }) {
    const head = { 'Content-Type': 'application/json', ...headers };
    if (!chunked) head['Content-Length'] = body.length;
    res.writeHead(code, head);
    res.flushHeaders();
    const part = body.subarray(0, cutAfter);
    if (part.length) await new Promise((resolve) => res.write(part, resolve));
    // Let the bytes reach the wire before the connection goes.
    await sleep(50);
    if (reset) resetConnection(req.socket);
    else req.socket.destroy();
  }

  function writeAnswer(res, code, headers, body) {
    if (res.destroyed || res.writableEnded) return;
    res.writeHead(code, { 'Content-Type': 'application/json', ...headers, 'Content-Length': body.length });
    res.end(body);
  }

  async function handleRouted(req, res, record, route) {
    const { endpoint } = route;
    const n = ++counts[endpoint];
    const ctx = { n, record, json: record.json, baseUrl };
    if (endpoint === 'uploadInit') ctx.presigned = await presignedFor(ctx);
    let answer = nextAnswer(endpoint, ctx);
    if (answer.expireTokens) {
      expiredLogins = counts.login;
      answer = { ...expiredAnswer, ...answer, code: 401 };
    }
    const silentDrop = answer.hangUp || (answer.reset && answer.cutAfter === undefined);
    if (silentDrop && record.keptAlive) queues[endpoint].unshift({ ...answer, resendBy: Date.now() + RESEND_WITHIN_MS, resendOf: record.body });
    // What the test scripted, for its own later checks (a hold shows as true).
    const { until, resendBy, resendOf, ...scripted } = answer;
    record.answer = until ? { ...scripted, until: true } : scripted;
    await settleAnswerTiming(answer, record);
    if (answer.noAnswer) return;
    if (answer.hangUp) {
      req.socket.destroy();
      return;
    }
    if (answer.reset && answer.cutAfter === undefined) {
      resetConnection(req.socket);
      return;
    }
    // Storage answers like S3 does for a form POST without success_action_status.
    const code = answer.code ?? (endpoint === 'storage' ? 204 : 200);
    const body = code === 204 ? Buffer.alloc(0) : await answerBody(endpoint, answer, ctx);
    record.answer.code = code;
    record.answer.bodyText = body.toString();
    if (answer.cutAfter !== undefined) {
      await writeCutAnswer(req, res, code, answer.headers || {}, body, answer);
      return;
    }
    writeAnswer(res, code, answer.headers || {}, body);
    if (answer.push) pushUnasked(req.socket, answer.push);
  }

  function pushUnasked(socket, { code = 200, body = '', afterMs = 100 }) {
    const bytes = encodeBody(body);
    setTimeout(() => {
      if (socket.destroyed) return;
      socket.write(Buffer.concat([
        Buffer.from(`HTTP/1.1 ${code} Pushed\r\nContent-Type: application/json\r\nContent-Length: ${bytes.length}\r\n\r\n`),
        bytes,
      ]));
    }, afterMs);
  }

  async function handle(req, res) {
    const keptAlive = socketsWithRequests.has(req.socket);
    socketsWithRequests.add(req.socket);
    const startedAt = Date.now();
    const bodyBytes = await readBody(req);
    const route = matchRoute(req.method, req.url);
    const body = bodyBytes.toString();
    const record = {
      seq: requests.length,
      endpoint: route && route.methodAllowed ? route.endpoint : null,
      method: req.method,
      path: req.url,
      httpVersion: req.httpVersion,
      headers: headerPairs(req.rawHeaders),
      body,
      bodyBytes: route && route.endpoint === 'storage' ? bodyBytes : undefined,
      json: parseJson(body),
      tripId: route ? route.tripId : undefined,
      keptAlive,  // an earlier request came over the same connection
      startedAt,
      receivedAt: Date.now(),
    };
    requests.push(record);
    logLine(`cloud: ${req.method} ${req.url} (${bodyBytes.length} bytes)`);
    events.emit('request', record);

    try {
      if (!route) {
        writeAnswer(res, 404, {}, encodeBody({ code: 'NOT_FOUND', message: `no endpoint ${req.url}` }));
      } else if (!route.methodAllowed) {
        writeAnswer(res, 405, {}, encodeBody({ code: 'METHOD_NOT_ALLOWED', message: `${req.method} ${req.url}` }));
      } else {
        await handleRouted(req, res, record, route);
      }
    } catch (err) {
      record.error = String(err && err.stack ? err.stack : err);
      logLine(`cloud: error answering ${req.url}: ${record.error}`);
      writeAnswer(res, 500, {}, encodeBody({ code: 'TEST_CLOUD_ERROR', message: String(err) }));
    }
    record.answeredAt = Date.now();
    events.emit('answered', record);
  }

  const server = https.createServer({
    cert: fs.readFileSync(tls.certPath),
    key: fs.readFileSync(tls.keyPath),
  }, (req, res) => {
    handle(req, res);
  });
  // A socket's idle timer starts when an answer is out and stops when the
  // next request on it arrives; when it runs out the connection is ended.
  const idleTimers = new WeakMap();
  if (closeIdleAfterMs !== undefined) {
    server.keepAliveTimeout = 0;  // the idle timers below decide alone
    server.on('request', (req, res) => {
      clearTimeout(idleTimers.get(req.socket));
      res.on('finish', () => {
        const { socket } = req;
        if (socket.destroyed) return;
        // Closed as a server closes an idle connection: the TLS close alert,
        // then the whole connection, so that a request that comes after it
        // is never read. A socket that closed meanwhile is left alone.
        idleTimers.set(socket, setTimeout(() => {
          if (socket.destroyed) return;
          socket.once('finish', () => socket.destroy());
          socket.end();
        }, closeIdleAfterMs));
      });
    });
  }
  server.on('connection', (socket) => {
    sockets.add(socket);
    socket.on('close', () => sockets.delete(socket));
  });
  function noteRefused(reason) {
    refusedConnections.push({ reason, at: Date.now() });
    events.emit('refused');
  }
  server.on('tlsClientError', (err) => {
    tlsErrors.push({ code: err.code, message: err.message, at: Date.now() });
    noteRefused(err.message);
  });
  server.on('secureConnection', (tlsSocket) => {
    connections.push({ at: Date.now(), resumed: tlsSocket.isSessionReused() });
    tlsSocket.once('close', () => {
      if (!socketsWithRequests.has(tlsSocket)) noteRefused('closed after the handshake without a request');
    });
  });

  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(options.port || 0, listenOn, () => {
      server.off('error', reject);
      resolve();
    });
  });
  const { port } = server.address();
  baseUrl = `https://${listenOn}:${port}`;

  function script(endpoint, ...answers) {
    if (!queues[endpoint]) throw new Error(`test cloud: unknown endpoint ${endpoint}`);
    queues[endpoint].push(...answers.map((a) => a || {}));
  }

  // The answer used once the endpoint's queue is empty: an answer object, a
  // function (ctx) returning one, or undefined for the success answer again.
  function setDefault(endpoint, answer) {
    if (!queues[endpoint]) throw new Error(`test cloud: unknown endpoint ${endpoint}`);
    fallbacks[endpoint] = answer;
  }

  function matcher(predicate) {
    if (typeof predicate === 'function') return predicate;
    if (typeof predicate === 'string') return (r) => r.endpoint === predicate;
    return () => true;
  }

  // Resolves with the first request from index `since` on that matches
  // (a function of the record, or an endpoint name).
  function waitRequest(predicate, timeoutMs = 10000, since = 0) {
    const match = matcher(predicate);
    const found = requests.slice(since).find(match);
    if (found) return Promise.resolve(found);
    return new Promise((resolve, reject) => {
      const onRequest = (record) => {
        if (record.seq < since || !match(record)) return;
        clearTimeout(timer);
        events.off('request', onRequest);
        resolve(record);
      };
      const timer = setTimeout(() => {
        events.off('request', onRequest);
        const seen = requests.map((r) => `${r.method} ${r.path}`).join('\n  ');
        reject(new Error(`test cloud: no matching request within ${timeoutMs} ms; received:\n  ${seen || '(none)'}`));
      }, timeoutMs);
      events.on('request', onRequest);
    });
  }

  // Resolves with the first connection from index `since` on that ended
  // without a request: what the certificate fault tests look for.
  function waitRefusedConnection(timeoutMs = 10000, since = 0) {
    if (refusedConnections.length > since) return Promise.resolve(refusedConnections[since]);
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        events.off('refused', onRefused);
        reject(new Error(`test cloud: no connection was refused within ${timeoutMs} ms`));
      }, timeoutMs);
      const onRefused = () => {
        if (refusedConnections.length <= since) return;
        clearTimeout(timer);
        events.off('refused', onRefused);
        resolve(refusedConnections[since]);
      };
      events.on('refused', onRefused);
    });
  }

  let closed;
  function close() {
    if (closed) return closed;
    closed = new Promise((resolve) => {
      server.close(() => resolve());
      server.closeAllConnections();
      for (const socket of sockets) socket.destroy();
    }).then(() => {
      if (tls.ownDir) fs.rmSync(tls.ownDir, { recursive: true, force: true });
    });
    return closed;
  }

  return {
    url: baseUrl,
    host: listenOn,
    port,
    ca: tls.ca,
    caCertPath: tls.ca ? tls.ca.caCertPath : undefined,
    certPath: tls.certPath,
    keyPath: tls.keyPath,
    requests,
    tlsErrors,
    refusedConnections,
    connections,
    events,
    script,
    setDefault,
    waitRequest,
    waitRefusedConnection,
    requestsTo: (endpoint) => requests.filter((r) => r.endpoint === endpoint),
    close,
  };
}
