// SPDX-License-Identifier: ISC
// The launch's private folder, where the checked copies of the runtime
// library and of the installation's XS objects lie: it stays while any
// process of the launch may still load from it, goes with the last of them
// however each ends, and a folder nobody holds (its launch was killed) is
// reclaimed by the next launch, which touches nothing else.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "krv_settings.h"
#include "tests/support/harness.h"

namespace {

using krvtest::Installation;
using krvtest::RunOptions;
using krvtest::RunResult;

#define SKIP_UNLESS_VERIFYING()                                \
  if (!krvtest::runningAsRoot()) GTEST_SKIP() << "needs root"; \
  if (!KRV_VERIFIED_LOADING) GTEST_SKIP() << "verified loading is off in this build"

// Maps an object of DIR and prints the folder its copy lies in, as
// /proc/self/maps shows it.
const std::string kLoadAndShowFolder = R"(
require DynaLoader;
sub load { DynaLoader::dl_load_file("$ENV{DIR}/lib64/perl/auto/Dep/$_[0]", 0) or die DynaLoader::dl_error() }
sub folder {
    open my $maps, '<', '/proc/self/maps' or die;
    my ($folder) = map { m{ (/\S+/krv-load\.[^/]+)/lib64/perl/auto/Dep/libkrvtestdep\.so$} ? $1 : () } <$maps>;
    return $folder // 'none';
}
load('libkrvtestdep.so');
my $folder = folder();
$| = 1;
print "folder $folder\n";
)";

Installation installationEnding(const std::string &ending) {
  Installation installation = krvtest::makeInstallation(
      {.runtime = krvtest::Runtime::real, .sign = false, .entryScript = kLoadAndShowFolder + ending});
  for (const char *object : {"libkrvtestdep.so", "libkrvtestneedsdep.so"}) {
    krvtest::putFile(installation.dir, std::string("lib64/perl/auto/Dep/") + object,
                     krvtest::readFile(std::string(KRV_TEST_OBJECTS_DIR) + "/" + object));
  }
  krvtest::sign(installation);
  return installation;
}

RunResult run(const Installation &installation) {
  RunOptions options;
  options.env = std::vector<std::string>{"PATH=/usr/bin:/bin",
                                         "DIR=" + krvtest::realPath(installation.dir)};
  return krvtest::runLauncher(installation, options);
}

// The folder a run printed first, or "" when it printed none.
std::string folderOf(const RunResult &result) {
  if (result.out.rfind("folder /", 0) != 0) return "";
  return result.out.substr(7, result.out.find('\n') - 7);
}

bool exists(const std::string &path) {
  struct stat status;
  return lstat(path.c_str(), &status) == 0;
}

struct Ending {
  const char *name;
  std::string script;      // after the folder is shown
  std::string out;         // after the "folder" line; FOLDER stands for it
  int exitCode;            // -1: killed
  bool goneAtOnce = true;  // else only once another launch has reclaimed it
};

std::string withFolder(std::string text, const std::string &folder) {
  for (std::size_t at; (at = text.find("FOLDER")) != std::string::npos;) text.replace(at, 6, folder);
  return text;
}

const std::vector<Ending> &endings() {
  static const std::vector<Ending> table = {
      {"exit", "exit 0;\n", "", 0},
      {"exec, as under perl",
       "exec '/bin/sh', '-c', 'if test -e \"$1\"; then echo kept; else echo gone; fi; exit 7', "
       "'sh', $folder;\n",
       "gone\n", 7},
      {"POSIX::_exit, as under perl", "require POSIX; POSIX::_exit(3);\n", "", 3},
      {"a kill", "kill 'KILL', $$;\n", "", -1, false},
      {"a daemonized child loading after its parent has gone",
       "my $parent = $$; my $pid = fork // die \"fork: $!\";\n"
       "if ($pid) { print \"parent leaves\\n\"; exit 0 }\n"
       "for (1 .. 1000) { last if getppid() != $parent; select(undef, undef, undef, 0.01) }\n"
       "load('libkrvtestneedsdep.so');\n"
       "print folder() eq $folder ? \"child loaded, same folder\\n\" : \"child: other folder\\n\";\n",
       "parent leaves\nchild loaded, same folder\n", 0},
  };
  return table;
}

TEST(PrivateFolder, LastsAsLongAsTheLaunchHoweverItEnds) {
  SKIP_UNLESS_VERIFYING();
  for (const Ending &ending : endings()) {
    SCOPED_TRACE(ending.name);
    Installation installation = installationEnding(ending.script);
    RunResult result = run(installation);
    std::string folder = folderOf(result);
    ASSERT_NE(folder, "") << result.out << result.err;
    EXPECT_EQ(result.out, "folder " + folder + "\n" + withFolder(ending.out, folder));
    EXPECT_EQ(result.exitCode, ending.exitCode);
    if (ending.exitCode == -1) {
      EXPECT_EQ(result.signal, SIGKILL);
    }
    if (!ending.goneAtOnce) {
      RunResult next = run(installationEnding("exit 0;\n"));
      EXPECT_EQ(next.exitCode, 0) << next.out;
    }
    EXPECT_FALSE(exists(folder)) << folder;
  }
}

// Many launches, ended each of those ways in turn: at no point is more than
// the last killed launch's folder left.
TEST(PrivateFolder, ManyLaunchesLeaveABoundedNumberOfFolders) {
  SKIP_UNLESS_VERIFYING();
  std::vector<Installation> installations;
  for (const Ending &ending : endings()) installations.push_back(installationEnding(ending.script));
  std::vector<std::string> seen;
  for (int round = 0; round < 20; ++round) {
    for (const Installation &installation : installations) {
      RunResult result = run(installation);
      std::string folder = folderOf(result);
      ASSERT_NE(folder, "") << result.out << result.err;
      seen.push_back(folder);
      int left = 0;
      for (const std::string &path : seen) left += exists(path) ? 1 : 0;
      ASSERT_LE(left, 1) << "after " << seen.size() << " launches";
    }
  }
}

std::string randomSuffix() {
  static std::mt19937 generator{std::random_device{}()};
  const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string text;
  for (int i = 0; i < 6; ++i) text += letters[generator() % (sizeof letters - 1)];
  return text;
}

// What a launch reclaims in /run, where a launch as root makes its folder:
// only an unheld folder of its own kind, emptied without following a link.
TEST(PrivateFolder, ReclaimingRemovesOnlyUnheldFoldersOfItsOwnKind) {
  SKIP_UNLESS_VERIFYING();
  if (access("/run", W_OK) != 0) GTEST_SKIP() << "/run is not writable here";
  krvtest::TempDir outside;
  const std::string victim = outside.path + "/victim";
  krvtest::putFile(outside.path, "victim/file", "keep\n");
  struct Plant {
    const char *what;
    std::string name;
    unsigned mode;
    unsigned owner;
    bool link;  // the name itself a link to the victim folder
    bool held;
    bool reclaimed;
  };
  const std::string kind = "krv-load.l";
  std::vector<Plant> plants = {
      {"unheld, with a link to a folder outside", kind + randomSuffix(), 0700, 0, false, false,
       true},
      {"held by a live process", kind + randomSuffix(), 0700, 0, false, true, false},
      {"readable by others", kind + randomSuffix(), 0755, 0, false, false, false},
      {"another user's", kind + randomSuffix(), 0700, krvtest::kUnprivilegedUid, false, false,
       false},
      {"a link to a folder", kind + randomSuffix(), 0700, 0, true, false, false},
      {"an earlier launcher's, which had no lock", "krv-load." + randomSuffix(), 0700, 0, false,
       false, false},
      {"another name", "krv-lood.l" + randomSuffix(), 0700, 0, false, false, false},
  };
  std::vector<int> locks;
  for (const Plant &plant : plants) {
    std::string path = "/run/" + plant.name;
    if (plant.link) {
      ASSERT_EQ(symlink(victim.c_str(), path.c_str()), 0) << path;
      continue;
    }
    // Made under a name no launch reclaims and moved into place whole: a
    // launch of another test, running meanwhile, must never see a plant
    // before its owner, mode and lock are what the row says.
    std::string made = "/run/krv-plant." + randomSuffix();
    ASSERT_EQ(mkdir(made.c_str(), 0700), 0) << made;
    ASSERT_EQ(symlink(victim.c_str(), (made + "/lib64").c_str()), 0);
    ASSERT_EQ(chown(made.c_str(), plant.owner, plant.owner), 0);
    ASSERT_EQ(chmod(made.c_str(), plant.mode), 0);
    if (plant.held) {
      int lock = open(made.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ASSERT_EQ(flock(lock, LOCK_SH), 0);
      locks.push_back(lock);
    }
    ASSERT_EQ(rename(made.c_str(), path.c_str()), 0) << path;
  }
  RunResult result = run(installationEnding("exit 0;\n"));
  EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
  for (const Plant &plant : plants) {
    SCOPED_TRACE(plant.what);
    std::string path = "/run/" + plant.name;
    EXPECT_EQ(exists(path), !plant.reclaimed);
    EXPECT_EQ(krvtest::readFile(victim + "/file"), "keep\n");
    if (plant.link) {
      unlink(path.c_str());
    } else {
      krvtest::removeTree(path);
    }
  }
  for (int lock : locks) close(lock);
}

}  // namespace
