// SPDX-License-Identifier: ISC
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/common.h"
#include "common/messages.h"
#include "launcher/launcher.h"
#include "launcher/messages.h"
#include "tests/support/failing_malloc.h"
#include "tests/support/harness.h"

namespace {

// The prefix is 48 characters long and ends in a colon, so a caller's PATH value is appended
// directly: "/a" gives "...:/usr/ccs/bin:/a". With no PATH or an empty one the entry stays exactly
// this text, trailing colon included.
const std::string kPrefix = "PATH=/bin:/usr/bin:/sbin:/usr/sbin:/usr/ccs/bin:";

// Puts the given entries in place of the process environment while in scope.
struct CallerEnvironment {
  // Owns the text that the pointers refer to, so it must stay unchanged for as long as environ
  // points at the list.
  std::vector<std::string> entries;
  std::vector<char *> pointers;
  // Taken while the members are initialised, before the constructor's body replaces environ, so
  // the destructor can put the original list back.
  char **saved = environ;
  explicit CallerEnvironment(std::vector<std::string> given) : entries(std::move(given)) {
    for (std::string &entry : entries) pointers.push_back(entry.data());
    // Code that walks environ stops at a null pointer, so an empty list still needs this one
    // entry.
    pointers.push_back(nullptr);
    environ = pointers.data();
  }
  ~CallerEnvironment() { environ = saved; }
};

// The list must end in a null pointer. The texts are copied into strings, so lists are compared by
// content and order rather than by address.
std::vector<std::string> listOf(char **list) {
  std::vector<std::string> texts;
  for (std::size_t i = 0; list[i] != nullptr; ++i) texts.emplace_back(list[i]);
  return texts;
}

// Sets the global debug level for one scope. The destructor sets it to 0 instead of the earlier
// value, so nested scopes would not get the outer level back.
struct DebugLevel {
  explicit DebugLevel(int level) { debugEnabled = level; }
  ~DebugLevel() { debugEnabled = 0; }
};

struct FilterCase {
  const char *what;
  std::vector<std::string> caller;
  std::vector<std::string> expected;
};

// A caller entry is dropped when its name occurs anywhere in the finished PATH entry, not just
// when it is PATH itself. "usr=3" goes because "usr" is in the prefix, and "krvtools=1" goes when
// the caller's PATH holds /opt/krvtools, while "tools2=3" stays because that text appears nowhere
// in it.
TEST(ChildEnvironment, PathEntryFirstThenTheCallerEntriesThatPass) {
  const FilterCase cases[] = {
      {"empty caller environment", {}, {kPrefix}},
      {"no PATH variable at all", {"HOME=/root"}, {kPrefix, "HOME=/root"}},
      {"caller PATH follows the prefix and is not copied again",
       {"HOME=/h", "PATH=/usr/local/bin:/opt/bin", "LANG=C"},
       {kPrefix + "/usr/local/bin:/opt/bin", "HOME=/h", "LANG=C"}},
      {"empty PATH value", {"PATH="}, {kPrefix}},
      {"first PATH value taken, every PATH left out", {"PATH=/a", "X=1", "PATH=/b"},
       {kPrefix + "/a", "X=1"}},
      {"names inside the PATH entry left out",
       {"P=1", "ATH=2", "usr=3", "ccs=4", "H=5", "/bin=6", "sbin:=7", "Y=8"}, {kPrefix, "Y=8"}},
      {"names matched case-sensitively", {"path=1", "Path=2", "USR=3", "B=4"},
       {kPrefix, "path=1", "Path=2", "USR=3", "B=4"}},
      {"names inside the caller's PATH value left out too",
       {"PATH=/opt/krvtools", "krvtools=1", "opt=2", "tools2=3"},
       {kPrefix + "/opt/krvtools", "tools2=3"}},
      {"entries without '=' left out", {"NOEQUALS", "Q_R=1"}, {kPrefix, "Q_R=1"}},
      {"empty name left out", {"=value", "==", "X=1"}, {kPrefix, "X=1"}},
      {"same name twice copied in order", {"LANG=C", "LANG=de_DE"},
       {kPrefix, "LANG=C", "LANG=de_DE"}},
      {"entries copied byte for byte", {"MSG=a\tb\x7f\xc3\xa9\x01", "OPTS=a=b=", "E="},
       {kPrefix, "MSG=a\tb\x7f\xc3\xa9\x01", "OPTS=a=b=", "E="}},
  };
  for (const FilterCase &test : cases) {
    SCOPED_TRACE(test.what);
    // Lives for one case, so the real environment is back before the next case starts.
    CallerEnvironment caller(test.caller);
    char **myenv = nullptr;
    std::string output = krvtest::captureStdout([&] { myenv = buildChildEnvironment(); });
    EXPECT_EQ(listOf(myenv), test.expected);
    EXPECT_EQ(output, "");
    // The launcher's own environment stays as the caller gave it.
    EXPECT_EQ(listOf(environ), test.caller);
  }
}

TEST(ChildEnvironment, EntriesWithoutEqualsAreTracedOnlyWhenDebugging) {
  // Only entries that hold no '=' at all are traced. "=empty-name" does have one, so it is left
  // out without a trace.
  CallerEnvironment caller({"NOEQUALS", "=empty-name", "PATH=/x", "ALSO NONE"});
  const std::string traced = krvtest::formatted(kTraceEntryWithoutEquals, "NOEQUALS") +
                             krvtest::formatted(kTraceEntryWithoutEquals, "ALSO NONE");
  // Level 2 expects the same text as level 1: the trace depends on debugging being on, not on how
  // high the level is.
  const std::pair<int, std::string> levels[] = {{0, ""}, {1, traced}, {2, traced}};
  for (const auto &[level, expected] : levels) {
    SCOPED_TRACE(level);
    DebugLevel debug(level);
    char **myenv = nullptr;
    EXPECT_EQ(krvtest::captureStdout([&] { myenv = buildChildEnvironment(); }), expected);
    EXPECT_EQ(listOf(myenv), std::vector<std::string>{kPrefix + "/x"});
  }
}

TEST(ChildEnvironment, CallerPathIsBoundByTheJoinLimit) {
  // The prefix has 48 characters, so 2000 of the caller's fill the limit.
  const std::string fits(2000, 'p');
  // A refusal ends the process, so both halves run in a child. What the child prints is how the
  // size of its list entry gets back to the test.
  krvtest::RunResult accepted = krvtest::runInChild([&] {
    CallerEnvironment caller({"PATH=" + fits});
    char **myenv = buildChildEnvironment();
    // The entry is 48 + 2000 = 2048 characters, the longest accepted, and it is the only one,
    // since PATH was all the caller had.
    std::printf("%zu %s\n", std::string(myenv[0]).size(), myenv[1] == nullptr ? "end" : "more");
  });
  EXPECT_EQ(accepted.out, "2048 end\n");
  EXPECT_EQ(accepted.exitCode, krvtest::kChildReturned);

  krvtest::RunResult refused = krvtest::runInChild([&] {
    // One character more makes 2049, the first length over the limit, and the message names both
    // the length and the limit.
    CallerEnvironment caller({"PATH=" + fits + "p"});
    static_cast<void>(buildChildEnvironment());
  });
  EXPECT_EQ(refused.out, krvtest::formatted(kJoinTooLong, std::size_t{2049}, std::size_t{2048}));
  EXPECT_EQ(refused.exitCode, 1);
}

TEST(ChildEnvironment, AllocationFailuresEndTheLauncher) {
  struct Case {
    const char *what;
    // Counts the allocations that succeed first: 0 fails the list, 1 the PATH entry, 2 the copy of
    // HOME=/h.
    int mallocsBeforeFailure;
    std::string out;
    int exitCode;
    std::string status;
  } cases[] = {
      {"the list", 0, kEnvironmentListOutOfMemory, 255, ""},
      {"the PATH entry, through the joining", 1, kJoinOutOfMemory, 1, kStatusJoinOutOfMemory},
      {"a copied caller entry", 2, kEnvironmentEntryOutOfMemory, 255, ""},
  };
  char statusTemplate[] = "/tmp/krvt-status-XXXXXX";
  // Replaces the XXXXXX in the template with the name it chose. Only the name is needed, so the
  // descriptor is closed at once and each child opens the file itself.
  int statusFd = mkstemp(statusTemplate);
  ASSERT_GE(statusFd, 0);
  close(statusFd);
  const std::string statusPath = statusTemplate;
  for (const Case &test : cases) {
    SCOPED_TRACE(test.what);
    krvtest::RunResult result = krvtest::runInChild([&] {
      CallerEnvironment caller({"PATH=/x", "HOME=/h"});
      // Opening with "w+" empties the file, so no status message from the case before is left to
      // be read.
      statusFile = std::fopen(statusPath.c_str(), "w+");
      updatestatus = 1;
      // Armed last, so that allocations made by fopen and the caller's entries are not counted.
      // The helper counts from 1, hence the added one.
      krvtest::failNthMalloc(test.mallocsBeforeFailure + 1);
      static_cast<void>(buildChildEnvironment());
    });
    EXPECT_EQ(result.out, test.out);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exitCode, test.exitCode);
    EXPECT_EQ(krvtest::readFile(statusPath), test.status);
  }
  unlink(statusPath.c_str());
}

}  // namespace
