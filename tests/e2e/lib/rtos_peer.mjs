// The RTOS side of the event link, played in the test process: it listens on
// a Unix socket, takes the daemon's connection, sends event records and
// collects the notification frames that come back.
//
// Record format, both directions: u32 event id, u32 payload length (both most
// significant byte first), then the payload bytes. A frame from the daemon is
// the payload of a record: u32 message id, then the status text.
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';

import { defer } from './scope.mjs';
import { scaled } from './timeouts.mjs';

export function encodeRecord(eventId, payload) {
  const bytes = Buffer.isBuffer(payload) ? payload : Buffer.from(payload ?? '');
  const header = Buffer.alloc(8);
  header.writeUInt32BE(eventId >>> 0, 0);
  header.writeUInt32BE(bytes.length, 4);
  return Buffer.concat([header, bytes]);
}

// Splits complete records off the front of `buffer`; returns them and the rest.
export function decodeRecords(buffer) {
  const records = [];
  let offset = 0;
  while (buffer.length - offset >= 8) {
    const length = buffer.readUInt32BE(offset + 4);
    if (buffer.length - offset - 8 < length) break;
    records.push({
      event: buffer.readUInt32BE(offset),
      payload: buffer.subarray(offset + 8, offset + 8 + length),
    });
    offset += 8 + length;
  }
  return { records, rest: buffer.subarray(offset) };
}

function toFrame(record, index) {
  const { payload } = record;
  const text = payload.length >= 4 ? payload.subarray(4).toString('utf8') : '';
  return {
    index,
    event: record.event,
    id: payload.length >= 4 ? payload.readUInt32BE(0) : undefined,
    text,
    bytes: Buffer.from(payload),
    at: Date.now(),
    // The status report as the RTOS would read it; undefined when it is no JSON.
    get json() {
      try {
        return JSON.parse(text);
      } catch {
        return undefined;
      }
    },
  };
}

export function hex(id) {
  return `0x${(id >>> 0).toString(16).padStart(8, '0')}`;
}

function describeFrames(frames) {
  return frames.map((f) => `  #${f.index} ${hex(f.id)} ${f.text}`).join('\n') || '  (none)';
}

function frameMatcher(predicate) {
  if (typeof predicate === 'number') return (f) => f.id === predicate;
  if (typeof predicate === 'function') return predicate;
  return () => true;
}

// Starts listening in `dir` (or on `socketPath`); cleaned up when `t` ends.
// highWaterMark: how much a paused connection still takes off the socket
// (Node's default 16 KiB holds some 200 acknowledgements).
export async function startRtosPeer(t, { dir, socketPath, highWaterMark } = {}) {
  const sockPath = socketPath || path.join(dir, 'rtos.sock');
  const frames = [];
  const waiters = new Set();
  let connection = null;
  let pending = Buffer.alloc(0);
  let onConnected;
  const connected = new Promise((resolve) => {
    onConnected = resolve;
  });
  let disconnected = false;

  const notify = () => {
    for (const waiter of waiters) waiter();
  };

  const server = net.createServer(highWaterMark ? { highWaterMark } : {}, (socket) => {
    // One daemon per peer; a later connection takes over the link.
    if (connection) connection.destroy();
    connection = socket;
    disconnected = false;
    socket.on('data', (chunk) => {
      const { records, rest } = decodeRecords(Buffer.concat([pending, chunk]));
      pending = rest;
      for (const record of records) frames.push(toFrame(record, frames.length));
      if (records.length) notify();
    });
    socket.on('close', () => {
      if (connection === socket) disconnected = true;
      notify();
    });
    socket.on('error', () => {});
    onConnected(socket);
    notify();
  });

  fs.rmSync(sockPath, { force: true });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(sockPath, () => {
      server.off('error', reject);
      resolve();
    });
  });

  function waitConnected(timeoutMs = scaled(10000)) {
    if (connection) return Promise.resolve(connection);
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`RTOS peer: the daemon did not connect to ${sockPath} within ${timeoutMs} ms`)), timeoutMs);
      connected.then((socket) => {
        clearTimeout(timer);
        resolve(socket);
      });
    });
  }

  // Sends one event record; payload: string, Buffer, or any other value as JSON.
  async function send(eventId, payload = '') {
    const bytes = typeof payload === 'string' || Buffer.isBuffer(payload) ? payload : JSON.stringify(payload);
    return sendRaw(encodeRecord(eventId, bytes));
  }

  // Writes bytes as they are: for records that break the format.
  async function sendRaw(bytes) {
    const socket = await waitConnected();
    await new Promise((resolve, reject) => socket.write(bytes, (err) => (err ? reject(err) : resolve())));
  }

  // Resolves with the first frame from index `since` on that matches
  // `predicate` (a message id, or a function of the frame).
  function waitFrame(predicate, timeoutMs = scaled(10000), since = 0) {
    const match = frameMatcher(predicate);
    const find = () => frames.slice(since).find(match);
    const found = find();
    if (found) return Promise.resolve(found);
    return new Promise((resolve, reject) => {
      const check = () => {
        const frame = find();
        if (!frame) return;
        clearTimeout(timer);
        waiters.delete(check);
        resolve(frame);
      };
      const timer = setTimeout(() => {
        waiters.delete(check);
        const state = disconnected ? ' (the daemon has disconnected)' : '';
        reject(new Error(`RTOS peer: no matching frame within ${timeoutMs} ms${state}; frames so far:\n${describeFrames(frames)}`));
      }, timeoutMs);
      waiters.add(check);
    });
  }

  let closed;
  function close() {
    if (closed) return closed;
    closed = new Promise((resolve) => {
      if (connection) connection.destroy();
      server.close(() => resolve());
    }).then(() => fs.rmSync(sockPath, { force: true }));
    return closed;
  }
  defer(t, close);

  return {
    socketPath: sockPath,
    frames,
    get connected() {
      return connection !== null;
    },
    get disconnected() {
      return disconnected;
    },
    waitConnected,
    send,
    sendRaw,
    waitFrame,
    // Index to pass as `since` so a wait sees only frames that come later.
    mark: () => frames.length,
    close,
  };
}
