// SPDX-License-Identifier: ISC
#include <gtest/gtest.h>

#include "tests/support/harness.h"

namespace {

using krvtest::makeInstallation;
using krvtest::runLauncher;

// Launches a fresh installation as root without options and expects silence on both streams and
// exit code 0; other users skip it.
TEST(Launch, QuietRootRunPrintsNothingAndExitsZero) {
  if (!krvtest::runningAsRoot()) GTEST_SKIP() << "needs root";
  auto installation = makeInstallation();
  auto result = runLauncher(installation);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.exitCode, 0);
}

}  // namespace
