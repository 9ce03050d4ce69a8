// SPDX-License-Identifier: ISC
// The installation-like trees the start benchmark sweeps. Sizes come from a
// fixed sequence, so that every run of a profile makes the same tree.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench.h"

namespace {

// Sizes and file contents draw on this one state, so adding, dropping or reordering a file changes
// the sizes drawn after it. The seed must not be zero, as the shifts and XORs would then yield
// zero forever.
std::uint64_t randomState = 0x9e3779b97f4a7c15ull;
std::uint64_t nextRandom() {
  randomState ^= randomState << 13;
  randomState ^= randomState >> 7;
  randomState ^= randomState << 17;
  return randomState;
}
// Both ends are included: between(1024, 12288) takes a remainder of 11265, giving 0 to 11264 above
// the low end.
std::uint64_t between(std::uint64_t low, std::uint64_t high) {
  return low + nextRandom() % (high - low + 1);
}

// The path needs a slash, since what precedes the last one is created as the directory. An
// existing file is overwritten.
void writeFile(const std::string &path, std::uint64_t size, const char *prefix = "") {
  makeDirs(path.substr(0, path.rfind('/')));
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::perror(path.c_str());
    std::exit(1);
  }
  // 131072 words of 8 bytes make 1 MiB, kept between calls to save allocating it for each file.
  static std::vector<std::uint64_t> block(1 << 17);
  std::size_t prefixLength = std::strlen(prefix);
  if (prefixLength && write(fd, prefix, prefixLength) < 0) std::exit(1);
  // The prefix counts towards the size, so the file comes out at exactly that many bytes unless
  // the prefix alone is longer.
  for (std::uint64_t done = prefixLength; done < size;) {
    // The whole block is refilled even for a short piece, so a 200-byte file advances the sequence
    // as far as a 1 MiB one.
    for (auto &word : block) word = nextRandom();
    std::size_t piece = std::min<std::uint64_t>(size - done, block.size() * 8);
    if (write(fd, block.data(), piece) != static_cast<ssize_t>(piece)) std::exit(1);
    done += piece;
  }
  close(fd);
}

}  // namespace

Profile profileNamed(const std::string &name) {
  if (name == "typical") {
    return {"typical", {38 * kMiB, 30 * kMiB, 24 * kMiB, 20 * kMiB, 16 * kMiB, 15 * kMiB}, 30, 2600,
            40, 330};
  }
  if (name == "large") {
    std::vector<std::uint64_t> big;
    // Gives 24 distinct sizes from 20 to 60 MiB in mixed order: i = 5 gives 55, i = 6 wraps round
    // to 21.
    for (int i = 0; i < 24; ++i) big.push_back((20 + (i * 7) % 41) * kMiB);
    return {"large", big, 420, 15000, 200, 2400};
  }
  if (name == "onegig") return {"onegig", {1024 * kMiB}, 2, 40, 2, 10};
  // A few seconds in all: shows that the benchmark works, measures nothing.
  if (name == "tiny") return {"tiny", {3 * kMiB, 2 * kMiB}, 4, 60, 2, 10, 20};
  std::fprintf(stderr, "unknown profile %s (typical, large, onegig, tiny)\n", name.c_str());
  std::exit(2);
}

void makeDirs(const std::string &path) {
  for (std::size_t slash = 1; slash != std::string::npos;) {
    slash = path.find('/', slash + 1);
    // Each prefix is made in turn: /tmp/x/lib64 makes /tmp, /tmp/x, then the whole path. The
    // result is ignored because a directory may already exist; a real failure surfaces when a file
    // is opened in it.
    mkdir(path.substr(0, slash).c_str(), 0755);
  }
}

void shell(const std::string &command) {
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", command.c_str());
    std::exit(1);
  }
}

void copyFile(const std::string &from, const std::string &to) {
  // The quotes let paths contain spaces; neither path may contain a single quote itself.
  shell("cp '" + from + "' '" + to + "'");
}

Tree generate(const std::string &dir, const Profile &profile) {
  Tree tree;
  auto add = [&](const std::string &path, std::uint64_t size, bool hashed, const char *prefix = "") {
    writeFile(path, size, prefix);
    ++tree.files;
    if (!hashed) return;
    tree.hashed.push_back(path);
    tree.hashedBytes += size;
    // Strictly greater, so the first of several equally large files stays the largest.
    if (size > tree.largest) {
      tree.largest = size;
      tree.largestPath = path;
    }
  };
  const std::string lib = dir + "/lib64";
  for (std::size_t i = 0; i < profile.bigObjects.size(); ++i) {
    add(lib + "/libbig" + std::to_string(i) + ".so", profile.bigObjects[i], true);
  }
  for (int i = 0; i < profile.smallObjects; ++i) {
    add(lib + "/perl/auto/Mod" + std::to_string(i % 60) + "/Mod" + std::to_string(i) + ".so",
        between(256 * 1024, 2 * kMiB), true);
  }
  for (int i = 0; i < profile.perlSources; ++i) {
    // Every tenth module goes under bin, giving the second walked tree sources too; module 13
    // lands in Area13/Sub6.
    std::string folder = i % 10 == 0 ? dir + "/bin/lib" : lib + "/perl/KRV/Area" + std::to_string(i % 40) +
                                                          "/Sub" + std::to_string(i % 7);
    add(folder + "/Module" + std::to_string(i) + ".pm", between(1024, 12 * 1024), true);
  }
  // Counted as files but not as hashed, so they stay out of the byte total the bound is worked out
  // from.
  for (int i = 0; i < profile.encryptedSources; ++i) {
    add(lib + "/perl/Secret/Hidden" + std::to_string(i) + ".pm", between(2048, 8192), false,
        "use Filter::Crypto::Decrypt;\n");
  }
  const char *others[] = {"README", "notes.txt", "header.h", "manual.pod", "data.json"};
  for (int i = 0; i < profile.otherFiles; ++i) {
    add(lib + "/share/doc" + std::to_string(i % 20) + "/" + std::to_string(i) + others[i % 5],
        between(512, 64 * 1024), false);
  }
  add(dir + "/bin/KRV.pm", 200, true);
  // cp makes no directories, so the copies must follow the adds that created them.
  copyFile(KRV_LAUNCHER_BINARY, dir + "/krv-launcher");
  copyFile(KRV_BENCH_RUNTIME, lib + "/libkrv.so");
  tree.hashed.push_back(lib + "/libkrv.so");
  // The library's size is set by the build and not by the profile, so it is read back from the
  // copy.
  struct stat status;
  stat((lib + "/libkrv.so").c_str(), &status);
  tree.hashedBytes += status.st_size;
  return tree;
}
