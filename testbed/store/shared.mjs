// One store for a whole test run. Node's test runner gives each test file a
// process of its own, so a store cannot simply be a module-level value shared
// by all files. Instead the run is wrapped (with-store.mjs, or run-store.mjs
// started by the CI script) and the store is described by a JSON file whose
// path is in MEDIARELAY_STORE_INFO; every file connects to that one store.
// Without the variable (a single file run by hand), the first call in a
// process starts a private store in a temporary folder, and the last stop()
// of that process ends it.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { connectStore, startStore } from './store.mjs';

export const STORE_INFO_ENV = 'MEDIARELAY_STORE_INFO';

let privateStore = null; // { promise, users }

function readInfo(infoPath) {
  try {
    return JSON.parse(fs.readFileSync(infoPath, 'utf8'));
  } catch (err) {
    throw new Error(`${STORE_INFO_ENV}=${infoPath} does not name a readable store info file: ${err.message}`);
  }
}

async function startPrivateStore() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'mediarelay-store-'));
  const store = await startStore({ dir });
  return {
    store,
    // The folder is this module's own; its logs go with it.
    end: async () => {
      await store.stop();
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

// Resolves to the store API of store.mjs. Call stop() on it when done (in an
// `after` hook): for the run-wide store that only closes this file's client.
export async function sharedStore() {
  const infoPath = process.env[STORE_INFO_ENV];
  if (infoPath) return connectStore(readInfo(infoPath));
  if (!privateStore) privateStore = { promise: startPrivateStore(), users: 0 };
  const held = privateStore;
  held.users += 1;
  const { store, end } = await held.promise;
  let released = false;
  return {
    ...store,
    stop: async () => {
      if (released) return;
      released = true;
      held.users -= 1;
      if (held.users > 0) return;
      if (privateStore === held) privateStore = null;
      await end();
    },
  };
}
