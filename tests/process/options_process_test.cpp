// SPDX-License-Identifier: ISC
// The privilege check of the real launcher: only the real user id counts.
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/process/sequence.h"
#include "tests/support/harness.h"

namespace {

using namespace krvtest;

struct Caller {
  const char *name;
  Identity identity;
};

// Both callers without root's real user id; the second keeps effective uid 0.
const std::vector<Caller> kUnprivilegedCallers = {
    {"uid 65534", Identity::unprivileged},
    {"real uid 65534, effective uid 0", Identity::realUnprivilegedEffectiveRoot},
};

TEST(PrivilegeCheck, CallerWithoutRootsRealUidIsRefused) {
  if (!runningAsRoot()) GTEST_SKIP() << "needs root to drop to another user";
  auto installation = makeInstallation();
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const std::vector<Case> cases = {
      {{}, kPrivilegeRefusal},
      {{"-rs", "--clean"}, kPrivilegeRefusal},
      {{"-d", "a", "--unprivileged"},
       scannedArgument(2, "a") + scannedArgument(3, "--unprivileged") + debugLevelLine(1) +
           kPrivilegeRefusal},
  };
  for (const Caller &caller : kUnprivilegedCallers) {
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(caller.name) + ", " + std::to_string(c.args.size()) + " arguments");
      auto result = runLauncher(installation, {.args = c.args,
                                               .identity = caller.identity,
                                               .mergeStreams = true});
      EXPECT_EQ(result.out, c.out);
      EXPECT_EQ(result.exitCode, 1);
    }
  }
}

TEST(PrivilegeCheck, UnprivilegedRunGoesOnWithAWarning) {
  if (!runningAsRoot()) GTEST_SKIP() << "needs root to drop to another user";
  auto installation = makeInstallation();
  for (const Caller &caller : kUnprivilegedCallers) {
    SCOPED_TRACE(caller.name);
    auto quiet =
        runLauncher(installation, {.args = {"--unpriv"}, .identity = caller.identity});
    EXPECT_EQ(quiet.out, kUnprivilegedWarning);
    EXPECT_EQ(quiet.err, "");
    EXPECT_EQ(quiet.exitCode, 0);

    auto traced =
        runLauncher(installation, {.args = {"--unpriv", "-d"}, .identity = caller.identity});
    expectThroughCleanup(traced, debugLevelLine(1) + kUnprivilegedWarning +
                                     traceAfterScan(installation));
    EXPECT_EQ(traced.err, "");
    EXPECT_EQ(traced.exitCode, 0);
  }
}

// A launcher made set-user-id starts with these ids: the loader's secure mode
// refuses its $ORIGIN dependency, so nothing of the launcher runs at all.
TEST(PrivilegeCheck, StartedWithEffectiveRootAloneTheLoaderRefusesIt) {
  if (!runningAsRoot()) GTEST_SKIP() << "needs root to drop to another user";
  auto installation = makeInstallation();
  RunOptions run{.args = {"--unpriv", "-d"}};
  run.childSetup = [] { return setresuid(kUnprivilegedUid, 0, 0) == 0; };
  auto result = runLauncher(installation, run);
  EXPECT_EQ(result.out, "");
  EXPECT_NE(result.err.find("$ORIGIN/lib64/libkrv.so"), std::string::npos) << result.err;
  EXPECT_EQ(result.exitCode, 127);
  EXPECT_FALSE(readRecord(installation)) << "the application started";
}

}  // namespace
