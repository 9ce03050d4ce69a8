// SPDX-License-Identifier: ISC
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/common.h"
#include "common/messages.h"
#include "integrity/messages.h"
#include "launcher/messages.h"
#include "status/messages.h"
#include "status/status.h"
#include "tests/support/folder_fixture.h"
#include "tests/support/harness.h"

namespace {

using krvtest::captureStdout;
using krvtest::formatted;
using krvtest::overwrite;
using krvtest::readFile;

const std::string kInitialLine = kStatusFileFirstLine;
const std::string kEnabled = kTraceStatusFileEnabled;

// Uses lstat so that a symbolic link counts as existing even when it points to nothing.
bool exists(const std::string &path) {
  struct stat status;
  return lstat(path.c_str(), &status) == 0;
}

// Each test runs in an empty folder of its own, which is the launcher's
// invocation directory.
class StatusFile : public krvtest::InEmptyFolder {
 protected:
  std::string path() const { return krvtest::statusFilePath(dir_.path); }
  std::string folder() const { return dir_.path + "/krv-remote-results/ApplicationLogs"; }
  // Returns what initStatus returned and puts what it printed into out. The level must be set
  // before the call, since it decides what initStatus prints, and it stays set afterwards for
  // later writes.
  int init(int level, std::string &out) {
    debugEnabled = level;
    int on = 0;
    out = captureStdout([&] { on = initStatus(); });
    return on;
  }
};

TEST_F(StatusFile, MissingFileLeavesReportingOffAndCreatesNothing) {
  const std::string statError = formatted(kTraceNoStatusFile, "No such file or directory");
  enum Setup { nothing, foldersOnly };
  for (Setup setup : {nothing, foldersOnly}) {
    for (int level : {0, 1, 2}) {
      SCOPED_TRACE(testing::Message() << "setup " << setup << " level " << level);
      resetProcessState();
      // Removing the tree gives every level the same start, whatever the previous round left.
      krvtest::removeTree(dir_.path + "/krv-remote-results");
      if (setup != nothing) krvtest::makeDirectories(folder());
      std::string out;
      EXPECT_EQ(init(level, out), 0);
      EXPECT_EQ(out, level ? statError : "");
      EXPECT_EQ(updatestatus, 0);
      EXPECT_EQ(statusFile, nullptr);
      // Level 2 is the one at which a successful write is echoed, so silence here shows that the
      // message was dropped altogether.
      debugEnabled = 2;
      EXPECT_EQ(captureStdout([] { EXPECT_EQ(writeStatus(kStatusStartUp), 0); }), "");
      // The folders must be there exactly when the setup made them, so initStatus neither creates
      // nor removes them.
      EXPECT_EQ(exists(dir_.path + "/krv-remote-results"), setup != nothing);
      EXPECT_FALSE(exists(path()));
    }
  }
}

// Each case puts something other than a plain, singly linked file at the status path. All must be
// refused with the matching system error, leaving reporting off and any link target untouched.
TEST_F(StatusFile, OnlyARegularFileIsOpenedAndALinkIsNotFollowed) {
  struct Case {
    const char *name;
    int error;  // the system error the message names
    std::function<void(const std::string &)> make;
    bool keepsTarget = false;  // the target exists and must keep its bytes
  };
  const std::string target = dir_.path + "/precious.txt";
  const std::vector<Case> cases = {
      {"link to a regular file", ELOOP,
       [&](const std::string &path) {
         krvtest::writeFile(target, "precious\nbytes\n", 0600);
         ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
       },
       true},
      {"link to nothing", ELOOP,
       [&](const std::string &path) { ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0); }},
      {"link to a folder", ELOOP,
       [&](const std::string &path) { ASSERT_EQ(symlink(dir_.path.c_str(), path.c_str()), 0); }},
      {"folder", EISDIR,
       [](const std::string &path) { ASSERT_EQ(mkdir(path.c_str(), 0755), 0); }},
      {"FIFO (no writer would ever come)", EINVAL,
       [](const std::string &path) { ASSERT_EQ(mkfifo(path.c_str(), 0644), 0); }},
      {"hard link to a regular file", EMLINK,
       [&](const std::string &path) {
         krvtest::writeFile(target, "precious\nbytes\n", 0600);
         ASSERT_EQ(link(target.c_str(), path.c_str()), 0);
       },
       true},
  };
  for (const Case &c : cases) {
    // The message is expected at level 0 as well, unlike the one for a missing file, which appears
    // only when tracing is on.
    for (int level : {0, 1}) {
      SCOPED_TRACE(testing::Message() << c.name << ", level " << level);
      resetProcessState();
      krvtest::removeTree(dir_.path + "/krv-remote-results");
      // The target lies outside the tree just removed. Left over from an earlier case, it would
      // turn "link to nothing" into a link to a real file.
      unlink(target.c_str());
      krvtest::makeDirectories(folder());
      c.make(path());
      std::string out;
      EXPECT_EQ(init(level, out), 0);
      EXPECT_EQ(out, formatted(kUnopenableStatusFile, kStatusFilePath, std::strerror(c.error)));
      EXPECT_EQ(updatestatus, 0);
      EXPECT_EQ(statusFile, nullptr);
      EXPECT_EQ(writeStatus(kStatusStartUp), 0);
      if (c.keepsTarget) {
        EXPECT_EQ(readFile(target), "precious\nbytes\n");
      } else {
        EXPECT_FALSE(exists(target));  // nothing is created behind a link either
      }
    }
  }
}

TEST_F(StatusFile, OpeningEmptiesTheFileAndLeavesTheInitialLinePending) {
  // Made only once: the later levels start from the initial line that the round before flushed, so
  // emptying is tested on that content too.
  krvtest::makeStatusFile(dir_.path, std::string(100, 'o') + "\n");
  for (int level : {0, 1, 2}) {
    SCOPED_TRACE(level);
    resetProcessState();
    std::string out;
    EXPECT_EQ(init(level, out), 1);
    EXPECT_EQ(out, level ? kEnabled : "");
    EXPECT_EQ(updatestatus, 1);
    // Fatal, because fflush with a null pointer would flush every open stream instead of this one.
    ASSERT_NE(statusFile, nullptr);
    // The file is read through its path, so it shows only what has left the stream's buffer. It is
    // already truncated, while the initial line appears only after the flush below.
    EXPECT_EQ(readFile(path()), "");
    std::fflush(statusFile);
    EXPECT_EQ(readFile(path()), kInitialLine);
  }
}

TEST_F(StatusFile, EachMessageOverwritesTheStartAndTheFileNeverShrinks) {
  krvtest::makeStatusFile(dir_.path);
  std::string out;
  ASSERT_EQ(init(0, out), 1);
  struct Step {
    const char *message;
    std::string file;
  };
  // A message as long as the file covers it whole; a shorter one leaves its end.
  const std::vector<Step> steps = {
      {kStatusStartUp, overwrite(kInitialLine, kStatusStartUp)},
      {kStatusVerifySignatures, kStatusVerifySignatures},
      {kStatusEnvironmentReady, overwrite(kStatusVerifySignatures, kStatusEnvironmentReady)},
      {kStatusHashNameUnknown, kStatusHashNameUnknown},
      {kStatusStartApplication, kStatusStartApplication},
      {kStatusStartUp, overwrite(kStatusStartApplication, kStatusStartUp)},
  };
  // The steps build on each other and cannot be reordered: each expected content assumes what the
  // step before left in the file.
  for (const Step &step : steps) {
    SCOPED_TRACE(step.message);
    EXPECT_EQ(writeStatus(step.message), 1);
    // There is no flush before this read, so writeStatus itself must have pushed the message out.
    EXPECT_EQ(readFile(path()), step.file);
  }
}

TEST_F(StatusFile, EveryMessageIsEchoedAtLevelTwoOnly) {
  krvtest::makeStatusFile(dir_.path);
  std::string out;
  ASSERT_EQ(init(0, out), 1);
  for (int level : {0, 1, 2}) {
    SCOPED_TRACE(level);
    // The level changes without a new initStatus call, so the echo has to be decided at each
    // write.
    debugEnabled = level;
    EXPECT_EQ(captureStdout([] { EXPECT_EQ(writeStatus(kStatusStartUp), 1); }),
              level == 2 ? formatted(kTraceStatusWrite, kStatusStartUp) : "");
  }
}

TEST_F(StatusFile, SecondInitialisationLeavesNothingStaleBehind) {
  krvtest::makeStatusFile(dir_.path, "older text\n");
  std::string first, second;
  EXPECT_EQ(init(1, first), 1);
  // The initial line of the first call has not been flushed by the test at this point, so a stream
  // left open could still write it later.
  EXPECT_EQ(init(1, second), 1);
  EXPECT_EQ(first + second, kEnabled + kEnabled);
  EXPECT_EQ(writeStatus("x\n"), 1);
  // Whatever stream is still open pushes out its pending bytes now, as the
  // end of the process would.
  std::fflush(nullptr);
  // "x\n" covers the first two bytes, and the initial line continues from index 2. A late flush of
  // an older stream would have overwritten the "x".
  EXPECT_EQ(readFile(path()), "x\n" + kInitialLine.substr(2));
}

TEST_F(StatusFile, ReinitialisationWithoutTheFileSwitchesReportingOff) {
  krvtest::makeStatusFile(dir_.path);
  std::string out;
  ASSERT_EQ(init(0, out), 1);
  EXPECT_EQ(writeStatus(kStatusStartUp), 1);
  FILE *earlier = statusFile;
  // Renaming takes the file away from its path while the open stream still refers to it under its
  // new name.
  ASSERT_EQ(rename(path().c_str(), (dir_.path + "/moved.txt").c_str()), 0);
  EXPECT_EQ(init(0, out), 0);
  EXPECT_EQ(updatestatus, 0);
  // The old stream pointer is kept, so a non-null statusFile does not mean reporting is on;
  // updatestatus decides that.
  EXPECT_EQ(statusFile, earlier);
  EXPECT_EQ(writeStatus(kStatusVerifySignatures), 0);
  std::fflush(nullptr);
  // Only the first message may be in the moved file. The second would show up here if it had gone
  // to the old stream.
  EXPECT_EQ(readFile(dir_.path + "/moved.txt"), overwrite(kInitialLine, kStatusStartUp));
}

}  // namespace
