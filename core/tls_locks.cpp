/*
 * Gives the TLS library one mutex per lock number: setup fills the table and then installs the
 * callbacks that index it, and cleanup undoes this in reverse, so no callback meets a half-built
 * or freed table.
 */
#include "core/tls_locks.h"

#include <openssl/crypto.h>

#include <cstdlib>

pthread_mutex_t* gTlsLocks = nullptr;

void TlsLockCallback(int mode, int lock_number, const char* /*file*/, int /*line*/) {
  // Without a table the call does nothing; with a count of 1, only number 0 passes.
  if (gTlsLocks == nullptr || lock_number < 0 || lock_number >= CRYPTO_num_locks()) return;
  // The mode also carries read or write flags, which are ignored: readers exclude each other too.
  if (mode & CRYPTO_LOCK) {
    pthread_mutex_lock(&gTlsLocks[lock_number]);
  } else {
    pthread_mutex_unlock(&gTlsLocks[lock_number]);
  }
}

void TlsKeepStateAtExit() {
#if OPENSSL_VERSION_NUMBER >= 0x10101000L
  // The first initialisation decides whether a cleanup is registered at exit.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
#endif
}

unsigned long TlsThreadId() { return static_cast<unsigned long>(pthread_self()); }

#if MEDIARELAY_TLS_NEEDS_APP_LOCKS

bool TlsLocksSetup() {
  int count = CRYPTO_num_locks();
  auto* locks = static_cast<pthread_mutex_t*>(
      std::calloc(static_cast<size_t>(count), sizeof(pthread_mutex_t)));
  // No callback has been installed yet, so failure leaves nothing to undo.
  if (locks == nullptr) return false;
  for (int i = 0; i < count; ++i) pthread_mutex_init(&locks[i], nullptr);
  gTlsLocks = locks;
  CRYPTO_set_id_callback(TlsThreadId);
  CRYPTO_set_locking_callback(TlsLockCallback);
  return true;
}

bool TlsLocksCleanup() {
  // True without a setup, and on a second cleanup, since the first nulls the pointer.
  if (gTlsLocks == nullptr) return false;
  // The library must stop calling in before any mutex goes away.
  CRYPTO_set_id_callback(nullptr);
  CRYPTO_set_locking_callback(nullptr);
  for (int i = 0; i < CRYPTO_num_locks(); ++i) pthread_mutex_destroy(&gTlsLocks[i]);
  std::free(gTlsLocks);
  gTlsLocks = nullptr;
  return true;
}

#else

bool TlsLocksSetup() { return true; }
bool TlsLocksCleanup() { return false; }

#endif
