// What the krv-sign tests share: a tree to sign and a run of the real tool.
#pragma once

#include <string>
#include <vector>

#include "tests/support/harness.h"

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

inline RunResult krvSign(std::vector<std::string> args, const RunOptions &options = {}) {
  args.insert(args.begin(), signBinary());
  return runCommand(args, options);
}

}  // namespace krvtest
