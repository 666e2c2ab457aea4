// A camera behind a phone's link, made of network namespaces for one test:
//
//   camera ns (the daemon) --veth-- router ns --veth-- this namespace (the
//   test cloud and the store, listening on `serverAddress`)
//
// so that a test can change the camera's address, silently cut the
// connections the daemon holds, or make the router drop full-size packets
// and the ICMP that would tell of it (a path-MTU black hole). Everything is
// removed when the test ends.
import { execFileSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';

import { defer } from './scope.mjs';

function run(...args) {
  return execFileSync(args[0], args.slice(1), { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });
}

// The first line of a failed command's own words.
function failure(error) {
  return String(error.stderr || error.message).trim().split('\n')[0];
}

// Why no namespaces can be made and entered here, or null when they can. A
// container may let `ip netns add` make one and still refuse `ip netns
// exec`, which remounts / and /sys for the namespace ("mount --make-rslave
// /" failed), so a namespace is made and entered once to know.
export function namespacesUnavailable() {
  if (typeof process.getuid === 'function' && process.getuid() !== 0) return 'network namespaces need root';
  for (const [tool, args, pkg] of [['ip', ['netns', 'list'], 'iproute2'], ['nft', ['--version'], 'nftables']]) {
    try {
      run(tool, ...args);
    } catch {
      return `no ${tool} (Debian package ${pkg})`;
    }
  }
  const probe = `mr-probe-${randomBytes(3).toString('hex')}`;
  try {
    run('ip', 'netns', 'add', probe);
  } catch (error) {
    return `ip netns add fails here: ${failure(error)}`;
  }
  try {
    run('ip', 'netns', 'exec', probe, 'true');
  } catch (error) {
    return `ip netns exec fails here: ${failure(error)}`;
  } finally {
    try {
      run('ip', 'netns', 'del', probe);
    } catch {
      // already gone
    }
  }
  return null;
}

// A pair of /24s, 10.<n>.0 for the camera and 10.<n>.1 for the servers, that
// no address or route of this namespace uses yet; another test may take the
// same between this look and its own addresses, which makePhoneLink meets
// as "File exists" and then tries another pair.
function freeSubnet(tried) {
  const taken = run('ip', '-4', 'route', 'show', 'table', 'all') + run('ip', '-4', '-o', 'addr', 'show');
  for (let attempt = 0; attempt < 100; ++attempt) {
    const n = 16 + randomBytes(1)[0] % 200;
    if (tried.has(n) || taken.includes(`10.${n}.0.`) || taken.includes(`10.${n}.1.`)) continue;
    tried.add(n);
    return n;
  }
  throw new Error('no free pair of 10.<n>.0/24 and 10.<n>.1/24 subnets here');
}

export async function makePhoneLink(t) {
  const made = [];
  defer(t, () => {
    for (const ns of made) {
      try {
        run('ip', 'netns', 'del', ns);
      } catch {
        // already gone
      }
    }
  });
  const tried = new Set();
  for (let attempt = 1; ; ++attempt) {
    const id = randomBytes(3).toString('hex');
    const subnet = freeSubnet(tried);
    try {
      return await buildPhoneLink(id, subnet, made);
    } catch (error) {
      // Deleting the namespaces takes the veths and their routes with them.
      for (const ns of made.splice(0)) {
        try {
          run('ip', 'netns', 'del', ns);
        } catch {
          // already gone
        }
      }
      if (attempt >= 5 || !/File exists/.test(failure(error))) throw error;
    }
  }
}

async function buildPhoneLink(id, subnet, made) {
  const camera = `mr-cam-${id}`;
  const router = `mr-rt-${id}`;
  const names = { camOut: `mrc${id}`, rtIn: `mri${id}`, rtOut: `mro${id}`, host: `mrh${id}` };
  const cameraNet = `10.${subnet}.0`;
  const serverNet = `10.${subnet}.1`;
  let cameraAddress = `${cameraNet}.2`;

  const inCamera = (...args) => run('ip', 'netns', 'exec', camera, ...args);
  const inRouter = (...args) => run('ip', 'netns', 'exec', router, ...args);
  run('ip', 'netns', 'add', camera);
  made.push(camera);
  run('ip', 'netns', 'add', router);
  made.push(router);
  run('ip', 'link', 'add', names.camOut, 'netns', camera, 'type', 'veth', 'peer', 'name', names.rtIn, 'netns', router);
  run('ip', 'link', 'add', names.host, 'type', 'veth', 'peer', 'name', names.rtOut, 'netns', router);
  inCamera('ip', 'link', 'set', 'lo', 'up');
  inCamera('ip', 'addr', 'add', `${cameraAddress}/24`, 'dev', names.camOut);
  inCamera('ip', 'link', 'set', names.camOut, 'up');
  inCamera('ip', 'route', 'add', 'default', 'via', `${cameraNet}.1`);
  inRouter('ip', 'addr', 'add', `${cameraNet}.1/24`, 'dev', names.rtIn);
  inRouter('ip', 'addr', 'add', `${serverNet}.1/24`, 'dev', names.rtOut);
  inRouter('ip', 'link', 'set', names.rtIn, 'up');
  inRouter('ip', 'link', 'set', names.rtOut, 'up');
  inRouter('sysctl', '-qw', 'net.ipv4.ip_forward=1');
  run('ip', 'addr', 'add', `${serverNet}.2/24`, 'dev', names.host);
  run('ip', 'link', 'set', names.host, 'up');
  // Goes with the veth when the router's namespace is deleted.
  run('ip', 'route', 'add', `${cameraNet}.0/24`, 'via', `${serverNet}.1`, 'dev', names.host);
  // A veth pair carries nothing until both of its ends are up.
  const ends = [[camera, names.camOut], [router, names.rtIn], [router, names.rtOut], [null, names.host]];
  for (let waited = 0; ; waited += 50) {
    const up = ends.every(([ns, dev]) => /state UP/.test(ns ? run('ip', '-n', ns, 'link', 'show', 'dev', dev) : run('ip', 'link', 'show', 'dev', dev)));
    if (up) break;
    if (waited > 10000) throw new Error('the veth pairs did not come up');
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  inCamera('nft', 'add', 'table', 'inet', 'cut');
  inCamera('nft', 'add', 'chain', 'inet', 'cut', 'out', '{ type filter hook output priority 0 ; }');
  inCamera('nft', 'add', 'chain', 'inet', 'cut', 'in', '{ type filter hook input priority 0 ; }');

  return {
    serverAddress: `${serverNet}.2`,
    get cameraAddress() {
      return cameraAddress;
    },
    // Command words that start a program in the camera's namespace.
    launcher: ['ip', 'netns', 'exec', camera],
    // The hotspot switch: the camera's old address is gone, a new one comes.
    changeCameraAddress() {
      const next = `${cameraNet}.${Number(cameraAddress.split('.')[3]) + 1}`;
      // The old address goes first, and with it the routes over it.
      inCamera('ip', 'addr', 'del', `${cameraAddress}/24`, 'dev', names.camOut);
      inCamera('ip', 'addr', 'add', `${next}/24`, 'dev', names.camOut);
      inCamera('ip', 'route', 'replace', 'default', 'via', `${cameraNet}.1`);
      cameraAddress = next;
    },
    // The camera's local ports of its established connections to `port`.
    connectionsTo(port) {
      const out = inCamera('ss', '-Htn', 'state', 'established', 'dst', `${serverNet}.2:${port}`);
      return out.split('\n').filter(Boolean).map((line) => Number(line.trim().split(/\s+/)[2].split(':').pop()));
    },
    // Every packet of the connections from these local ports vanishes, both
    // ways; new connections pass.
    silence(localPorts) {
      const set = `{ ${localPorts.join(', ')} }`;
      inCamera('nft', 'add', 'rule', 'inet', 'cut', 'out', 'tcp', 'sport', set, 'drop');
      inCamera('nft', 'add', 'rule', 'inet', 'cut', 'in', 'tcp', 'dport', set, 'drop');
    },
    // The router's way to the servers takes packets of `mtu` bytes at most,
    // and the ICMP "fragmentation needed" it sends for bigger ones is dropped.
    blackHole(mtu) {
      inRouter('ip', 'link', 'set', names.rtOut, 'mtu', String(mtu));
      inRouter('nft', 'add', 'table', 'inet', 'hole');
      inRouter('nft', 'add', 'chain', 'inet', 'hole', 'out', '{ type filter hook output priority 0 ; }');
      inRouter('nft', 'add', 'rule', 'inet', 'hole', 'out', 'icmp', 'type', 'destination-unreachable', 'drop');
    },
    // The way is whole again.
    mendHole() {
      inRouter('nft', 'delete', 'table', 'inet', 'hole');
      inRouter('ip', 'link', 'set', names.rtOut, 'mtu', '1500');
    },
  };
}
