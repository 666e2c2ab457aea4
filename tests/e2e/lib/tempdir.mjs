import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { defer } from './scope.mjs';

// A fresh folder for one test, removed when the test ends. Kept short: the
// RTOS socket lives in it and Unix socket paths are limited to 107 bytes.
export function makeTempDir(t, prefix = 'mr-e2e-') {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  defer(t, () => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}
