// SPDX-License-Identifier: ISC
// Which libkrv.so runs: the one in the launcher's own lib64, never one beside
// the installation nor one found from the directory the launcher is started in.
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "tests/process/handoff_support.h"

namespace {

using krvtest::Installation;

enum class Found { installation, none };

TEST(RuntimeLibrary, ComesFromTheLauncherLocationNotFromTheCurrentDirectory) {
  struct Case {
    const char *what;
    bool inInstallation;    // DIR/lib64/libkrv.so
    bool inLauncherParent;  // DIR/../lib64/libkrv.so
    Found found;
  } cases[] = {
      {"the installation's own", true, false, Found::installation},
      {"the installation's before its parent's", true, true, Found::installation},
      {"never the parent's, even when the installation has none", false, true, Found::none},
      {"none next to the launcher: it does not start", false, false, Found::none},
  };
  for (const Case &test : cases) {
    SCOPED_TRACE(test.what);
    Installation installation = krvtest::makeInstallation();
    const std::string own = installation.dir + "/lib64/libkrv.so";
    const std::string parent = installation.root + "/lib64/libkrv.so";
    if (!test.inInstallation) unlink(own.c_str());
    if (test.inLauncherParent) {
      krvtest::makeDirectories(installation.root + "/lib64");
      krvtest::writeFile(parent, krvtest::readFile(krvtest::recordingRuntime()), 0755);
    }
    // Libraries where "./lib64" and "../lib64" of the starting directory lead:
    // each records its own path if it ever runs.
    const std::string start = installation.root + "/work/sub";
    for (const std::string &intruder : {start + "/lib64", installation.root + "/work/lib64"}) {
      krvtest::makeDirectories(intruder);
      krvtest::writeFile(intruder + "/libkrv.so", krvtest::readFile(krvtest::recordingRuntime()),
                         0755);
    }
    krvtest::RunOptions options;
    options.cwd = start;
    options.argv0 = "../../inst/krv-launcher";
    options.args = krvtest::withPrivilege({});
    krvtest::RunResult result = krvtest::runLauncher(installation, options);
    std::optional<krvtest::Record> record = krvtest::readRecord(installation);
    if (test.found == Found::none) {
      EXPECT_EQ(result.exitCode, 127);
      EXPECT_EQ(result.err, "../../inst/krv-launcher: error while loading shared libraries: " +
                                krvtest::realPath(installation.dir) + "/lib64/libkrv.so" +
                                ": cannot open shared object file: No such file or directory\n");
      EXPECT_FALSE(record) << record->library;
      continue;
    }
    EXPECT_EQ(result.exitCode, 0) << result.err;
    ASSERT_TRUE(record) << "RunPerl was not called";
    EXPECT_EQ(record->library, krvtest::resolvedPath(own));
  }
}

}  // namespace
