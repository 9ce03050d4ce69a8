// SPDX-License-Identifier: ISC
// What the application is handed when RunPerl is called, and the exit status
// once it returns.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/process/handoff_support.h"

namespace {

using krvtest::Installation;
using krvtest::Record;
using krvtest::RunResult;

// Compares the application's record of its call with values the support code works out from the
// installation and the recorded start time. Each row of the first test pairs the caller's
// arguments with the edited list the application should see. This environment goes with them, and
// expectedChildEnvironment holds its filtered form. The second test varies what the application
// returns and expects exit status 0 each time.
const std::vector<std::string> kCallerEnvironment = {
    "PATH=/opt/tools/bin:/usr/bin", "HOME=/root", "usr=left-out", "NOEQUALS", "LC_ALL=C"};

// "usr=left-out" and "NOEQUALS" must not be passed on, and PATH gains the fixed folders in front
// of the caller's own. The PATH text repeats the one in kCallerEnvironment, so change both
// together.
std::vector<std::string> expectedChildEnvironment(const Installation &installation) {
  return {krvtest::kPathPrefix + "/opt/tools/bin:/usr/bin", "HOME=/root", "LC_ALL=C",
          krvtest::recordEntry(installation)};
}

TEST(HandOff, RunPerlGetsTheListTheEnvironmentTheDirectoryAndTheStreams) {
  // Dropped bytes vanish: "wor\tld\xc3\xa9" loses the tab and both bytes of its last character and
  // arrives as "world". Options the launcher consumes turn into empty strings instead of
  // disappearing, so positions hold: the last row passes 6 arguments, and with "--unpriv" and the
  // five fixed entries argc is 12.
  struct Case {
    const char *what;
    std::vector<std::string> args;        // after "--unpriv"
    std::vector<std::string> handedArgs;  // the caller arguments as the application gets them
    int level;
    int rungui;
    bool stderrSilenced;
  } cases[] = {
      {"level 0", {"hello", "wor\tld\xc3\xa9"}, {"--unpriv", "hello", "world"}, 0, 0, true},
      {"level 0 with --gui", {"--gui"}, {"--unpriv", "--gui"}, 0, 1, false},
      {"level 1, --gui inside an argument", {"-d", "x--guiy"}, {"--unpriv", "-d", "x--guiy"}, 1, 1,
       false},
      {"level 2, and the options the scan edits",
       {"-ds", "-dd", "--nodep", "--startUpUserName=", "--clean", ""},
       {"--unpriv", "-ds", "-d", "", "", "--clean", ""}, 2, 0, false},
  };
  for (const Case &test : cases) {
    SCOPED_TRACE(test.what);
    Installation installation = krvtest::makeInstallation();
    krvtest::RunOptions options;
    options.args = krvtest::withPrivilege(test.args);
    options.env = kCallerEnvironment;
    long before = krvtest::clockNow();
    RunResult result = krvtest::runLauncher(installation, options);
    long after = krvtest::clockNow();
    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;

    std::optional<Record> record = krvtest::readRecord(installation);
    ASSERT_TRUE(record) << "RunPerl was not called";
    int startTime = krvtest::recordedStartTime(*record);
    // Also catches a record without a start time, for which recordedStartTime gives -1.
    EXPECT_GE(startTime, before);
    EXPECT_LE(startTime, after);
    std::vector<std::string> expected =
        krvtest::expectedArguments(installation, startTime, test.handedArgs);
    EXPECT_EQ(record->argc, static_cast<int>(expected.size()));
    EXPECT_EQ(record->argv, expected);
    EXPECT_EQ(record->env, expectedChildEnvironment(installation));
    // The launcher's own environment is left as the caller gave it.
    std::vector<std::string> processEnvironment = kCallerEnvironment;
    // The harness adds this entry to the caller's environment, so it comes last here too. The
    // entries filtered out for the application must still be present in this list.
    processEnvironment.push_back(krvtest::recordEntry(installation));
    EXPECT_EQ(record->processEnv, processEnvironment);
    EXPECT_EQ(record->cwd, krvtest::resolvedPath(installation.dir));
    EXPECT_EQ(record->fd1, result.outTarget);
    EXPECT_EQ(record->fd2, test.stderrSilenced ? "/dev/null" : result.errTarget);
    EXPECT_EQ(record->state["rungui"], std::to_string(test.rungui));
    EXPECT_EQ(record->state["debugEnabled"], std::to_string(test.level));
  }
}

TEST(HandOff, ExitsZeroWhateverRunPerlReturns) {
  Installation installation = krvtest::makeInstallation();
  // Non-zero values would show in the exit status if they were passed on; -1 would appear as 255.
  for (const char *returned : {"0", "1", "3", "-1", "255"}) {
    // The first choice passes an empty argument, not none.
    for (const char *level : {"", "-d"}) {
      SCOPED_TRACE(std::string(returned) + " " + level);
      krvtest::RunOptions options;
      options.args = krvtest::withPrivilege({level});
      options.env =
          std::vector<std::string>{"PATH=/usr/bin", std::string("KRVTEST_RESULT=") + returned};
      RunResult result = krvtest::runLauncher(installation, options);
      EXPECT_TRUE(krvtest::readRecord(installation)) << "RunPerl was not called";
      EXPECT_EQ(result.exitCode, 0);
    }
  }
}

}  // namespace
