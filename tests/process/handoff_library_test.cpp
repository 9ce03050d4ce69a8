// SPDX-License-Identifier: ISC
// Which libkrv.so runs, and when: only the launcher's own lib64/libkrv.so,
// mapped from a checked copy once every stage before the hand-off has
// passed; never one beside the installation nor one found from the directory
// the launcher is started in, and nothing of an unchecked one ever runs.
#include <unistd.h>

#include <functional>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "integrity/messages.h"
#include "tests/process/handoff_support.h"
#include "tests/support/not_listed.h"

namespace {

using krvtest::Installation;

// A checked copy in a launch's private folder, where the hand-off maps it.
bool inPrivateFolder(const std::string &path) {
  // regex_match must cover the whole path, so "/tmp/krv-load.lAb12Cd/lib64/libkrv.so" passes but
  // the same text below another folder does not. The installation's own file does not match
  // either, which is how the tests tell the mapped copy from the original.
  static const std::regex copy("/(run|dev/shm|tmp)/krv-load\\.l[A-Za-z0-9]{6}/lib64/libkrv\\.so");
  return std::regex_match(path, copy);
}

std::string runtimePath(const Installation &installation) {
  // Only the folder is resolved; the library's name is added afterwards. The result therefore
  // still names the installation's entry when the library is missing or is a link, as the expected
  // refusals need.
  return krvtest::realPath(installation.dir) + "/lib64/libkrv.so";
}

TEST(RuntimeLibrary, ComesFromTheLauncherLocationNotFromTheCurrentDirectory) {
  // The two flags cover all four combinations of a library in the installation and one in the
  // folder above it. Only the first flag decides whether the launcher starts.
  struct Case {
    const char *what;
    bool inInstallation;    // DIR/lib64/libkrv.so
    bool inLauncherParent;  // DIR/../lib64/libkrv.so
  } cases[] = {
      {"the installation's own", true, false},
      {"the installation's before its parent's", true, true},
      {"never the parent's, even when the installation has none", false, true},
      {"none next to the launcher: it does not start", false, false},
  };
  for (const Case &test : cases) {
    SCOPED_TRACE(test.what);
    // A fresh installation for each case, because the cases delete and add libraries.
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
    // The launcher is started in work/sub, so a search relative to that folder would find one of
    // these two. Both are working copies of the recording library, so a wrong pick shows up in the
    // record instead of failing to load.
    for (const std::string &intruder : {start + "/lib64", installation.root + "/work/lib64"}) {
      krvtest::makeDirectories(intruder);
      krvtest::writeFile(intruder + "/libkrv.so", krvtest::readFile(krvtest::recordingRuntime()),
                         0755);
    }
    krvtest::RunOptions options;
    options.cwd = start;
    // From work/sub this leads to inst/krv-launcher under the root, so the invocation path itself
    // is relative and has to be resolved before the library can be found.
    options.argv0 = "../../inst/krv-launcher";
    options.args = krvtest::withPrivilege({});
    krvtest::RunResult result = krvtest::runLauncher(installation, options);
    std::optional<krvtest::Record> record = krvtest::readRecord(installation);
    // Without its own library the launcher must stop with the load refusal, naming the path it
    // expected, even though up to three usable copies lie nearby. A record would name the one that
    // ran.
    if (!test.inInstallation) {
      EXPECT_EQ(result.exitCode, 1);
      EXPECT_EQ(result.out, krvtest::privilegeWarning() +
                                krvtest::formatted(kLoadUnreadable, runtimePath(installation)));
      EXPECT_EQ(result.err, "");
      EXPECT_FALSE(record) << record->library;
      continue;
    }
    EXPECT_EQ(result.exitCode, 0) << result.err;
    ASSERT_TRUE(record) << "RunPerl was not called";
    EXPECT_TRUE(inPrivateFolder(record->library)) << record->library;
  }
}

// The launcher has no dependency on the runtime library: a changed, linked
// or broken one is refused by the launcher's own checks, and none of its
// code (its constructors included) runs unless its bytes are listed.
TEST(RuntimeLibrary, RunsOnlyFromBytesTheLauncherChecked) {
  using Prepare = std::function<void(const Installation &)>;
  struct Case {
    const char *what;
    Prepare prepare;
    // Called only after the run, so it can work out the expected text from the files as the
    // launcher found them. An empty function marks the case that has to succeed.
    std::function<krvtest::Verdict(const Installation &)> refusal;  // none: it runs
  };
  const std::string recording = krvtest::readFile(krvtest::recordingRuntime());
  auto runtime = [](const Installation &installation) {
    return installation.dir + "/lib64/libkrv.so";
  };
  const Case cases[] = {
      {"listed: mapped after the checks", [](const Installation &) {}, {}},
      {"changed after signing: the sweep stops it",
       [&](const Installation &installation) {
         // The extra bytes at the end leave the ELF headers and contents as they were, so the
         // loader could still map this file. That nothing runs is then due to the check and not to
         // a broken library.
         krvtest::writeFile(runtime(installation), recording + "changed", 0755);
       },
       [&](const Installation &installation) {
         // The expected signature is computed with opensslSignature over a separate copy of the
         // same bytes, outside the installation, and not taken from the launcher's output.
         krvtest::TempDir copy;
         krvtest::writeFile(copy.path + "/libkrv.so", recording + "changed");
         return krvtest::notListed(krvtest::launcherPath(installation, "lib64/libkrv.so"),
                                   krvtest::opensslSignature(copy.path + "/libkrv.so"),
                                   krvtest::readFile(installation.dir + "/krv.sig"));
       }},
      {"a link the sweep passes over, to bytes nobody listed",
       [&](const Installation &installation) {
         krvtest::writeFile(installation.root + "/outside.so", recording + "outside", 0755);
         // symlink fails if the name already exists, so the real library has to go first. The
         // target is read from inst/lib64, where "../../" leads to the root and its outside.so.
         unlink(runtime(installation).c_str());
         EXPECT_EQ(symlink("../../outside.so", runtime(installation).c_str()), 0);
       },
       [](const Installation &installation) {
         return krvtest::Verdict{krvtest::formatted(kLoadNotListed, runtimePath(installation)),
                                 kStatusLoadNotListed};
       }},
      {"listed, but no library",
       [&](const Installation &installation) {
         krvtest::writeFile(runtime(installation), "not a library\n", 0755);
         // Signing after the write puts the new bytes on the list, so the sweep lets them pass and
         // the refusal comes from the loading step. Signed before the write, the case would repeat
         // the changed-library one.
         krvtest::sign(installation);
       },
       [](const Installation &installation) {
         return krvtest::Verdict{krvtest::formatted(kLoadUnreadable, runtimePath(installation)),
                                 kStatusLoadUnreadable};
       }},
      {"listed, but without RunPerl",
       [&](const Installation &installation) {
         // A different library in the runtime's place: its bytes are listed, but it lacks the
         // entry point, and the launcher answers with the same message and status as for a file
         // that is no library.
         krvtest::writeFile(runtime(installation),
                            krvtest::readFile(krvtest::plantedLibraries() + "/libtomcrypt.so.1"),
                            0755);
         krvtest::sign(installation);
       },
       [](const Installation &installation) {
         return krvtest::Verdict{krvtest::formatted(kLoadUnreadable, runtimePath(installation)),
                                 kStatusLoadUnreadable};
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Installation installation = krvtest::makeInstallation();
    c.prepare(installation);
    krvtest::makeStatusFile(installation.root);
    const std::string mark = installation.root + "/constructor-ran";
    krvtest::RunOptions options;
    options.args = krvtest::withPrivilege({"-rs"});
    // The recording library's constructor leaves a file at this path. Constructors run while a
    // library is being mapped, before RunPerl can be called, so the record alone would not show
    // that code had run.
    options.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "KRVTEST_LOADED=" + mark};
    krvtest::RunResult result = krvtest::runLauncher(installation, options);
    std::optional<krvtest::Record> record = krvtest::readRecord(installation);
    std::string status = krvtest::readFile(krvtest::statusFilePath(installation.root));
    if (!c.refusal) {
      EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
      EXPECT_TRUE(record) << "RunPerl was not called";
      EXPECT_EQ(access(mark.c_str(), F_OK), 0) << "its constructor did not run";
      continue;
    }
    krvtest::Verdict verdict = c.refusal(installation);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.out, krvtest::privilegeWarning() + verdict.out);
    EXPECT_EQ(result.err, "");
    // Only the beginning of the status file is compared, as long as the expected status; whatever
    // follows it is left open.
    EXPECT_EQ(status.substr(0, verdict.status.size()), verdict.status);
    EXPECT_FALSE(record) << "RunPerl was called";
    // Checked apart from the record: a library could be mapped, run its constructor and only then
    // be turned away, with RunPerl never called.
    EXPECT_NE(access(mark.c_str(), F_OK), 0) << "unchecked code ran";
  }
}

}  // namespace
