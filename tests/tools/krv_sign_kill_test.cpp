// SPDX-License-Identifier: ISC
// krv-sign killed with SIGKILL at any moment of a run over a large tree: the
// signature file is the old one or the complete new one, never anything in
// between, and nothing else in the installation changes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/harness.h"

namespace {

using namespace krvtest;
using Clock = std::chrono::steady_clock;

// Starts krv-sign with its output discarded; returns its process id.
pid_t startSigning(const std::vector<std::string> &args) {
  std::vector<std::string> command = {signBinary()};
  command.insert(command.end(), args.begin(), args.end());
  std::vector<char *> argv;
  for (std::string &argument : command) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t child = fork();
  if (child == 0) {
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    execv(argv[0], argv.data());
    _exit(127);
  }
  return child;
}

struct Timing {
  std::chrono::microseconds whole;     // from start to end
  std::chrono::microseconds replaced;  // when the signature file became another
};

// Times a run to its end, watching for the moment the signature file is
// replaced.
Timing runToEnd(const std::vector<std::string> &args, const std::string &signatures) {
  struct stat before {};
  stat(signatures.c_str(), &before);
  auto started = Clock::now();
  auto replaced = Clock::time_point{};
  pid_t child = startSigning(args);
  int status = 0;
  while (waitpid(child, &status, WNOHANG) == 0) {
    struct stat now {};
    if (replaced == Clock::time_point{} && stat(signatures.c_str(), &now) == 0 &&
        (now.st_ino != before.st_ino || now.st_size != before.st_size)) {
      replaced = Clock::now();
    }
    std::this_thread::sleep_for(std::chrono::microseconds(20));
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  auto end = Clock::now();
  if (replaced == Clock::time_point{}) replaced = end;
  using std::chrono::duration_cast;
  return {duration_cast<std::chrono::microseconds>(end - started),
          duration_cast<std::chrono::microseconds>(replaced - started)};
}

// Returns how the run ended: true when it ran to its end before the kill.
bool killAfter(const std::vector<std::string> &args, std::chrono::microseconds delay) {
  pid_t child = startSigning(args);
  std::this_thread::sleep_for(delay);
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status);
}

// The installation without the temporary files a killed run may leave for
// the next one to ignore, nor the folder's own times, which they change.
std::map<std::string, std::string> withoutTemporaries(std::map<std::string, std::string> digest) {
  std::erase_if(digest, [](const auto &entry) {
    return entry.first.rfind("/.krv.sig.", 0) == 0 || entry.first.empty();
  });
  return digest;
}

TEST(KrvSignKilled, LeavesTheOldSignatureFileOrTheCompleteNewOne) {
  auto installation = makeInstallation();
  // A large tree: 1,000 listed files of 48 KiB, in 10 folders.
  for (int folder = 0; folder < 10; ++folder) {
    std::string dir = installation.dir + "/lib64/f" + std::to_string(folder);
    makeDirectories(dir);
    for (int file = 0; file < 100; ++file) {
      std::string content(48 << 10, static_cast<char>('a' + file % 26));
      content += std::to_string(folder * 100 + file);
      writeFile(dir + "/x" + std::to_string(file) + ".so", content);
    }
  }
  const std::string signatures = installation.dir + "/krv.sig";
  const std::string old = readFile(signatures);  // signed before the tree grew
  sign(installation);
  const std::string complete = readFile(signatures);
  ASSERT_NE(old, complete);
  // Each kill is followed by a look at every file's times and size, and the
  // contents are compared once at the end.
  auto tree = withoutTemporaries(treeDigest(installation.dir, false));
  tree.erase("/krv.sig");
  auto contents = withoutTemporaries(treeDigest(installation.dir));
  contents.erase("/krv.sig");

  for (const std::vector<std::string> &args :
       {std::vector<std::string>{"-j", "1", installation.dir},
        std::vector<std::string>{installation.dir}}) {
    SCOPED_TRACE(args.size() == 3 ? "one thread" : "one thread per processor");
    writeFile(signatures, old);
    Timing timing = runToEnd(args, signatures);
    ASSERT_EQ(readFile(signatures), complete);
    // Kill points spread over the whole run and a little beyond it, and
    // closely around the moment the file was replaced, where a writer that
    // works in place would leave a part of it.
    std::vector<std::chrono::microseconds> delays;
    for (int point = 0; point <= 16; ++point) delays.push_back(timing.whole * point / 14);
    for (int point = -16; point <= 4; ++point) {
      auto delay = timing.replaced + std::chrono::microseconds(150 * point);
      if (delay.count() > 0) delays.push_back(delay);
    }
    int oldKept = 0, newWritten = 0;
    auto killOnce = [&](std::chrono::microseconds delay) {
      writeFile(signatures, old);
      bool finished = killAfter(args, delay);
      std::string now = readFile(signatures);
      EXPECT_TRUE(now == old || now == complete)
          << "killed after " << delay.count() << " us: " << now.size() << " bytes";
      (now == old ? oldKept : newWritten) += 1;
      if (finished) {
        EXPECT_EQ(now, complete) << "a finished run wrote its file";
      }
      auto after = withoutTemporaries(treeDigest(installation.dir, false));
      after.erase("/krv.sig");
      EXPECT_EQ(after, tree) << "killed after " << delay.count() << " us";
    };
    for (auto delay : delays) killOnce(delay);
    // A busy machine makes the later runs slower than the timed one, so that
    // every kill above may land before the replacement: later kills then,
    // until one lets a run replace the file.
    for (auto delay = timing.whole * 2; newWritten == 0 && delay <= timing.whole * 64; delay *= 2) {
      killOnce(delay);
    }
    std::size_t temporaries = treeDigest(installation.dir, false).size() -
                              withoutTemporaries(treeDigest(installation.dir, false)).size() - 1;
    std::printf(
        "killed %zu times over a run of %.3f s (file replaced at %.3f s): old file kept %d times, "
        "new one written %d, temporary files left beside it %zu\n",
        static_cast<std::size_t>(oldKept + newWritten),
        static_cast<double>(timing.whole.count()) / 1e6,
        static_cast<double>(timing.replaced.count()) / 1e6, oldKept, newWritten, temporaries);
    EXPECT_GT(oldKept, 0);
    EXPECT_GT(newWritten, 0);
  }
  auto after = withoutTemporaries(treeDigest(installation.dir));
  after.erase("/krv.sig");
  EXPECT_EQ(after, contents);
}

}  // namespace
