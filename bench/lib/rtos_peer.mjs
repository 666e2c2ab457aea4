// The RTOS end of the host event link, for the benchmark: listens where the
// daemon connects, sends event records and hands out every notification
// frame with the moment it arrived. Records: event id, payload length (both
// unsigned 32-bit, most significant byte first), payload bytes.
import net from 'node:net';

const NOTIFY_EVENT_ID = 0x10000007;

export function encodeRecord(eventId, payload) {
  const body = Buffer.from(payload, 'utf8');
  const header = Buffer.alloc(8);
  header.writeUInt32BE(eventId, 0);
  header.writeUInt32BE(body.length, 4);
  return Buffer.concat([header, body]);
}

// Splits the byte stream into records; calls onFrame({ messageId, text, at })
// for every notification frame. `at` is process.hrtime.bigint() at arrival.
function frameReader(onFrame) {
  let pending = Buffer.alloc(0);
  return (chunk) => {
    const at = process.hrtime.bigint();
    pending = Buffer.concat([pending, chunk]);
    while (pending.length >= 8) {
      const length = pending.readUInt32BE(4);
      if (pending.length < 8 + length) break;
      const eventId = pending.readUInt32BE(0);
      const payload = pending.subarray(8, 8 + length);
      pending = pending.subarray(8 + length);
      if (eventId === NOTIFY_EVENT_ID && payload.length >= 4) {
        onFrame({ messageId: payload.readUInt32BE(0), text: payload.subarray(4).toString('utf8'), at });
      }
    }
  };
}

// Listens on `socketPath`; resolves to a peer once listening. The peer's
// `connected` promise resolves when the daemon has connected.
export async function listenForDaemon(socketPath) {
  const frames = [];
  const waiters = [];
  let socket = null;
  let resolveConnected;
  const connected = new Promise((resolve) => { resolveConnected = resolve; });

  const deliver = (frame) => {
    const i = waiters.findIndex((w) => w.messageId === frame.messageId);
    if (i >= 0) {
      const [w] = waiters.splice(i, 1);
      clearTimeout(w.timer);
      w.resolve(frame);
    } else {
      frames.push(frame);
    }
  };

  const server = net.createServer((conn) => {
    if (socket) {
      conn.destroy();
      return;
    }
    socket = conn;
    conn.on('data', frameReader(deliver));
    conn.on('error', () => {});
    resolveConnected();
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(socketPath, resolve);
  });

  return {
    connected,
    // Sends one event; resolves to the hrtime at which it was handed to the socket.
    send(eventId, payload) {
      const record = encodeRecord(eventId, payload);
      return new Promise((resolve, reject) => {
        const at = process.hrtime.bigint();
        socket.write(record, (err) => (err ? reject(err) : resolve(at)));
      });
    },
    // Resolves with the oldest frame of `messageId` not yet taken.
    frame(messageId, timeoutMs = 60000) {
      const i = frames.findIndex((f) => f.messageId === messageId);
      if (i >= 0) return Promise.resolve(frames.splice(i, 1)[0]);
      return new Promise((resolve, reject) => {
        const timer = setTimeout(() => {
          const k = waiters.findIndex((w) => w.resolve === resolve);
          if (k >= 0) waiters.splice(k, 1);
          reject(new Error(`no frame 0x${messageId.toString(16)} within ${timeoutMs} ms`));
        }, timeoutMs);
        waiters.push({ messageId, resolve, timer });
      });
    },
    // Frames that arrived and were never asked for.
    unclaimed: () => frames.slice(),
    close() {
      if (socket) socket.destroy();
      server.close();
    },
  };
}
