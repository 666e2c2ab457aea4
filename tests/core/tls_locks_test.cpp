/*
 * Drives the OpenSSL locking callbacks directly: setup builds the mutex table, the callback locks
 * or unlocks one entry by mode, and cleanup removes the table. The last test needs the table gone.
 */
#include "core/tls_locks.h"

#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include <thread>

static_assert(MEDIARELAY_TLS_NEEDS_APP_LOCKS == 1, "this test builds the application-lock path");

TEST(TlsLocks, SetupMakesOneMutexPerLockAndCleanupRemovesIt) {
  ASSERT_TRUE(TlsLocksSetup());
  ASSERT_NE(gTlsLocks, nullptr);

  TlsLockCallback(CRYPTO_LOCK, 0, __FILE__, __LINE__);
  bool locked_elsewhere = true;
  // Another thread probes, since an owner's own trylock would succeed on a recursive mutex.
  std::thread([&] { locked_elsewhere = pthread_mutex_trylock(&gTlsLocks[0]) != 0; }).join();
  EXPECT_TRUE(locked_elsewhere);
  TlsLockCallback(0, 0, __FILE__, __LINE__);  // any mode without CRYPTO_LOCK unlocks
  std::thread([&] {
    locked_elsewhere = pthread_mutex_trylock(&gTlsLocks[0]) != 0;
    // The thread that took the mutex must release it, before cleanup.
    if (!locked_elsewhere) pthread_mutex_unlock(&gTlsLocks[0]);
  }).join();
  EXPECT_FALSE(locked_elsewhere);

  EXPECT_TRUE(TlsLocksCleanup());
  EXPECT_EQ(gTlsLocks, nullptr);
  EXPECT_FALSE(TlsLocksCleanup());
}

TEST(TlsLocks, ThreadIdIsTheCallersThread) {
  unsigned long here = TlsThreadId();
  unsigned long there = 0;
  std::thread([&] { there = TlsThreadId(); }).join();
  EXPECT_EQ(here, static_cast<unsigned long>(pthread_self()));
  // Both threads were alive when there was read, so their ids must differ.
  EXPECT_NE(here, there);
}

TEST(TlsLocks, CallbackWithoutATableDoesNothing) {
  ASSERT_EQ(gTlsLocks, nullptr);
  TlsLockCallback(CRYPTO_LOCK, 0, __FILE__, __LINE__);
}
