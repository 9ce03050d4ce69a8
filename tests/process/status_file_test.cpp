// SPDX-License-Identifier: ISC
// The status file as the real launcher leaves it.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "status/messages.h"
#include "tests/process/sequence.h"
#include "tests/support/harness.h"

namespace {

using namespace krvtest;

// Checks what -rs does to status.txt and to the console: when the file is missing, emptied and
// rewritten, left with a failure's message, or impossible to open. Each test prepares the file
// below the directory the launcher will run in, runs it, and compares output, exit code and file
// content. Expected traces are put together from the helpers of sequence.h in the order in which
// the launcher prints them. REQUIRE_ROOT must stand directly in a TEST body, since GTEST_SKIP
// returns from the enclosing function.
#define REQUIRE_ROOT() \
  if (!runningAsRoot()) GTEST_SKIP() << "needs root: the launcher refuses other users"

// lstat does not follow links, so even a dangling link counts as existing.
bool exists(const std::string &path) {
  struct stat status;
  return lstat(path.c_str(), &status) == 0;
}

// Takes an errno value: EACCES, for example, ends the message with "Permission denied". The path
// is relative because the launcher looks below its current directory.
std::string openFailure(int error) {
  return formatted(kUnopenableStatusFile, "./krv-remote-results/ApplicationLogs/status.txt",
                   std::strerror(error));
}
const std::string kNoStatusFile = formatted(kTraceNoStatusFile, "No such file or directory");

TEST(StatusFileRun, NeverCreated) {
  REQUIRE_ROOT();
  auto installation = makeInstallation();
  const std::string results = installation.root + "/krv-remote-results";
  // The order matters: both passes share one installation, and the first needs it before the
  // folders are made.
  for (bool folders : {false, true}) {
    SCOPED_TRACE(folders ? "folders only" : "nothing");
    if (folders) makeDirectories(results + "/ApplicationLogs");
    auto quiet = runLauncher(installation, {.args = {"-rs"}});
    EXPECT_EQ(quiet.out, "");
    EXPECT_EQ(quiet.exitCode, 0);
    // "-d" is argument 1, so the first traced argument is number 2. The missing file is reported
    // only in this traced run and does not change the exit code.
    auto traced = runLauncher(installation, {.args = {"-d", "-rs"}});
    expectThroughCleanup(traced, scannedArgument(2, "-rs") + kNoStatusFile + debugLevelLine(1) +
                                     traceAfterScan(installation));
    EXPECT_EQ(traced.exitCode, 0);
    // Neither run may have made the folders in the first pass, nor the file in either.
    EXPECT_EQ(exists(results), folders);
    EXPECT_FALSE(exists(statusFilePath(installation.root)));
  }
}

// Runs that stop after "Wrapper: start up.": the file holds that message over
// the rest of the initial line, whatever it held before.
TEST(StatusFileRun, OverwrittenAtItsStartAfterBeingEmptied) {
  REQUIRE_ROOT();
  auto installation = makeInstallation();
  // One expected content serves all cases, because neither the old content nor the debug level may
  // show in the file.
  const std::string startedUp = overwrite(kInitialStatusLine, kStatusStartUp);
  const std::string at = formatted(kTraceLocalCmdDir, realPath(installation.root));
  const std::string startUp = timingPattern(kTimingStartUp);
  struct Case {
    const char *name;
    std::vector<std::string> args;
    // The file's content before the run; out is the complete console output, with both streams
    // merged.
    std::string before;
    std::string out;
  };
  // The traces follow from argument order. A "-rs" is traced only if a debug option came before
  // it, and the level is printed once, after the scan. So "-rs -dd" shows no initialisation, but
  // does give level 2, the start-up timing, the echoed message and the directory.
  const std::vector<Case> cases = {
      {"empty file", {"-rs"}, "", kUnknownInstallation},
      {"longer old content", {"-rs"}, std::string(200, 'x') + "\n", kUnknownInstallation},
      {"-d before -rs traces the initialisation",
       {"-d", "-rs"},
       "old\n",
       scannedArgument(2, "-rs") + kStatusEnabled + debugLevelLine(1) + startUp + at +
           kUnknownInstallation},
      {"-d behind -rs is too late for it",
       {"-rs", "-d"},
       "",
       debugLevelLine(1) + startUp + at + kUnknownInstallation},
      {"level 2 echoes the message", {"-rs", "-dd"}, "",
       debugLevelLine(2) + startUp + statusEcho(kStatusStartUp) + at + kUnknownInstallation},
      {"a second -rs leaves nothing stale",
       {"-d", "-rs", "-rs"},
       std::string(50, 'y'),
       scannedArgument(2, "-rs") + kStatusEnabled + scannedArgument(3, "-rs") + kStatusEnabled +
           debugLevelLine(1) + startUp + at + kUnknownInstallation},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Written anew for each case, so that no run starts from the result of the one before.
    makeStatusFile(installation.root, c.before);
    // An argv0 without a slash does not tell the launcher where its installation is, which ends
    // the run soon after start-up.
    auto result =
        runLauncher(installation, {.args = c.args, .argv0 = "krv-launcher", .mergeStreams = true});
    expectWholeOutput(result, c.out);
    EXPECT_EQ(result.exitCode, 1);
    // Compares the whole file: if it were not emptied first, the tail of the 200 x's would still
    // follow the message.
    EXPECT_EQ(readFile(statusFilePath(installation.root)), startedUp);
  }
}

// The failures of the first stages leave their own message first in the file;
// on the console it comes before or after the failure's message as each
// failure has it.
TEST(StatusFileRun, FailureLeavesItsMessageFirst) {
  if (!runningAsRoot()) GTEST_SKIP() << "needs root to drop to another user";
  auto installation = makeInstallation();
  const std::string root = installation.root;
  const std::string realRoot = realPath(root);
  makeDirectories(root + "/with space");
  std::string longCwd = root + "/cwd";
  // Six components of 200 characters add 1206 to the path. Each stays below the usual limit of 255
  // for a name, so the directory can be made, yet the whole is too long for the launcher.
  for (int i = 0; i < 6; ++i) longCwd += "/" + std::string(200, 'd');
  makeDirectories(longCwd);

  const std::string privilege = kStatusInsufficientPrivilege;
  const std::string spaces = kStatusSpacesInPath;
  const std::string noCwd = kStatusNoCurrentDirectory;
  // "-dd" is argument 1 here, hence index 2 for "-rs".
  const std::string scanned = scannedArgument(2, "-rs") + kStatusEnabled + debugLevelLine(2);
  const std::string startUp = timingPattern(kTimingStartUp) + statusEcho(kStatusStartUp);
  struct Case {
    const char *name;
    Identity identity;
    std::string argv0, cwd;
    std::string quiet, traced;  // output without and with "-dd" before "-rs"
    // The complete content expected in the file, with nothing of the initial line left behind the
    // message; empty where the launcher stops before opening it.
    std::string file;
  };
  const std::vector<Case> cases = {
      {"refused privilege", Identity::unprivileged, installation.launcher(), root,
       kPrivilegeRefusal, scanned + statusEcho(privilege) + kPrivilegeRefusal, privilege},
      // Refused before the options are scanned: the file is never opened.
      {"effective uid 0 alone", Identity::realUnprivilegedEffectiveRoot, installation.launcher(),
       root, kSecureExecutionRefusal, kSecureExecutionRefusal, ""},
      {"space in the installation path", Identity::invoker, root + "/with space/krv-launcher",
       root, spacesRefusal(realRoot + "/with space/"),
       scanned + startUp + formatted(kTraceLocalCmdDir, realRoot) +
           formatted(kTraceBasePath, root + "/with space/") +
           spacesRefusal(realRoot + "/with space/") + statusEcho(spaces),
       spaces},
      {"invocation directory too long", Identity::invoker, installation.launcher(), longCwd,
       kNoCurrentDirectory,
       scanned + startUp + kNoCurrentDirectory + statusEcho(noCwd),
       noCwd},
  };
  for (const Case &c : cases) {
    for (bool traced : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (traced ? " at level 2" : ""));
      // Goes below the case's own working directory, since that is where the launcher looks.
      makeStatusFile(c.cwd, "");
      // Hands the tree to the unprivileged user; otherwise the run refused for its privilege could
      // not open the file, and would report that instead.
      chownTree(c.cwd + "/krv-remote-results", kUnprivilegedUid);
      RunOptions options{.argv0 = c.argv0,
                         .cwd = c.cwd,
                         .identity = c.identity,
                         .mergeStreams = true};
      // "-dd" has to come first, or the set-up of the status file would be missing from the trace.
      options.args = traced ? std::vector<std::string>{"-dd", "-rs"} : std::vector<std::string>{"-rs"};
      auto result = runLauncher(installation, options);
      expectWholeOutput(result, traced ? c.traced : c.quiet);
      EXPECT_EQ(result.exitCode, 1);
      EXPECT_EQ(readFile(statusFilePath(c.cwd)), c.file);
    }
  }
}

TEST(StatusFileRun, FileThatCannotBeOpenedLeavesReportingOff) {
  if (!runningAsRoot()) GTEST_SKIP() << "needs root to drop to another user";
  auto installation = makeInstallation();
  const std::string results = installation.root + "/krv-remote-results/ApplicationLogs";
  const std::string path = statusFilePath(installation.root);
  const std::string target = installation.root + "/precious.txt";
  const std::string precious = "precious\nbytes \x01\xff\n";
  struct Case {
    const char *name;
    Identity identity;
    std::vector<std::string> args;
    // Both the errno expected in the message and, through ELOOP, the choice of how the file is set
    // up.
    int error;
    std::string after;  // printed after the open failure
  };
  // ELOOP is what an open that does not follow links returns for a link. In the second case root
  // owns the file with mode 0644, so another user gets EACCES; "-rs" comes first, so the open
  // failure is printed ahead of the warning.
  const std::vector<Case> cases = {
      {"a link to a regular file", Identity::invoker, {"-rs"}, ELOOP, ""},
      {"a file the caller may not write", Identity::unprivileged, {"-rs", "--unpriv"}, EACCES,
       kUnprivilegedWarning},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the link of the first case; otherwise writing to path in the second would go through
    // it into the target.
    removeTree(installation.root + "/krv-remote-results");
    makeDirectories(results);
    writeFile(target, precious, 0644);
    if (c.error == ELOOP) {
      ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
    } else {
      writeFile(path, precious, 0644);
    }
    struct stat before;
    // Taken after the set-up and before the run, so that later differences can only come from the
    // launcher.
    ASSERT_EQ(stat(target.c_str(), &before), 0);
    auto result =
        runLauncher(installation, {.args = c.args, .identity = c.identity, .mergeStreams = true});
    EXPECT_EQ(result.out, openFailure(c.error) + c.after);
    // A status file that cannot be opened is not fatal: the launch still succeeds.
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(readFile(target), precious);
    EXPECT_EQ(readFile(path), precious);
    struct stat after;
    ASSERT_EQ(stat(target.c_str(), &after), 0);
    // The content alone would not reveal a rewrite with the same bytes, so the modification time
    // of the link's target is compared down to the nanosecond.
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  }
}

}  // namespace
