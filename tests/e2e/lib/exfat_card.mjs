// A real exFAT card for the tests that need what a camera's card does: an
// image file on a loop device, formatted with mkfs.exfat and mounted with
// exfat-fuse in a folder below the SD card directory, so that the daemon
// reads its clips as "<folder>/<clip>". It can be taken out and put back
// (unmount, drop the caches, mount), after which Linux hands out inode
// numbers afresh, in the order the files are looked up.
import { execFileSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';

import { defer } from './scope.mjs';
import { makeTempDir } from './tempdir.mjs';
import { SD_CARD, sha256, uniqueName } from './upload_scene.mjs';

const TOOLS = ['mkfs.exfat', 'mount.exfat-fuse', 'losetup', 'mount', 'umount'];

function onPath(tool) {
  return (process.env.PATH || '').split(':').some((dir) => dir && fs.existsSync(path.join(dir, tool)));
}

// Why no card can be made here, or null when it can.
export function exfatCardUnavailable() {
  if (process.getuid?.() !== 0) return 'loop devices and mounts need root';
  const missing = TOOLS.filter((tool) => !onPath(tool));
  if (missing.length) return `missing ${missing.join(', ')} (Debian packages exfatprogs, exfat-fuse, fuse3, mount)`;
  if (!fs.existsSync('/dev/fuse')) return 'no /dev/fuse';
  if (!fs.existsSync('/dev/loop-control')) return 'no loop devices (/dev/loop-control)';
  return null;
}

const run = (command, args) => execFileSync(command, args, { stdio: ['ignore', 'pipe', 'pipe'] }).toString();

// Makes, formats and mounts a card; everything is undone when `t` ends.
export function makeExfatCard(t, { sizeMb = 64 } = {}) {
  const image = path.join(makeTempDir(t, 'mr-card-'), 'card.img');
  fs.writeFileSync(image, '');
  fs.truncateSync(image, sizeMb * 1024 * 1024);
  run('mkfs.exfat', [image]);
  const device = run('losetup', ['--find', '--show', image]).trim();
  defer(t, () => run('losetup', ['--detach', device]));
  const folder = `card-${randomBytes(3).toString('hex')}`;
  const dir = path.join(SD_CARD, folder);
  fs.mkdirSync(dir, { recursive: true });
  defer(t, () => fs.rmSync(dir, { recursive: true, force: true }));
  let mounted = false;

  function mount() {
    run('mount.exfat-fuse', [device, dir]);
    mounted = true;
  }
  function unmount() {
    run('umount', [dir]);
    mounted = false;
  }
  // The daemon may still hold a file open when the test ends: a lazy unmount
  // lets go once it closes.
  defer(t, () => {
    if (mounted) run('umount', ['--lazy', dir]);
  });
  mount();

  // Out and back in, as a driver taking the card home would: nothing of the
  // files' entries is cached any more when it is read again.
  function reinsert() {
    unmount();
    try {
      fs.writeFileSync('/proc/sys/vm/drop_caches', '3\n');
    } catch {
      // a read-only /proc/sys: the unmount dropped the card's inodes anyway
    }
    mount();
  }

  // A clip of `size` random bytes on the card; `name` is the daemon's.
  function record(label, size = 256 * 1024 + 7) {
    const leaf = uniqueName(label);
    const bytes = randomBytes(size);
    fs.writeFileSync(path.join(dir, leaf), bytes);
    return { name: `${folder}/${leaf}`, file: path.join(dir, leaf), leaf, size, bytes, sha256: sha256(bytes) };
  }

  return { device, folder, dir, mount, unmount, reinsert, record };
}
