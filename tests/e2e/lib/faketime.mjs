// A daemon whose clocks a test steers: libfaketime preloaded into it, its
// offset (and speed) read from a file on every clock reading, so the test
// can step the camera's wall clock while an upload runs, or run both clocks
// faster than real time to cover minutes of the daemon's time in seconds.
import fs from 'node:fs';
import path from 'node:path';

import { daemonBinary } from './daemon.mjs';
import { makeTempDir } from './tempdir.mjs';

const MULTIARCH = { x64: 'x86_64-linux-gnu', arm64: 'aarch64-linux-gnu', arm: 'arm-linux-gnueabihf' };
// The variant for programs with threads.
const LIBRARY = `/usr/lib/${MULTIARCH[process.arch]}/faketime/libfaketimeMT.so.1`;

// Why the clock cannot be steered in this run, or null when it can: the
// library reaches only a daemon that is a native program started directly,
// not one that runs under a launcher (qemu for the ARM build).
export function fakeClockUnavailable() {
  if (!fs.existsSync(LIBRARY)) return `no ${LIBRARY} (Debian package faketime)`;
  const head = Buffer.alloc(4);
  const fd = fs.openSync(daemonBinary(), 'r');
  try {
    fs.readSync(fd, head, 0, 4, 0);
  } finally {
    fs.closeSync(fd);
  }
  if (!head.equals(Buffer.from([0x7f, 0x45, 0x4c, 0x46]))) return 'the daemon runs under a launcher';
  return null;
}

// `setting` is in libfaketime's notation: '+0' (no offset), '+1d', '-3600', '+0 x20' (both
// clocks twenty times as fast). realMonotonic: fake only the wall clock, as
// when the camera sets its clock. Returns { env, set(setting) }.
export function fakeClock(t, setting, { realMonotonic = true } = {}) {
  const file = path.join(makeTempDir(t, 'mr-clock-'), 'faketime');
  fs.writeFileSync(file, `${setting}\n`);
  fs.chmodSync(path.dirname(file), 0o755);
  const asan = process.env.ASAN_OPTIONS ? `${process.env.ASAN_OPTIONS}:` : '';
  const env = {
    LD_PRELOAD: LIBRARY,
    FAKETIME_TIMESTAMP_FILE: file,
    FAKETIME_NO_CACHE: '1',
    // File times are what the file system holds; a clock step does not move them.
    NO_FAKE_STAT: '1',
    // The sanitizer's runtime wants to be first; the preload comes before it.
    ASAN_OPTIONS: `${asan}verify_asan_link_order=0`,
  };
  if (realMonotonic) env.FAKETIME_DONT_FAKE_MONOTONIC = '1';
  return {
    env,
    set(next) {
      // Written whole and renamed, so no clock reading sees half a line.
      fs.writeFileSync(`${file}.new`, `${next}\n`);
      fs.renameSync(`${file}.new`, file);
    },
  };
}
