// The phone's link in front of one of the test's servers, stopped when the
// test ends.
import { startRelay } from '../../../testbed/link/relay.mjs';
import { defer } from './scope.mjs';

// A relay to the server at `origin` (an https://host:port URL) with the
// link's delay and rate (startRelay's options).
export async function relayTo(t, origin, link = {}) {
  const relay = await startRelay({ targetPort: Number(new URL(origin).port), ...link });
  defer(t, () => relay.stop());
  return relay;
}
