// SPDX-License-Identifier: ISC
// The harness's own comparisons, which every process test leans on.
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "integrity/messages.h"
#include "launcher/messages.h"
#include "tests/support/harness.h"
#include "token/messages.h"

namespace {

using krvtest::clockMismatch;
using krvtest::formatted;
using krvtest::Identity;
using krvtest::RunResult;
using krvtest::throughCleanup;

// Feeds the harness helpers small inputs whose right answers are known. The first two tests are
// tables over plain text: one for throughCleanup, which cuts trace output at the end of the sweep,
// one for clockMismatch, which returns an empty text on a match. The third starts a real program
// through runCommand as another user and needs root.
TEST(HarnessThroughCleanup, KeepsTheSequenceAndDropsOnlyTheSweepsOwnLines) {
  const std::string head =
      formatted(kTraceDebugLevel, 1) + formatted(kTraceSweepStart, "/i/lib64", "/i//bin");
  const std::string tail = kTraceSweepDone + formatted(kTimingSweepDone, 7);
  const std::string sweep =
      formatted(kTraceTreeStart, "/i/lib64") + formatted(kTraceTreeDone, "/i/lib64", 0);
  // Follows the last line to be kept, so throughCleanup has to cut it off.
  const std::string later = formatted(kTraceStartTime, 7);
  struct Case {
    std::string out, kept;
  };
  // The stray line is no sweep line and must survive, or unexpected output would go unnoticed.
  // Sweep lines ahead of the start line stay as well.
  const std::vector<Case> cases = {
      {head + tail + later, head + tail},
      {head + sweep + sweep + tail + later, head + tail},
      {head + "stray\n" + tail, head + "stray\n" + tail},
      {sweep + head + tail, sweep + head + tail},  // before the sweep began
      {head + tail.substr(0, 24), head + tail.substr(0, 24)},  // no last line: all of it
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(throughCleanup(c.out), c.kept);
  }
}

TEST(HarnessClockMismatch, AcceptsOnlyReadingsInsideTheWindowInOrder) {
  RunResult window;
  window.clockBefore = 100;
  window.clockAfter = 102;
  struct Case {
    std::string text, pattern;
    bool matches;
  };
  // Both ends of the window count, so 100 and 102 pass while 99 and 103 fail. 102 followed by 101
  // fails although each lies inside, because readings may not run backwards. Text left over after
  // the pattern or a missing final newline is a mismatch too.
  const std::vector<Case> cases = {
      {"a 100.\nb 102.\n", "a {T}.\nb {T}.\n", true},
      {"a 101.\n", "a {T}.\n", true},
      {"a 99.\n", "a {T}.\n", false},
      {"a 103.\n", "a {T}.\n", false},
      {"a 102.\nb 101.\n", "a {T}.\nb {T}.\n", false},
      {"a .\n", "a {T}.\n", false},
      {"a 100.\nmore", "a {T}.\n", false},
      {"a 100.", "a {T}.\n", false},
      {"x 100.\n", "a {T}.\n", false},
      {"plain\n", "plain\n", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(clockMismatch(c.text, c.pattern, window).empty(), c.matches);
  }
}

// A checkout under a folder only root may enter (root's home) holds the
// build tree where another user cannot reach it; runs as that user still
// reach every program they are given.
TEST(HarnessRunCommand, AnotherUserRunsAProgramFromAFolderOnlyRootMayEnter) {
  if (!krvtest::runningAsRoot()) GTEST_SKIP() << "needs root to drop to another user";
  krvtest::TempDir dir;
  const std::string locked = dir.path + "/locked";
  krvtest::makeDirectories(locked);
  ASSERT_EQ(chmod(locked.c_str(), 0700), 0);
  // The copy is executable for everyone, so the folder's mode is the only obstacle.
  krvtest::writeFile(locked + "/echo", krvtest::readFile("/bin/echo"), 0755);
  for (Identity identity : {Identity::unprivileged, Identity::realUnprivilegedEffectiveRoot}) {
    RunResult result = krvtest::runCommand({locked + "/echo", "reached"}, {.identity = identity});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.out, "reached\n");
    EXPECT_EQ(result.err, "");
  }
}

}  // namespace
