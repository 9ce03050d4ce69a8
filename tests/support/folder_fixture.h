// SPDX-License-Identifier: ISC
// A test that runs in an empty folder of its own (the launcher's invocation
// directory, where the status file is looked for), with the launcher's state
// zero before and after, as at the start of a process.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdio>

#include "common/common.h"
#include "tests/support/harness.h"

namespace krvtest {

class InEmptyFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    resetProcessState();
    ASSERT_NE(getcwd(saved_, sizeof saved_), nullptr);
    ASSERT_EQ(chdir(dir_.path.c_str()), 0);
  }
  void TearDown() override {
    resetProcessState();
    ASSERT_EQ(chdir(saved_), 0);
  }
  TempDir dir_;
  char saved_[PATH_MAX] = {};
};

}  // namespace krvtest
