// SPDX-License-Identifier: ISC
// The real libkrv.so through the real launcher: a script of the test's own
// and the sample application, each in a signed temporary installation.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "krv_settings.h"
#include "launcher/messages.h"
#include "tests/support/harness.h"

namespace {

using krvtest::Installation;
using krvtest::InstallOptions;
using krvtest::makeInstallation;
using krvtest::RunOptions;
using krvtest::RunResult;
using krvtest::Runtime;

// Prints what the script was given and ends as its last argument asks.
constexpr char kScript[] = R"(use strict; use warnings; use POSIX ();
END { print "END ran\n"; }
print "ARGV:", join("|", @ARGV), "\n";
print "ENV:", join("|", map { "$_=$ENV{$_}" } sort keys %ENV), "\n";
print "POSIX:", POSIX::floor(2.5), "\n";
my $ending = $ARGV[-1];
exit 3 if $ending eq "exit3";
die "dying\n" if $ending eq "die";
print "returned\n";
)";

TEST(RealRuntime, ScriptGetsTheArgumentsAndEnvironmentAndEveryEndingReturnsToTheLauncher) {
  if (!krvtest::runningAsRoot()) GTEST_SKIP() << "needs root";
  Installation installation = makeInstallation({.runtime = Runtime::real, .entryScript = kScript});
  const std::string pathEntry =
      "PATH=/bin:/usr/bin:/sbin:/usr/sbin:/usr/ccs/bin:/usr/local/bin:/usr/bin:/bin";
  const std::string environment = recordEntry(installation) + "|" + pathEntry;
  struct Case {
    const char *ending;
    std::string tail;  // what the script prints after its three lines
  } cases[] = {
      {"plain", "returned\nEND ran\n"},
      {"exit3", "END ran\n"},
      {"die", "END ran\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.ending);
    RunOptions options;
    options.args = {"hello", "w\tx", c.ending};
    RunResult result = runLauncher(installation, options);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.err, "");
    // The token and the start time vary: take them out, compare the rest.
    const std::string info = krvtest::formatted(kDroppedByte, "w*x");
    const std::string run = "ARGV:--run", dir = "|--localCmdDir=" + installation.root,
                      start = "|--starttime=";
    ASSERT_EQ(result.out.rfind(info + run, 0), 0u) << result.out;
    std::size_t at = info.size() + run.size();
    std::string token = result.out.substr(at, 64);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
    at += token.size();
    ASSERT_EQ(result.out.compare(at, dir.size() + start.size(), dir + start), 0) << result.out;
    at += dir.size() + start.size();
    std::size_t digitsEnd = result.out.find('|', at);
    ASSERT_NE(digitsEnd, std::string::npos) << result.out;
    long startTime = std::stol(result.out.substr(at, digitsEnd - at));
    EXPECT_GE(startTime, result.clockBefore);
    EXPECT_LE(startTime, result.clockAfter);
    EXPECT_EQ(token, krvtest::opensslLaunchToken(installation.dir + "/krv.sig",
                                                  static_cast<int>(startTime), KRV_TOKEN_WORD1,
                                                  KRV_TOKEN_WORD2));
    EXPECT_EQ(result.out.substr(digitsEnd), std::string("|hello|wx|") + c.ending + "\nENV:" +
                                                 environment + "\nPOSIX:2\n" + c.tail);
  }
}

// The sample application as installed, signed by krv-sign: it accepts the
// token the launcher made and shows what it was given.
TEST(RealRuntime, SampleApplicationVerifiesTheLaunchersToken) {
  if (!krvtest::runningAsRoot()) GTEST_SKIP() << "needs root";
  Installation installation = makeInstallation({.runtime = Runtime::real, .sign = false});
  RunResult copied = krvtest::runCommand(
      {"/bin/sh", "-c",
       "cp -R \"$1\"/bin/. \"$3\"/bin/ && cp -R \"$2\"/lib64/. \"$3\"/lib64/", "sh",
       std::string(KRV_APP_BUILD_DIR), std::string(KRV_APP_BUILD_DIR), installation.dir});
  ASSERT_EQ(copied.exitCode, 0) << copied.err;
  krvtest::sign(installation);
  RunOptions options;
  options.args = {"hello", "world"};
  RunResult result = runLauncher(installation, options);
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.out.rfind("KRV sample application: launch token verified.\n", 0), 0u)
      << result.out;
  EXPECT_NE(result.out.find("[1] hello\n"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("[2] world\n"), std::string::npos) << result.out;
}

}  // namespace
