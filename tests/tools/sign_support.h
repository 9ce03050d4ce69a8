// SPDX-License-Identifier: ISC
// What the krv-sign tests share: a tree to sign and a run of the real tool.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "tests/support/formatted.h"
#include "tests/support/harness.h"
#include "tools/krv-sign/messages.h"

namespace krvtest {

inline constexpr char kMarker[] = "use Filter::Crypto::Decrypt;";

// A temporary installation tree: DIR/lib64 and DIR/bin, and nothing else
// until a test adds it.
struct Tree {
  TempDir dir;
  std::string root = dir.path;
  Tree() {
    makeDirectories(root + "/lib64");
    makeDirectories(root + "/bin");
  }
  void add(const std::string &relative, const std::string &content, unsigned mode = 0644) const {
    putFile(root, relative, content, mode);
  }
  std::string signatureFile() const { return readFile(root + "/krv.sig"); }
};

// A summary of krv-sign's with its seconds shown as "S", as the tests mask them.
inline std::string secondsAsS(std::string line) {
  std::size_t at = line.find("0.00 seconds");
  if (at != std::string::npos) line.replace(at, 4, "S");
  return line;
}

inline std::string listedSummary(std::size_t files, unsigned long long bytes) {
  return secondsAsS(formatted(kSigned, files, bytes, 0.0, ""));
}

inline std::string checkedSummary(std::size_t files, std::size_t failed,
                                  unsigned long long bytes) {
  return secondsAsS(formatted(kChecked, files, failed, bytes, 0.0));
}

// Why krv-sign fails a file it cannot read: the system's text for error.
inline std::string unreadable(int error) { return formatted(kUnreadable, std::strerror(error)); }

inline RunResult krvSign(std::vector<std::string> args, const RunOptions &options = {}) {
  args.insert(args.begin(), signBinary());
  return runCommand(args, options);
}

}  // namespace krvtest
