#pragma once
// Locking callbacks for TLS libraries that need the application to supply
// them (OpenSSL 1.0). From 1.1 on the library locks by itself, and setup and
// cleanup install and remove nothing.
#include <pthread.h>

// Built with the application locks when the library needs them; the tests
// also build this path against a newer library with MEDIARELAY_APP_TLS_LOCKS.
#include <openssl/opensslv.h>
#if defined(MEDIARELAY_APP_TLS_LOCKS) || OPENSSL_VERSION_NUMBER < 0x10100000L
#define MEDIARELAY_TLS_NEEDS_APP_LOCKS 1
#else
#define MEDIARELAY_TLS_NEEDS_APP_LOCKS 0
#endif

extern pthread_mutex_t* gTlsLocks;  // none, or CRYPTO_num_locks() mutexes

bool TlsLocksSetup();
bool TlsLocksCleanup();
void TlsLockCallback(int mode, int lock_number, const char* file, int line);
unsigned long TlsThreadId();
