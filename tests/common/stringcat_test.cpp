// SPDX-License-Identifier: ISC
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/common.h"
#include "common/messages.h"
#include "status/messages.h"
#include "status/status.h"
#include "tests/support/failing_malloc.h"
#include "tests/support/harness.h"

namespace {

using krvtest::formatted;
using krvtest::overwrite;
using krvtest::readFile;
using krvtest::runInChild;

// Runs stringCat on null-terminated lists and checks the stored block, the allocation requested
// and the refusals. Successful joins run in the test's own process, where the malloc hooks report
// size and number of calls. Refusals end the process, so they run in a child whose first malloc is
// set to fail, and the parent compares output, exit code and the whole status file. Expected file
// contents are built by laying the message over this initial line.
const std::string kInitialLine = kStatusFileFirstLine;

struct JoinCase {
  const char *name;
  std::vector<std::string> pieces;  // "\0" marks the list's end early
  std::string joined;
};

// The expected allocation is the joined length plus one for the null: "/opt/app/lib64" has 14
// characters and needs 15 bytes.
TEST(StringCat, JoinsPiecesIntoABlockOfExactlyTheirLength) {
  const std::vector<JoinCase> cases = {
      {"three pieces", {"/opt/app/", "lib", "64"}, "/opt/app/lib64"},
      {"one empty piece", {""}, ""},
      {"empty pieces around one", {"", "x", ""}, "x"},
      {"pieces after the first null are ignored", {"x", std::string(1, '\0'), "y"}, "x"},
      {"2048 characters in all", {std::string(2000, 'a'), std::string(48, 'b')},
       std::string(2000, 'a') + std::string(48, 'b')},
  };
  for (const JoinCase &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<const char *> list;
    for (const std::string &piece : c.pieces) {
      // A std::string cannot hold a null pointer, so a string of one null byte stands for it; an
      // empty string stays a real, empty piece. The pointers borrow from c.pieces, which outlives
      // the list.
      list.push_back(piece == std::string(1, '\0') ? nullptr : piece.c_str());
    }
    list.push_back(nullptr);
    // The slot starts out pointing at a local, so a call that leaves it untouched is told apart
    // from one that stores a block.
    char before = 'x';
    char *slot = &before;
    std::string printed = krvtest::captureStdout([&] { stringCat(&slot, list.data()); });
    ASSERT_NE(slot, nullptr);
    EXPECT_NE(slot, &before);
    EXPECT_EQ(std::string(slot), c.joined);
    EXPECT_EQ(krvtest::lastMallocSize(), c.joined.size() + 1);
    EXPECT_EQ(printed, "");
    // The caller owns the joined block and releases it with free.
    std::free(slot);
  }
}

TEST(StringCat, EmptyListStoresNullAndAllocatesNothing) {
  char before = 'x';
  char *slot = &before;
  // The list ends at its first null, so "ignored" must have no effect.
  const char *list[] = {nullptr, "ignored", nullptr};
  // The counter runs on across tests, so only its change over the call counts.
  long calls = krvtest::mallocCalls();
  std::string printed = krvtest::captureStdout([&] { stringCat(&slot, list); });
  EXPECT_EQ(slot, nullptr);
  EXPECT_EQ(krvtest::mallocCalls(), calls);
  EXPECT_EQ(printed, "");
}

// Turns status reporting on for a status file in dir, then sets the level.
void statusOnIn(const std::string &dir, int level) {
  if (chdir(dir.c_str()) != 0) _exit(120);
  // Comes before the level is set, or its trace would join the output that the cases compare.
  initStatus();
  debugEnabled = level;
}

struct FailureCase {
  const char *name;
  std::vector<std::string> pieces;
  bool statusOn;
  int level;
  std::string out;
  std::string statusMessage;  // "" when status reporting is off
};

TEST(StringCat, RefusesTooLongJoinsAndFailedAllocations) {
  const std::string tooLong = kStatusJoinTooLong;
  const std::string noMemory = kStatusJoinOutOfMemory;
  const std::string noMemoryLine = kJoinOutOfMemory;
  // The report gives the full sum beside the limit: two pieces of 1500 give 3000 and 2048.
  auto tooLongLine = [](std::size_t length) {
    return formatted(kJoinTooLong, length, std::size_t{2048});
  };
  auto echo = [](const std::string &message) { return formatted(kTraceStatusWrite, message); };
  // The limit itself is allowed: 2048 characters join in the test above, and 2049 are refused
  // here. An empty string still needs one byte for its null, so it reaches the failing allocation
  // too.
  const std::vector<FailureCase> cases = {
      {"2049 characters", {std::string(2049, 'a')}, false, 0,
       tooLongLine(2049), ""},
      {"the limit is on the sum", {std::string(1500, 'a'), std::string(1500, 'b')}, false,
       0, tooLongLine(3000), ""},
      {"2048 and one more", {std::string(2048, 'a'), "b"}, true, 0, tooLongLine(2049), tooLong},
      {"status message first, echoed at level 2", {std::string(2049, 'a')}, true, 2,
       echo(tooLong) + tooLongLine(2049), tooLong},
      {"no echo at level 1", {std::string(2049, 'a')}, true, 1, tooLongLine(2049), tooLong},
      {"allocation failure", {"abc"}, false, 0, noMemoryLine, ""},
      {"allocation failure of an empty string", {""}, true, 0, noMemoryLine, noMemory},
      {"allocation failure at level 2", {"abc"}, true, 2,
       echo(noMemory) + noMemoryLine, noMemory},
  };
  for (const FailureCase &c : cases) {
    SCOPED_TRACE(c.name);
    krvtest::TempDir dir;
    if (c.statusOn) krvtest::makeStatusFile(dir.path, "");
    std::vector<const char *> list;
    for (const std::string &piece : c.pieces) list.push_back(piece.c_str());
    list.push_back(nullptr);
    auto result = runInChild([&] {
      if (c.statusOn) statusOnIn(dir.path, c.level);
      // Sets the level for the cases without status reporting, which skip statusOnIn.
      debugEnabled = c.level;
      // Armed for the too-long cases as well: nothing may be allocated
      // before the length is known to fit.
      krvtest::failNthMalloc(1);
      char *slot = nullptr;
      stringCat(&slot, list.data());
    });
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exitCode, 1);
    if (c.statusOn) {
      // The whole file is compared, so bytes of the initial line beyond the message's end must
      // still be there.
      EXPECT_EQ(readFile(krvtest::statusFilePath(dir.path)), overwrite(kInitialLine, c.statusMessage));
    }
  }
}

}  // namespace
