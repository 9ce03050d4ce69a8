// SPDX-License-Identifier: ISC
// Where standard output and standard error point while the application runs
// and after it returns: /dev/null, the inherited pipes, the terminal.
#include <sched.h>
#include <sys/mount.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "launcher/messages.h"
#include "tests/process/handoff_support.h"

namespace {

using krvtest::Installation;
using krvtest::RunResult;

// Checks where descriptors 1 and 2 lead at two moments, while the application runs and at its
// exit, as its record reports them. The first test is a table over debug level, --gui and the
// presence of a controlling terminal; its rows name a Target, which where turns into the text to
// compare. The second makes /dev/null unwritable for the launcher alone and expects a message and
// an otherwise normal launch.
enum class Target { pipe, null, terminal, closed };

// The caller passes the pipe's name because the two streams have different ones. A closed
// descriptor is recorded as empty text.
std::string where(Target target, const std::string &pipe) {
  switch (target) {
    case Target::pipe: return pipe;
    case Target::null: return "/dev/null";
    case Target::terminal: return "/dev/tty";
    case Target::closed: return "";
  }
  return "?";
}

TEST(HandOffStreams, StandardErrorWhileRunningAndBothStreamsAfterwards) {
  // Written by the application at exit, after the launcher's last lines, so it shows where each
  // stream really leads by then.
  const std::string late = "late\n";
  const std::string closing = std::string(kTraceApplicationCompleted) + kTraceAllDone;
  // --gui keeps standard error on the pipe during the run, yet both streams still move to the
  // terminal afterwards. With -d neither moves at either moment.
  struct Case {
    const char *what;
    bool terminal;
    std::vector<std::string> args;
    Target stderrWhileRunning, afterwards;
    std::string onTerminal;
    std::string out;  // all of standard output at level 0, its end at level 1
    std::string err;
  } cases[] = {
      {"level 0 on a terminal", true, {}, Target::null, Target::terminal,
       "stderr:" + late + "stdout:" + late, krvtest::privilegeWarning(), ""},
      {"level 0 with --gui on a terminal", true, {"--gui"}, Target::pipe, Target::terminal,
       "stderr:" + late + "stdout:" + late, krvtest::privilegeWarning(), ""},
      {"level 1 on a terminal: nothing reopened", true, {"-d"}, Target::pipe, Target::pipe, "",
       closing + "stdout:" + late, "stderr:" + late},
      // freopen closes a stream before it fails to open the terminal.
      {"level 0 without a terminal: reopening fails quietly", false, {}, Target::null,
       Target::closed, "", krvtest::privilegeWarning(), ""},
  };
  Installation installation = krvtest::makeInstallation();
  for (const Case &test : cases) {
    SCOPED_TRACE(test.what);
    krvtest::RunOptions options;
    options.args = krvtest::withPrivilege(test.args);
    options.env = std::vector<std::string>{"PATH=/usr/bin", "KRVTEST_SAY_AT_EXIT=" + late};
    options.controllingTerminal = test.terminal;
    RunResult result = krvtest::runLauncher(installation, options);
    if (result.terminalUnavailable) {
      GTEST_SKIP() << "no pseudo-terminal could be opened: the reopening on /dev/tty was not "
                      "checked";
    }
    EXPECT_EQ(result.exitCode, 0);
    std::optional<krvtest::Record> record = krvtest::readRecord(installation);
    ASSERT_TRUE(record) << "RunPerl was not called";
    EXPECT_EQ(record->fd1, result.outTarget);
    EXPECT_EQ(record->fd2, where(test.stderrWhileRunning, result.errTarget));
    EXPECT_EQ(record->exitFd1, where(test.afterwards, result.outTarget));
    EXPECT_EQ(record->exitFd2, where(test.afterwards, result.errTarget));
    EXPECT_EQ(result.terminal, test.onTerminal);
    // At level 1 the trace before the closing lines holds times and paths, so only the end is
    // compared. The size check keeps the subtraction from wrapping; output that is too short is
    // compared whole and fails.
    bool debugging = test.args == std::vector<std::string>{"-d"};
    std::string out = debugging && result.out.size() >= test.out.size()
                          ? result.out.substr(result.out.size() - test.out.size())
                          : result.out;
    EXPECT_EQ(out, test.out);
    EXPECT_EQ(result.err, test.err);
  }
}

// Makes /dev/null unwritable for the child alone: a read-only bind mount of
// a plain file over it, in a mount namespace of its own.
bool hideDevNull(const std::string &standIn) {
  // The order matters. The new namespace comes first, then private propagation, so that the mounts
  // do not spread to the host. The read-only flag needs a remount of its own, since Linux ignores
  // it when a bind mount is created. The first failing step gives false, which the test turns into
  // a skip.
  return unshare(CLONE_NEWNS) == 0 &&
         mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         mount(standIn.c_str(), "/dev/null", nullptr, MS_BIND, nullptr) == 0 &&
         mount(nullptr, "/dev/null", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
}

TEST(HandOffStreams, UnwritableDevNullIsReportedOnStandardErrorAndTheLaunchGoesOn) {
  if (!krvtest::runningAsRoot()) GTEST_SKIP() << "needs root for a mount namespace";
  Installation installation = krvtest::makeInstallation();
  const std::string standIn = installation.root + "/null-stand-in";
  krvtest::writeFile(standIn, "");
  krvtest::RunOptions options;
  // No "--unpriv" is passed and no privilege warning expected, as this test runs only as root.
  options.env = std::vector<std::string>{"PATH=/usr/bin", "KRVTEST_SAY=application output\n"};
  // One pipe for both streams lets the comparison below also prove that the message comes before
  // the application's output.
  options.mergeStreams = true;
  options.childSetup = [&] { return hideDevNull(standIn); };
  RunResult result = krvtest::runLauncher(installation, options);
  if (result.exitCode == krvtest::kChildSetupFailed) {
    GTEST_SKIP() << "no mount namespace could be made: the failed redirection of standard "
                    "error was not checked";
  }
  EXPECT_EQ(result.exitCode, 0);
  // Opening for writing on a read-only mount fails with EROFS, whose text is expected here.
  EXPECT_EQ(result.out,
            krvtest::formatted(kStandardErrorNotSilenced, "/dev/null", "Read-only file system") +
                "application output\n");
  std::optional<krvtest::Record> record = krvtest::readRecord(installation);
  ASSERT_TRUE(record) << "RunPerl was not called";
  // After the failed redirection standard error must still be the inherited stream.
  EXPECT_EQ(record->fd2, result.errTarget);
  EXPECT_EQ(krvtest::readFile(standIn), "");
}

}  // namespace
