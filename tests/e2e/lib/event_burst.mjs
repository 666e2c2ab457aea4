// A steady stream of RTOS events from the peer, many per second, that can be
// held while a test posts a command. A command slot keeps one code and every
// node event posts one of its own (event 11 the acknowledgement into the
// message slot, event 12 a dropped code into the upload slot), so an event
// that lands between a command and the worker's look at its slot would
// replace the command. `exclusive` keeps the stream quiet across that window.
import { sleep } from './timeouts.mjs';

// next(i) returns the i-th event as [eventId, payload].
export function startEventBurst(peer, next, { intervalMs = 5 } = {}) {
  let stopped = false;
  let held = null;
  let inflight = Promise.resolve();
  let sent = 0;
  // A link that breaks (the daemon gone) ends the stream; waits then fail.
  let failure = null;
  const counters = new Set();
  const notify = () => {
    for (const check of counters) check();
  };

  const loop = (async () => {
    while (!stopped) {
      if (held) {
        await held;
        continue;
      }
      const [eventId, payload] = next(sent);
      inflight = peer.send(eventId, payload);
      try {
        await inflight;
      } catch (err) {
        failure = err;
        inflight = Promise.resolve();
        notify();
        return;
      }
      sent += 1;
      notify();
      await sleep(intervalMs);
    }
  })();

  // Runs `fn` with the stream held: no event of the stream is written after
  // the ones before this call until `fn` settles. Calls do not overlap.
  let queue = Promise.resolve();
  function exclusive(fn) {
    const turn = queue.then(async () => {
      let release;
      held = new Promise((resolve) => {
        release = resolve;
      });
      try {
        await inflight;
        return await fn();
      } finally {
        held = null;
        release();
      }
    });
    queue = turn.catch(() => {});
    return turn;
  }

  // Resolves once `count` events have been handed to the peer; rejects when
  // the stream broke first. A stream stopped before leaves it pending.
  function waitSent(count) {
    return new Promise((resolve, reject) => {
      const check = () => {
        if (failure) reject(new Error(`the event stream broke after ${sent} events: ${failure.message}`));
        else if (sent >= count) resolve();
        else return;
        counters.delete(check);
      };
      counters.add(check);
      check();
    });
  }

  async function stop() {
    stopped = true;
    await queue;
    await loop;
    return sent;
  }

  return {
    exclusive,
    waitSent,
    stop,
    get sent() {
      return sent;
    },
  };
}
