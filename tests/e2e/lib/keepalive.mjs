// Whether TCP keepalive runs on the daemon's connections to a server: the
// kernel shows a keepalive timer on each such socket (ss -o).
import { execFileSync } from 'node:child_process';

// The established connections to `port` on loopback, each with its timer
// text ('keepalive,29sec,0'), or '' for a socket without a timer.
export function connectionTimers(port) {
  const out = execFileSync('ss', ['-tnoH', 'state', 'established', 'dport', '=', `:${port}`], { encoding: 'utf8' });
  return out.split('\n').filter((l) => l.trim()).map((l) => (/timer:\(([^)]*)\)/.exec(l) || [])[1] || '');
}

// Polls until a connection to `port` shows its keepalive timer, for up to
// `ms`: while data is unacknowledged the kernel shows the retransmit timer
// ('on,...') instead. Resolves with the last timers seen.
export async function waitForKeepAlive(port, ms) {
  const until = Date.now() + ms;
  let timers = connectionTimers(port);
  while (!timers.some((timer) => timer.startsWith('keepalive,')) && Date.now() < until) {
    await new Promise((resolve) => setTimeout(resolve, 50));
    timers = connectionTimers(port);
  }
  return timers;
}
