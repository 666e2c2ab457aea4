// The emulated-link section of bench/RESULTS.md. It lives between two
// markers, so a loopback run keeps the last link run's section and a link
// run replaces only its own.
import { markedSection, markedSectionOf, writeMarkedSection } from './sections.mjs';

const LABEL = 'emulated link';
const MIB = 1024 * 1024;

const f0 = (x) => (x === undefined ? '-' : x.toFixed(0));
const f2 = (x) => x.toFixed(2);
const verdict = (ok) => (ok ? 'met' : '**missed**');

function who(label, s, bare) {
  const overhead = s.linkSeconds - bare;
  return `| ${label} | ${f2(s.seconds)} | ${f2(s.linkSeconds)} | ${f2(overhead)} | ${s.connections} (${s.cloudConnections} + ${s.storeConnections}) | `
    + `${s.fullHandshakes} | ${s.resumedHandshakes} | ${f0(s.cpuMs)} | ${f0(s.schedCpuMs)} |`;
}

function profileTable(row) {
  const { profile, bareSeconds: bare } = row;
  const lines = [
    `### ${profile.rttMs} ms round trip, ${profile.mbitPerS} Mbit/s each way (bare transfer of the clip: ${f2(bare)} s)`,
    '',
    '| client | event 20 to frame s | first connection to frame s | overhead: first connection to frame minus bare s | TCP connections (cloud + store) | full TLS handshakes | resumed | CPU ms (utime+stime) | CPU ms (schedstat) |',
    '|---|---:|---:|---:|---:|---:|---:|---:|---:|',
    who('curl, one invocation', row.curl, bare),
  ];
  for (const [label, s] of Object.entries(row.daemons)) lines.push(who(`daemon, ${label}`, s, bare));
  return lines.join('\n');
}

function targets(rows) {
  const lines = ['| target | figure | verdict |', '|---|---|---|'];
  for (const row of rows) {
    const curlOverhead = row.curl.linkSeconds - row.bareSeconds;
    for (const [label, s] of Object.entries(row.daemons)) {
      const ratio = (s.linkSeconds - row.bareSeconds) / curlOverhead;
      const name = `${row.profile.rttMs} ms / ${row.profile.mbitPerS} Mbit/s, ${label}`;
      lines.push(`| ${name}: overhead <= 1.2x curl's | ${f2(ratio)}x | ${verdict(ratio <= 1.2)} |`);
      lines.push(`| ${name}: connections <= distinct hosts (${row.hosts}) | ${s.connections} | ${verdict(s.connections <= row.hosts)} |`);
    }
  }
  return lines.join('\n');
}

export function renderLinkSection(link) {
  const { rows, command, daemons, date, runs } = link;
  return markedSection(LABEL, `## The pipeline over an emulated phone link

\`${command}\`, run at ${date}. One ${rows[0].clipBytes / MIB} MiB clip through the daemon's
whole pipeline (event node, upload init, form POST, status update), a fresh daemon per run,
against the benchmark's nginx with keep-alive on. Between them, two relays of
\`testbed/link/relay.mjs\` (one for the cloud's host, one for the store's: two distinct hosts)
add half the round trip each way, pace each direction to the rate, and hold a new
connection's first bytes one round trip (its SYN and SYN-ACK); TLS runs end to end through
them. The reference is \`curl\` with the same four requests in one invocation (\`--next\`
between them), which keeps its connections and TLS sessions, through the same relays.

Medians of ${runs} runs each, curl and the daemons taking turns. "event 20 to frame": from
the upload-all event to the status frame (0x10000007); with a build before the upload queue it
includes the upload worker's one-second poll. "first connection to frame": from the daemon's first TCP connection on
either relay to that frame, the part the link decides; for curl both are its wall time.
"overhead above bare": that minus the clip's bare transfer time at the link's rate.
Connections are the relays' counts; full and resumed handshakes are from nginx's
\`$ssl_session_reused\` on each connection's requests. CPU is the daemon's utime+stime
from \`/proc/<pid>/stat\` (10 ms ticks) around the pipeline, and the same from the
scheduler's \`schedstat\`; curl's is its user + system time from wait4. The targets are
judged on "first connection to frame", which leaves the poll out for the daemons alike.
Daemons: ${daemons.map((d) => `${d.label} \`${d.binary}\`${d.note ? ` (${d.note})` : ''}`).join('; ')}.

${rows.map(profileTable).join('\n\n')}

### Targets over the link
${targets(rows)}`);
}

export const linkSectionOf = (text) => markedSectionOf(text, LABEL);
export const writeLinkSection = (file, section) => writeMarkedSection(file, LABEL, section);
