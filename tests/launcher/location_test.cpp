// SPDX-License-Identifier: ISC
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "launcher/launcher.h"
#include "launcher/messages.h"
#include "tests/support/failing_malloc.h"
#include "tests/support/harness.h"

namespace {

using krvtest::formatted;
using krvtest::kChildReturned;
using krvtest::runInChild;

// A text that starts on the first byte of a page whose preceding page cannot
// be read: a read before the start of the text ends in SIGSEGV.
class GuardedText {
 public:
  // Maps two pages, makes the first unreadable and copies the text to the start of the second. The
  // text and its terminator must fit in one page, as nothing checks the length here.
  explicit GuardedText(const std::string &text) {
    long page = sysconf(_SC_PAGESIZE);
    size_ = static_cast<std::size_t>(page) * 2;
    memory_ = static_cast<char *>(
        mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (memory_ == MAP_FAILED) throw std::runtime_error("mmap");
    mprotect(memory_, static_cast<std::size_t>(page), PROT_NONE);
    text_ = memory_ + page;
    // The extra byte is the terminating null, which c_str() guarantees to be there.
    std::memcpy(text_, text.c_str(), text.size() + 1);
  }
  // Unmaps both pages from the start of the mapping, not from the text, which begins one page in.
  ~GuardedText() { munmap(memory_, size_); }
  const char *get() const { return text_; }

 private:
  char *memory_;
  char *text_;
  std::size_t size_;
};

// "krv-launcher" has 12 characters, so an accepted path has its slash thirteenth from the end.
// Shorter paths have no such character, and looking for it without checking the length would read
// the guarded page.
TEST(InstallationBasePath, PathsWithoutASlashThirteenthFromTheEndAreRefused) {
  // Thirteenth from the end these have 'x', 'k' and 'o'. The last two do contain slashes, just not
  // at that position.
  std::vector<std::string> paths = {"xkrv-launcher", "/opt/app/krv-launcherX", "/opt/app/x/y.z"};
  // Covers the empty path up to the bare name of 12 characters, each too short to have a
  // thirteenth character.
  for (std::size_t length = 0; length <= 12; ++length) {
    paths.push_back(std::string("krv-launcher").substr(0, length));
  }
  // Twelve characters with the slash in front: one short of the length needed.
  paths.push_back("/krv-launche");
  for (const std::string &path : paths) {
    SCOPED_TRACE("\"" + path + "\"");
    GuardedText guarded(path);
    auto result = runInChild([&] {
      // With debugging on, a trace printed before the refusal would show up in the compared
      // output.
      debugEnabled = 1;
      locateInstallation(guarded.get());
    });
    // A read before the start of the text would end the child with a signal, so zero shows that
    // the length was checked first.
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.out, kUnknownInstallation);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exitCode, 1);
  }
}

TEST(InstallationBasePath, MissingInvocationPathIsRefused) {
  auto result = runInChild([] { locateInstallation(nullptr); });
  EXPECT_EQ(result.out, kUnknownInstallation);
  EXPECT_EQ(result.exitCode, 1);
}

TEST(InstallationBasePath, ThirteenCharactersNameTheRootDirectory) {
  // The shortest path accepted: the slash is both the first character and the thirteenth from the
  // end, which leaves "/" as the base path.
  GuardedText guarded("/krv-launcher");
  auto result = runInChild([&] {
    debugEnabled = 1;
    locateInstallation(guarded.get());
    char *libPath = nullptr;
    char *binPath = nullptr;
    // Works from the resolved path that locateInstallation has just set, so the order of the two
    // calls matters. From "//" it makes "//lib64" by adding "lib64", and "///bin" by adding
    // "/bin".
    deriveTreePaths(&libPath, &binPath);
    std::free(libPath);
    std::free(binPath);
  });
  EXPECT_EQ(result.out, formatted(kTraceBasePath, "/") + formatted(kTraceResolvedPath, "//") +
                            formatted(kTraceTreePaths, "//lib64", "///bin"));
  EXPECT_EQ(result.exitCode, kChildReturned);
}

TEST(InstallationBasePath, FailedAllocationsEndTheLauncher) {
  struct Case {
    // Counted from 1: the first allocation is the base path's copy, the second the resolved path,
    // by which time the base path has been traced.
    int failingCall;
    std::string out;
  };
  const std::vector<Case> cases = {
      {1, ""},  // the copy of the base path: nothing printed
      {2,
       formatted(kTraceBasePath, "/") + kResolvedPathOutOfMemory},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.failingCall);
    auto result = runInChild([&] {
      debugEnabled = 1;
      krvtest::failNthMalloc(c.failingCall);
      locateInstallation("/krv-launcher");
    });
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.exitCode, 1);
  }
}

TEST(DerivedPaths, KeepTheDoubleSlashesOfTheInstallationDirectory) {
  char installation[] = "/opt/app/";
  char *saved = myResolvedPath;
  // Sets the global directly, so the derived paths are tested without locating an installation
  // first.
  myResolvedPath = installation;
  for (int level : {0, 1, 2}) {
    SCOPED_TRACE(level);
    debugEnabled = level;
    char *libPath = nullptr;
    char *binPath = nullptr;
    char *signatures = nullptr;
    std::string out = krvtest::captureStdout([&] {
      deriveTreePaths(&libPath, &binPath);
      // Adds nothing to the expected output at any level; the one trace compared below comes from
      // deriveTreePaths.
      signatures = signatureFilePath();
    });
    EXPECT_EQ(std::string(libPath), "/opt/app/lib64");
    EXPECT_EQ(std::string(binPath), "/opt/app//bin");
    EXPECT_EQ(std::string(signatures), "/opt/app//krv.sig");
    EXPECT_EQ(out, level ? formatted(kTraceTreePaths, "/opt/app/lib64", "/opt/app//bin") : "");
    // The three paths are separate allocations that belong to the caller and are released with
    // free.
    std::free(libPath);
    std::free(binPath);
    std::free(signatures);
  }
  debugEnabled = 0;
  // The array is local to this test, so leaving the global on it would give later tests a dangling
  // pointer.
  myResolvedPath = saved;
}

}  // namespace
