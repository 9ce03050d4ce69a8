// SPDX-License-Identifier: ISC
// The privilege check of the real launcher: only the real user id counts.
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdio>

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

const std::vector<Caller> kUnprivilegedCallers = {
    {"uid 65534", Identity::unprivileged},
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

// A start with effective ids other than the real ones, set by the kernel
// (a set-user-id or set-group-id launcher) or after the loader is done
// (the harness's preload), is refused before anything else, whatever its
// arguments ask for; the application never starts.
TEST(PrivilegeCheck, AStartWithEffectiveIdsOtherThanItsRealOnesIsRefused) {
  if (!runningAsRoot()) GTEST_SKIP() << "needs root to make a set-user-id launcher";
  struct Case {
    const char *what;
    unsigned mode;  // of DIR/krv-launcher
    Identity identity;
  };
  const Case cases[] = {
      {"set-user-id root, run by uid 65534", 04755, Identity::unprivileged},
      {"set-group-id root, run by uid 65534", 02755, Identity::unprivileged},
      {"real uid 65534, effective uid 0 after the loader", 0755,
       Identity::realUnprivilegedEffectiveRoot},
  };
  auto installation = makeInstallation();
  struct statvfs mount {};
  ASSERT_EQ(statvfs(installation.dir.c_str(), &mount), 0);
  for (const Case &c : cases) {
    if ((c.mode & 06000) != 0 && (mount.f_flag & ST_NOSUID) != 0) {
      std::printf("[ SKIPPED  ] %s: the installation lies on a nosuid mount\n", c.what);
      continue;
    }
#ifdef KRV_SANITIZE
    // The kernel makes a set-id process undumpable, and the leak check at its
    // exit cannot then stop its threads: it fails on its own, after the
    // refusal. The preloaded case below runs in every build.
    if ((c.mode & 06000) != 0) {
      std::printf("[ SKIPPED  ] %s: the sanitizer build's leak check cannot run set-id\n", c.what);
      continue;
    }
#endif
    ASSERT_EQ(chmod(installation.launcher().c_str(), c.mode), 0);
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{}, {"--unpriv", "-dd"}, {"-rs", "--unpriv"}}) {
      SCOPED_TRACE(std::string(c.what) + ", " + std::to_string(args.size()) + " arguments");
      auto result = runLauncher(installation,
                                {.args = args, .identity = c.identity, .mergeStreams = true});
      EXPECT_EQ(result.out, kSecureExecutionRefusal);
      EXPECT_EQ(result.exitCode, 1);
      EXPECT_FALSE(readRecord(installation)) << "the application started";
    }
  }
}

}  // namespace
