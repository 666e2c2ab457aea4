#pragma once
// Helpers shared by the cloud tests: a clean shared state per test.
#include <gtest/gtest.h>

#include "core/shared_state.h"

// Every cloud test starts from the state of a freshly started daemon.
class CloudTest : public testing::Test {
 protected:
  void SetUp() override { gState.Reset(); }
  void TearDown() override { gState.Reset(); }
};
