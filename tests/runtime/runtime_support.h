// SPDX-License-Identifier: ISC
// What the runtime tests share: scratch folders and runs of the RunPerl driver.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/harness.h"

namespace runtimetest {

// A temporary folder, removed with everything in it.
using ScratchDir = krvtest::TempDir;
using krvtest::putFile;

// The entry script's path as the launcher writes it: the installation
// directory with its trailing "/", then "/bin/KRV.pm".
inline std::string entryScript(const std::string &installDir) {
  return installDir + "//bin/KRV.pm";
}

inline krvtest::RunResult runDriver(const std::vector<std::string> &arguments,
                                    krvtest::RunOptions options = {}) {
  std::vector<std::string> command = {KRV_RUNPERL_DRIVER};
  command.insert(command.end(), arguments.begin(), arguments.end());
  if (!options.cwd) options.cwd = "/";
  return krvtest::runCommand(command, options);
}

// What the driver writes on standard error once RunPerl has returned.
inline std::string driverReport(int status) {
  return "RunPerl returned " + std::to_string(status) + "\nprocess environment unchanged\n";
}

inline bool endsWith(const std::string &text, const std::string &tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace runtimetest
