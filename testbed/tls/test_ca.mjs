// Throwaway certificate authorities for the test bed, made with the openssl
// command. The daemon trusts a test CA through QX_ENV_CA_BUNDLE; the fault
// tests need certificates it must refuse: one from a CA it does not trust and
// one that names the wrong host.
//
// All calls are synchronous: openssl with P-256 keys takes milliseconds, and a
// plain return value suits both `await` and non-async callers.
import { execFileSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';

function openssl(args, cwd) {
  // stdio piped so openssl's chatter stays out of the test log unless it fails.
  try {
    return execFileSync('openssl', args, { cwd, stdio: ['ignore', 'pipe', 'pipe'] });
  } catch (err) {
    const stderr = err.stderr ? err.stderr.toString() : '';
    throw new Error(`openssl ${args[0]} failed: ${stderr || err.message}`);
  }
}

// EC keys: quick to make, and every TLS stack the test bed uses accepts them.
function makeKey(keyPath) {
  openssl(['genpkey', '-algorithm', 'EC', '-pkeyopt', 'ec_paramgen_curve:P-256', '-out', keyPath]);
}

// A random serial, so two certificates of one CA never clash.
function randomSerial() {
  return '0x' + randomBytes(8).toString('hex').replace(/^0/, '1');
}

function safeName(name) {
  return String(name).replace(/[^A-Za-z0-9_.-]/g, '_');
}

// subjectAltName text: IP entries for addresses, DNS entries for names.
export function subjectAltName(hosts) {
  return hosts.map((h) => (net.isIP(h) ? `IP:${h}` : `DNS:${h}`)).join(',');
}

// Creates a CA (key and self-signed certificate) in `dir`.
// Returns { caCertPath, caKeyPath, dir }.
export function makeTestCa(dir, { commonName = 'mediarelay test CA', days = 30 } = {}) {
  fs.mkdirSync(dir, { recursive: true });
  const caKeyPath = path.join(dir, 'ca.key');
  const caCertPath = path.join(dir, 'ca.crt');
  makeKey(caKeyPath);
  openssl([
    'req', '-x509', '-new', '-key', caKeyPath, '-out', caCertPath,
    '-days', String(days), '-sha256', '-set_serial', randomSerial(),
    '-subj', `/CN=${commonName}`,
    '-addext', 'basicConstraints=critical,CA:TRUE',
    '-addext', 'keyUsage=critical,keyCertSign,cRLSign',
    '-addext', 'subjectKeyIdentifier=hash',
  ]);
  return { caCertPath, caKeyPath, dir };
}

// Issues a server certificate signed by `ca` for `hosts` (IP addresses and DNS
// names, e.g. ['127.0.0.1', 'localhost']). Files land in the CA's folder,
// named after `name`. Returns { certPath, keyPath }.
export function issueServerCert(ca, name, hosts = ['127.0.0.1', 'localhost'], { days = 30 } = {}) {
  if (!hosts.length) throw new Error('issueServerCert: at least one host is needed');
  const base = path.join(ca.dir, safeName(name));
  const keyPath = `${base}.key`;
  const csrPath = `${base}.csr`;
  const certPath = `${base}.crt`;
  const extPath = `${base}.ext`;
  makeKey(keyPath);
  openssl(['req', '-new', '-key', keyPath, '-out', csrPath, '-subj', `/CN=${hosts[0]}`]);
  fs.writeFileSync(extPath, [
    'basicConstraints=critical,CA:FALSE',
    'keyUsage=critical,digitalSignature,keyEncipherment',
    'extendedKeyUsage=serverAuth',
    'authorityKeyIdentifier=keyid',
    'subjectKeyIdentifier=hash',
    `subjectAltName=${subjectAltName(hosts)}`,
    '',
  ].join('\n'));
  openssl([
    'x509', '-req', '-in', csrPath, '-CA', ca.caCertPath, '-CAkey', ca.caKeyPath,
    '-set_serial', randomSerial(), '-days', String(days), '-sha256',
    '-extfile', extPath, '-out', certPath,
  ]);
  return { certPath, keyPath };
}

// A certificate for the right hosts, but from a CA of its own that nobody
// trusts. Its CA lives in `dir` (a folder apart from the trusted CA's).
export function issueUntrustedServerCert(dir, name = 'untrusted', hosts = ['127.0.0.1', 'localhost']) {
  const rogue = makeTestCa(dir, { commonName: 'mediarelay rogue CA' });
  return { ...issueServerCert(rogue, name, hosts), ca: rogue };
}

// A certificate from the trusted CA that names a host the daemon never asks
// for, so only the host-name check can refuse it.
export function issueWrongHostCert(ca, name = 'wrong-host', hosts = ['wrong.invalid']) {
  return issueServerCert(ca, name, hosts);
}
