// SPDX-License-Identifier: ISC
#include <unistd.h>

#include <climits>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/common.h"
#include "launcher/launcher.h"
#include "launcher/messages.h"
#include "status/messages.h"
#include "tests/support/failing_malloc.h"
#include "tests/support/folder_fixture.h"
#include "tests/support/harness.h"

namespace {

using krvtest::formatted;
using krvtest::kChildReturned;
using krvtest::runInChild;

// The trace of one argument, index being its position in argv, with the invocation path at 0.
std::string scanned(int index, const std::string &argument) {
  return formatted(kTraceScannedArgument, index, argument);
}

// In the expected outputs this line comes last, once, and shows the level left after the whole
// scan.
std::string level(int debugLevel) { return formatted(kTraceDebugLevel, debugLevel); }

// Mutable copies of the arguments, as the launcher edits argv in place.
struct Arguments {
  // Each text keeps its terminating null as an element, so the scan can shorten it in place like a
  // real argument.
  std::vector<std::vector<char>> texts;
  std::vector<char *> argv;
  explicit Arguments(const std::vector<std::string> &arguments) {
    for (const std::string &argument : arguments) {
      texts.emplace_back(argument.begin(), argument.end());
      texts.back().push_back('\0');
    }
    // Taken only once each text has its terminator, as appending that can move the text's buffer.
    for (auto &text : texts) argv.push_back(text.data());
    // Mirrors what main receives, where argv[argc] is a null pointer. argc() counts the texts and
    // so leaves it out.
    argv.push_back(nullptr);
  }
  int argc() const { return static_cast<int>(texts.size()); }
  std::vector<std::string> now() const {
    std::vector<std::string> result;
    // Reads up to the first null, so an edit made in place shows as the launcher would see it:
    // "-dd" cut after two characters reads "-d", and an emptied argument reads "".
    for (const auto &text : texts) result.emplace_back(text.data());
    return result;
  }
};


// Scans in an empty folder (no status file), with the state zero as at start.
class OptionScan : public krvtest::InEmptyFolder {};

// The defaults describe a scan that finds no option, so each case names only what it expects to
// differ.
struct ScanCase {
  const char *name;
  std::vector<std::string> argv;
  std::string out{};
  int debugLevel = 0;
  int remote = 0;
  int noDeps = 0;
  // No value means that startUpUserName must still be null after the scan, which is also what an
  // empty value on the command line leaves.
  std::optional<std::string> userName{};
  bool unprivileged = false;
  std::optional<std::vector<std::string>> edited{};  // argv after the scan, when it changed
};

// An argument is traced before it is acted on, and only if an earlier one turned debugging on. For
// "p -d a -ds" position 1 switches it on unseen, positions 2 and 3 are traced, and the level line
// follows. That is also why "-dd" is traced whole before it is cut.
TEST_F(OptionScan, SetsTheStateEditsInPlaceAndTracesAfterDebuggingIsOn) {
  const std::string noFile = formatted(kTraceNoStatusFile, "No such file or directory");
  const std::vector<ScanCase> cases = {
      {.name = "no options", .argv = {"/i/krv-launcher"}},
      {.name = "-d last: nothing traced but the level",
       .argv = {"p", "a", "-d"},
       .out = level(1),
       .debugLevel = 1},
      {.name = "-d first: traced from the next position on",
       .argv = {"p", "-d", "a", "-ds"},
       .out = scanned(2, "a") + scanned(3, "-ds") + level(1),
       .debugLevel = 1},
      {.name = "-dd is cut to -d, traced before the cut",
       .argv = {"p", "-d", "-dd"},
       .out = scanned(2, "-dd") + level(2),
       .debugLevel = 2,
       .edited = {{"p", "-d", "-d"}}},
      {.name = "a later -d lowers -dd",
       .argv = {"p", "-dd", "-d"},
       .out = scanned(2, "-d") + level(1),
       .debugLevel = 1,
       .edited = {{"p", "-d", "-d"}}},
      {.name = "-ds acts as -d", .argv = {"p", "-ds"}, .out = level(1), .debugLevel = 1},
      {.name = "the invocation path is scanned too, never traced",
       .argv = {"-d", "x"},
       .out = scanned(1, "x") + level(1),
       .debugLevel = 1},
      {.name = "--nodep is emptied",
       .argv = {"p", "--nodep", "-d", "--nodep"},
       .out = scanned(3, "--nodep") + level(1),
       .debugLevel = 1,
       .noDeps = 1,
       .edited = {{"p", "", "-d", ""}}},
      {.name = "--startUpUserName= with a value is copied, argument unchanged",
       .argv = {"p", "-d", "--startUpUserName=alice"},
       .out = scanned(2, "--startUpUserName=alice") + formatted(kTraceUserName, "alice") + level(1),
       .debugLevel = 1,
       .userName = "alice"},
      {.name = "the value is taken whole",
       .argv = {"p", "--startUpUserName==a b=c"},
       .userName = "=a b=c"},
      {.name = "an empty value clears the name and the argument",
       .argv = {"p", "--startUpUserName=alice", "-d", "--startUpUserName="},
       .out = scanned(3, "--startUpUserName=") + kTraceUserNameCleared + level(1),
       .debugLevel = 1,
       .edited = {{"p", "--startUpUserName=alice", "-d", ""}}},
      {.name = "the last value decides",
       .argv = {"p", "--startUpUserName=", "--startUpUserName=bob"},
       .userName = "bob",
       .edited = {{"p", "", "--startUpUserName=bob"}}},
      {.name = "--unpriv grants the permission", .argv = {"p", "--unpriv"}, .unprivileged = true},
      {.name = "-rs without a status file: remote, reporting off",
       .argv = {"p", "-d", "-rs", "--clean"},
       .out = scanned(2, "-rs") + noFile + scanned(3, "--clean") + level(1),
       .debugLevel = 1,
       .remote = 1},
      {.name = "-rs before -d traces nothing of the status file",
       .argv = {"p", "-rs", "-d"},
       .out = level(1),
       .debugLevel = 1,
       .remote = 1},
      {.name = "only whole, exact arguments are options",
       .argv = {"p", "-D", "-dx", "-d1", "-dds", "--NODEP", "-RS", "-rsx", "--unprivx",
                "--startUpUserName", "--startupusername=x", " -d", "-d "}},
  };
  for (const ScanCase &c : cases) {
    SCOPED_TRACE(c.name);
    // The scan writes its results to globals, so without this a level or user name from one case
    // would carry over into the next.
    resetProcessState();
    Arguments arguments(c.argv);
    bool unprivileged = false;
    std::string out = krvtest::captureStdout(
        [&] { unprivileged = scanOptions(arguments.argc(), arguments.argv.data()); });
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(debugEnabled, c.debugLevel);
    EXPECT_EQ(isremote, c.remote);
    EXPECT_EQ(nofaildeps, c.noDeps);
    // Holds for the -rs cases too: the folder has no status file, so remote mode is set but
    // reporting stays off.
    EXPECT_EQ(updatestatus, 0);
    EXPECT_EQ(unprivileged, c.unprivileged);
    // A case without an edited list expects every argument to be exactly as it was passed in.
    EXPECT_EQ(arguments.now(), c.edited.value_or(c.argv));
    if (c.userName) {
      // Stops the test here on null, because building a string from a null pointer is undefined.
      ASSERT_NE(startUpUserName, nullptr);
      EXPECT_EQ(std::string(startUpUserName), *c.userName);
      // A copy of its own, not a pointer into the argument.
      for (const auto &text : arguments.texts) {
        EXPECT_FALSE(startUpUserName >= text.data() && startUpUserName < text.data() + text.size());
      }
    } else {
      EXPECT_EQ(startUpUserName, nullptr);
    }
  }
}

// Setting up the status file is traced only when -d came before -rs. In "p -rs -ds" the set-up is
// silent and only the level line appears. A second -rs runs the set-up again and traces it again.
TEST_F(OptionScan, RemoteModeWithAStatusFileReportsItAtTheDebugLevelInForce) {
  // Made once for all cases, since it is the process state that is reset between them and not the
  // folder.
  krvtest::makeStatusFile(dir_.path, "old");
  // Traced by the status file's set-up, then by the option scan.
  const std::string enabled = std::string(kTraceStatusFileEnabled) + kTraceStatusUpdating;
  struct Case {
    std::vector<std::string> argv;
    std::string out;
  };
  const std::vector<Case> cases = {
      {{"p", "-rs"}, ""},
      {{"p", "-rs", "-ds"}, level(1)},
      {{"p", "-d", "-rs"},
       scanned(2, "-rs") + enabled + level(1)},
      {{"p", "-d", "-rs", "-rs"},
       scanned(2, "-rs") + enabled + scanned(3, "-rs") + enabled + level(1)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.argv.back());
    resetProcessState();
    Arguments arguments(c.argv);
    std::string out = krvtest::captureStdout(
        [&] { (void)scanOptions(arguments.argc(), arguments.argv.data()); });
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(isremote, 1);
    EXPECT_EQ(updatestatus, 1);
    EXPECT_NE(statusFile, nullptr);
    // Unlike --nodep, -rs stays in argv unchanged.
    EXPECT_EQ(arguments.now(), c.argv);
  }
}

TEST_F(OptionScan, FailedCopyOfTheUserNameEndsTheLauncher) {
  Arguments arguments({"p", "--startUpUserName=alice"});
  auto result = runInChild([&] {
    // Armed just before the scan, whose first allocation is the copy of "alice". Being in the
    // child, it leaves the test's own allocations alone.
    krvtest::failNthMalloc(1);
    (void)scanOptions(arguments.argc(), arguments.argv.data());
  });
  EXPECT_EQ(result.out, kUserNameOutOfMemory);
  EXPECT_EQ(result.exitCode, 1);
}

// The third value is the state of a set-user-id program: started by an ordinary user, running with
// root's effective id.
enum class Uids { root, unprivileged, realUnprivilegedEffectiveRoot };

struct PrivilegeCase {
  const char *name;
  Uids uids;
  // Handed to checkPrivilege in place of the result scanOptions gives for --unpriv.
  bool permission;
  std::string out;
  int exitCode;
};

TEST(PrivilegeCheck, OnlyTheRealUserIdCounts) {
  // Only root may switch to arbitrary user ids, so elsewhere the cases could not be set up.
  if (!krvtest::runningAsRoot()) GTEST_SKIP() << "needs root to set the user ids";
  const std::string refusal = kPrivilegeRefusal;
  const std::string warning = kUnprivilegedWarning;
  const std::vector<PrivilegeCase> cases = {
      {"root", Uids::root, false, "", kChildReturned},
      {"root with --unpriv gets no warning", Uids::root, true, "", kChildReturned},
      {"unprivileged", Uids::unprivileged, false, refusal, 1},
      {"unprivileged with --unpriv", Uids::unprivileged, true, warning, kChildReturned},
      {"effective root alone is refused", Uids::realUnprivilegedEffectiveRoot, false, refusal, 1},
      {"effective root alone with --unpriv", Uids::realUnprivilegedEffectiveRoot, true, warning,
       kChildReturned},
  };
  for (const PrivilegeCase &c : cases) {
    SCOPED_TRACE(c.name);
    // Each case changes its ids in a child of its own, so the test process stays root for the next
    // one.
    auto result = runInChild([&] {
      // The arguments are the real, effective and saved ids. A failed switch exits with 121, which
      // no case expects, so it cannot pass for a refusal, whose status is 1.
      if (c.uids == Uids::unprivileged && setresuid(65534, 65534, 65534) != 0) _exit(121);
      // Only the real id is changed. A check of the effective id would see 0 here and let the run
      // through, while the cases expect the same outcome as for a plain unprivileged user.
      if (c.uids == Uids::realUnprivilegedEffectiveRoot && setresuid(65534, 0, 0) != 0) _exit(121);
      checkPrivilege(c.permission);
    });
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exitCode, c.exitCode);
  }
}

}  // namespace
