// SPDX-License-Identifier: ISC
// In-process runs of integrity operations that may end the process: each runs
// in a forked child whose standard output, standard error and status file are
// captured exactly.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "integrity/integrity.h"
#include "common/common.h"
#include "tests/support/harness.h"

namespace krvtest {

// The child's exit status when the body returned instead of ending the process.
inline constexpr int kReturned = kChildReturned;

struct Captured {
  std::string out, err, status;
  int exitCode = -1;  // -1 when ended by a signal
  bool returned() const { return exitCode == kReturned; }
};

struct CaptureOptions {
  int debug = 0;
  bool statusReporting = true;
  bool mergeStreams = false;
  bool unprivileged = false;  // drop to kUnprivilegedUid first (needs root)
  int timeoutSeconds = 30;
};

// A file the child may write whatever uid it drops to.
inline std::string temporaryPath(const char *what) {
  std::string path = std::string("/tmp/krvcap-") + what + "-XXXXXX";
  int fd = mkstemp(path.data());
  if (fd < 0) throw std::runtime_error("mkstemp");
  close(fd);
  chmod(path.c_str(), 0666);
  return path;
}

// Runs body in a child (the harness's runInChild) with the launcher's debug
// level and, when asked, status reporting into a file of its own.
inline Captured runCaptured(const std::function<void()> &body, const CaptureOptions &options = {}) {
  std::string statusPath = temporaryPath("status");
  RunResult run = runInChild(
      [&] {
        if (options.mergeStreams) dup2(1, 2);
        if (options.unprivileged &&
            (setgroups(0, nullptr) != 0 ||
             setresgid(kUnprivilegedUid, kUnprivilegedUid, kUnprivilegedUid) != 0 ||
             setresuid(kUnprivilegedUid, kUnprivilegedUid, kUnprivilegedUid) != 0)) {
          _exit(121);
        }
        debugEnabled = options.debug;
        if (options.statusReporting) {
          statusFile = std::fopen(statusPath.c_str(), "w+");
          updatestatus = statusFile != nullptr;
        }
        body();
        // Leave without the exit handlers, as a body that returns should.
        std::fflush(nullptr);
        _exit(kReturned);
      },
      options.timeoutSeconds);
  Captured captured{run.out, run.err, readFile(statusPath), run.exitCode};
  unlink(statusPath.c_str());
  return captured;
}

// A path in a temporary folder.
inline std::string operator/(const TempDir &dir, const std::string &name) {
  return dir.path + "/" + name;
}

// N bytes, byte i = (7 * i + 3) mod 256: the data of the known answers.
inline std::string pattern(std::size_t size) {
  std::string data(size, '\0');
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>((7 * i + 3) % 256);
  return data;
}

inline std::string hex(const unsigned char *bytes, std::size_t size) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < size; ++i) {
    text += digits[bytes[i] >> 4];
    text += digits[bytes[i] & 15];
  }
  return text;
}

// The rows of a vectors file: fields split at " | ", comments left out.
inline std::vector<std::vector<std::string>> vectorRows(const std::string &name) {
  std::vector<std::vector<std::string>> rows;
  std::string text = readFile(sourceDir() + "/tests/vectors/" + name);
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> fields;
    for (std::size_t from = 0;;) {
      std::size_t bar = line.find(" | ", from);
      fields.push_back(
          line.substr(from, bar == std::string::npos ? std::string::npos : bar - from));
      if (bar == std::string::npos) break;
      from = bar + 3;
    }
    rows.push_back(fields);
  }
  return rows;
}

// Empties krvsigtable, releasing what an earlier load put there, and fills
// it from the text of a signature file.
inline void loadTable(const TempDir &dir, const std::string &content) {
  for (krvsignode *&head : krvsigtable) {
    while (head != nullptr) {
      krvsignode *next = head->next;
      std::free(head);
      head = next;
    }
  }
  writeFile(dir / "krv.sig", content);
  int error = 0;
  ASSERT_EQ(loadSignatureTable((dir / "krv.sig").c_str(), krvsigtable, &error), TableLoad::loaded);
}

}  // namespace krvtest
