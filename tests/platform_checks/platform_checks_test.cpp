// SPDX-License-Identifier: ISC
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/common.h"
#include "common/messages.h"
#include "platform_checks/messages.h"
#include "platform_checks/platform_checks.h"
#include "status/messages.h"
#include "status/status.h"
#include "tests/support/failing_malloc.h"
#include "tests/support/harness.h"

namespace {

using krvtest::captureStdout;
using krvtest::writeFile;

// Held as strings so that the expected outputs below can be joined with +.
const std::string kNote = kFipsNote;
const std::string kRemoving = kTraceFipsRemoving;
const std::string kNotEnabled = kTraceFipsDisabled;
const std::string kNoIndicator = kTraceNoFipsIndicator;

bool exists(const std::string &path) {
  struct stat status;
  // lstat looks at the entry itself, so a link whose target is gone still counts as existing. Any
  // failure counts as absent.
  return lstat(path.c_str(), &status) == 0;
}

// An installation's library folder with both OpenSSL 1.1 libraries and a
// neighbour, and a second folder holding the same names that must survive.
struct LibraryFolders {
  // Has to come before the two paths: members are initialised in the order they are declared, and
  // both paths are built from it.
  krvtest::TempDir dir;
  std::string libPath = dir.path + "/inst/lib64";
  std::string other = dir.path + "/other";
  explicit LibraryFolders(bool withLibraries) {
    krvtest::makeDirectories(libPath);
    krvtest::makeDirectories(other);
    for (const std::string &folder : {libPath, other}) {
      // The second folder gets the libraries in every case; withLibraries decides only about the
      // installation's own.
      if (withLibraries || folder == other) {
        writeFile(folder + "/libcrypto.so.1.1", "crypto");
        writeFile(folder + "/libssl.so.1.1", "ssl");
      }
      writeFile(folder + "/libkrv.so", "krv");
    }
  }
};

struct FipsCase {
  const char *name;
  std::optional<std::string> indicator;  // none: no indicator file
  bool withLibraries;
  int result;
  std::string quiet;  // printed at level 0
  std::string traced; // printed at level 1 (and 2)
};

// Only the first four bytes decide: "0001" counts as enabled, while "00001\n" is seen as "0000"
// and counts as disabled. An empty or missing indicator also gives 0, the two differing only in
// their trace.
TEST(CheckIfFipsMode, ReadsTheFirstFourBytesOfTheIndicator) {
  const std::vector<FipsCase> cases = {
      {"enabled", "1\n", true, 1, kNote, kNote + kRemoving},
      {"enabled, libraries already gone", "1\n", false, 1, kNote, kNote + kRemoving},
      {"a 1 in the fourth byte", "0001", true, 1, kNote, kNote + kRemoving},
      {"disabled", "0\n", true, 0, "", kNotEnabled},
      {"a 1 in the fifth byte is not seen", "00001\n", true, 0, "", kNotEnabled},
      {"empty indicator", "", true, 0, "", kNotEnabled},
      {"no indicator", std::nullopt, true, 0, "", kNoIndicator},
  };
  for (const FipsCase &c : cases) {
    for (int level : {0, 1, 2}) {
      SCOPED_TRACE(testing::Message() << c.name << ", level " << level);
      // Built anew for each level, because a run in the enabled state deletes the libraries the
      // next level needs.
      LibraryFolders folders(c.withLibraries);
      std::string indicator = folders.dir.path + "/fips_enabled";
      if (c.indicator) writeFile(indicator, *c.indicator, 0444);
      debugEnabled = level;
      // Neither of the two possible results, so a value that was never assigned cannot match.
      int result = -1;
      std::string out =
          captureStdout([&] { result = checkIfFipsModeAt(indicator.c_str(), folders.libPath.c_str()); });
      debugEnabled = 0;
      EXPECT_EQ(result, c.result);
      EXPECT_EQ(out, level ? c.traced : c.quiet);
      // The libraries must go exactly when the result is 1. If they were absent from the start,
      // the result and the output are still the same.
      bool removed = c.result == 1;
      EXPECT_EQ(exists(folders.libPath + "/libcrypto.so.1.1"), c.withLibraries && !removed);
      EXPECT_EQ(exists(folders.libPath + "/libssl.so.1.1"), c.withLibraries && !removed);
      EXPECT_TRUE(exists(folders.libPath + "/libkrv.so"));
      EXPECT_TRUE(exists(folders.other + "/libcrypto.so.1.1"));
      EXPECT_TRUE(exists(folders.other + "/libssl.so.1.1"));
      if (c.indicator) {
        // The indicator is only read: its bytes must be the same afterwards.
        EXPECT_EQ(krvtest::readFile(indicator), *c.indicator);
      }
    }
  }
}

TEST(CheckIfFipsMode, FailedBufferAllocationEndsTheLauncherAfterItsStatusMessage) {
  const std::string message = kStatusFipsOutOfMemory;
  const std::string fatal = kFipsOutOfMemory;
  for (int level : {0, 2}) {
    SCOPED_TRACE(level);
    LibraryFolders folders(true);
    std::string indicator = folders.dir.path + "/fips_enabled";
    writeFile(indicator, "1\n");
    krvtest::makeStatusFile(folders.dir.path);
    auto result = krvtest::runInChild([&] {
      // initStatus works on the current folder, so the child moves to the one holding the status
      // file first. The exit status 120 tells a failed move apart from the expected 1.
      if (chdir(folders.dir.path.c_str()) != 0) _exit(120);
      initStatus();
      // Raised only after initStatus, whose own traces would otherwise be part of the compared
      // output.
      debugEnabled = level;
      // Armed last, so the allocation that fails is the first one made by the check itself and not
      // one of the status set-up.
      krvtest::failNthMalloc(1);
      checkIfFipsModeAt(indicator.c_str(), folders.libPath.c_str());
    });
    // The status message is written, and traced when debugging, before the fatal message is
    // printed.
    EXPECT_EQ(result.out, level ? krvtest::formatted(kTraceStatusWrite, message) + fatal : fatal);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(krvtest::readFile(krvtest::statusFilePath(folders.dir.path)),
              krvtest::overwrite(kStatusFileFirstLine, message));
    // The indicator says enabled, yet the libraries are still there: the run ends before anything
    // is removed.
    EXPECT_TRUE(exists(folders.libPath + "/libssl.so.1.1"));
  }
}

TEST(CheckXserver, ReportsNoGraphicalInterfaceOnEveryCall) {
  for (int level : {0, 1, 2}) {
    SCOPED_TRACE(level);
    debugEnabled = level;
    std::vector<int> results;
    std::string out = captureStdout([&] {
      results.push_back(checkXserver());
      // A second call must print the message again, so it is not a notice given once per run.
      results.push_back(checkXserver());
    });
    debugEnabled = 0;
    EXPECT_EQ(results, (std::vector<int>{0, 0}));
    // The same two messages are expected at every level, so debugging adds no trace here.
    EXPECT_EQ(out, std::string(kGuiUnsupported) + kGuiUnsupported);
  }
}

}  // namespace
