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

// The process ends through exit() while the workers may be inside the TLS
// library; its own exit-time cleanup would free state they are using. Call
// before the HTTP library initialises the TLS library.
void TlsKeepStateAtExit();

bool TlsLocksSetup();
bool TlsLocksCleanup();
void TlsLockCallback(int mode, int lock_number, const char* file, int line);
unsigned long TlsThreadId();
