// A phone's link in front of a loopback server: a TCP relay that delays every
// byte by a fixed time each way and paces each direction to a fixed rate. It
// passes bytes untouched, so TLS runs end to end between the client and the
// server behind it, and it counts the TCP connections it carried.
//
//   const relay = await startRelay({ targetPort, delayMs: 50, rateBytesPerSec: 1.25e6 });
//   ... point the client at 127.0.0.1:relay.port ...
//   relay.stats  { connections, bytesUp, bytesDown, log: [{ openedAt, closedAt, bytesUp, bytesDown, upstreamPort }] }
//   await relay.stop();
//
// Each direction is a bottleneck of `rateBytesPerSec` (a token bucket with no
// burst: a piece leaves once the one before it has) followed by `delayMs` of
// propagation. Every piece carries its own arrival time, so the delay does not
// cap the throughput: a window's worth of bytes is in flight at once, as on a
// real link. A new connection's first bytes wait one round trip more, the
// SYN and SYN-ACK the loopback connect skipped.
//
// hold() darkens the link: no byte crosses either way, a new connection
// included, and each sender is held back once its queue is full, as when a
// phone loses its signal (no reset, no end: the connections just go quiet).
// release() lets every queued byte go on, in order.
import net from 'node:net';

// Small pieces keep the pacing smooth at a few Mbit/s.
const PIECE_BYTES = 16 * 1024;
// What the bottleneck queues before the sender is held back, on top of the
// bytes in flight (Node's socket buffers hold more behind it).
const QUEUE_BYTES = 256 * 1024;

// One direction of one connection: bytes from `source` reach `sink` paced
// and delayed; `count(n)` hears of every delivered piece. Returns its stop
// and the kick that delivers what a held link kept back.
function pipeDirection(source, sink, link, firstDepartAt, count) {
  const queue = [];
  let queuedBytes = 0;
  let lastDepart = firstDepartAt;
  let timer = null;
  let sourceEnded = false;

  const deliver = () => {
    timer = null;
    if (link.held) return;
    const now = Date.now();
    while (queue.length && queue[0].arriveAt <= now) {
      const { piece } = queue.shift();
      queuedBytes -= piece.length;
      count(piece.length);
      if (!sink.destroyed) sink.write(piece);
    }
    if (queue.length) {
      timer = setTimeout(deliver, queue[0].arriveAt - now);
    } else if (sourceEnded) {
      if (!sink.destroyed) sink.end();
    }
    const inFlight = link.rateBytesPerSec * (link.delayMs / 1000);
    if (source.isPaused() && queuedBytes < inFlight + QUEUE_BYTES / 2) source.resume();
  };

  const schedule = () => {
    if (!timer && queue.length) timer = setTimeout(deliver, Math.max(0, queue[0].arriveAt - Date.now()));
  };

  source.on('data', (chunk) => {
    for (let at = 0; at < chunk.length; at += PIECE_BYTES) {
      const piece = chunk.subarray(at, at + PIECE_BYTES);
      const rate = link.rateBytesPerSec;
      const serialMs = Number.isFinite(rate) && rate > 0 ? (piece.length * 1000) / rate : 0;
      lastDepart = Math.max(Date.now(), lastDepart) + serialMs;
      queue.push({ piece, arriveAt: lastDepart + link.delayMs });
      queuedBytes += piece.length;
    }
    const inFlight = link.rateBytesPerSec * (link.delayMs / 1000);
    if (queuedBytes > inFlight + QUEUE_BYTES) source.pause();
    schedule();
  });
  source.on('end', () => {
    sourceEnded = true;
    if (!queue.length && !timer && !link.held && !sink.destroyed) sink.end();
  });
  return { stop: () => clearTimeout(timer), kick: () => { if (!timer) deliver(); } };
}

// options: targetHost (default 127.0.0.1), targetPort, delayMs one way,
// rateBytesPerSec each way (Infinity: unpaced). configure() changes the
// link for the bytes that come after.
export async function startRelay({ targetHost = '127.0.0.1', targetPort, delayMs = 0, rateBytesPerSec = Infinity } = {}) {
  if (!targetPort) throw new Error('startRelay: targetPort is required');
  const link = { delayMs, rateBytesPerSec, held: false };
  const stats = { connections: 0, bytesUp: 0, bytesDown: 0, log: [] };
  const open = new Set();

  // Half-open sockets: an end from one side travels behind its queued bytes.
  const server = net.createServer({ allowHalfOpen: true }, (client) => {
    stats.connections += 1;
    const entry = { openedAt: Date.now(), closedAt: null, bytesUp: 0, bytesDown: 0, upstreamPort: null };
    stats.log.push(entry);
    const upstream = net.connect({ host: targetHost, port: targetPort, allowHalfOpen: true });
    upstream.once('connect', () => { entry.upstreamPort = upstream.localPort; });
    client.setNoDelay(true);
    upstream.setNoDelay(true);
    const up = pipeDirection(client, upstream, link, entry.openedAt + 2 * link.delayMs, (n) => {
      entry.bytesUp += n;
      stats.bytesUp += n;
    });
    const down = pipeDirection(upstream, client, link, 0, (n) => {
      entry.bytesDown += n;
      stats.bytesDown += n;
    });
    const pair = { client, upstream, directions: [up, down] };
    open.add(pair);
    let closed = 0;
    const onClose = () => {
      closed += 1;
      // A reset or an error on one side takes the other along at once; an
      // orderly end travels through the pipe like any byte.
      if (closed === 2) {
        up.stop();
        down.stop();
        entry.closedAt = Date.now();
        open.delete(pair);
      }
    };
    for (const socket of [client, upstream]) {
      socket.on('error', () => {
        client.destroy();
        upstream.destroy();
      });
      socket.on('close', onClose);
    }
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', resolve);
  });
  const { port } = server.address();

  return {
    port,
    stats,
    configure(changes) {
      Object.assign(link, changes);
    },
    hold() {
      link.held = true;
    },
    release() {
      link.held = false;
      for (const { directions } of open) for (const direction of directions) direction.kick();
    },
    // Connection count and bytes so far, to subtract from a later snapshot.
    snapshot: () => ({ connections: stats.connections, bytesUp: stats.bytesUp, bytesDown: stats.bytesDown, logIndex: stats.log.length }),
    stop() {
      for (const { client, upstream } of open) {
        client.destroy();
        upstream.destroy();
      }
      return new Promise((resolve) => server.close(() => resolve()));
    },
  };
}
