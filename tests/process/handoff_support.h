// SPDX-License-Identifier: ISC
// Shared expectations of the hand-off tests: what the launcher hands to the
// application, computed independently of the launcher's code.
#pragma once

#include <stdlib.h>

#include <string>
#include <vector>

#include "krv_settings.h"
#include "launcher/messages.h"
#include "tests/support/harness.h"

namespace krvtest {

inline const std::string kPathPrefix = "PATH=/bin:/usr/bin:/sbin:/usr/sbin:/usr/ccs/bin:";

inline std::string resolvedPath(const std::string &path) {
  char *resolved = realpath(path.c_str(), nullptr);
  std::string text = resolved ? resolved : "";
  free(resolved);
  return text;
}

// The installation directory as the launcher prints it, with its final "/".
inline std::string installationDir(const Installation &installation) {
  return resolvedPath(installation.dir) + "/";
}

// Runs are unprivileged when the tests are: the launcher then says so first.
inline std::vector<std::string> withPrivilege(std::vector<std::string> args) {
  args.insert(args.begin(), "--unpriv");
  return args;
}

inline std::string privilegeWarning() {
  return runningAsRoot() ? "" : kUnprivilegedWarning;
}

// The start time the record's "--starttime=" entry carries, or -1.
inline int recordedStartTime(const Record &record) {
  const std::string option = "--starttime=";
  if (record.argv.size() < 5 || record.argv[4].rfind(option, 0) != 0) return -1;
  return std::stoi(record.argv[4].substr(option.size()));
}

// The application argument list for a run that started at startTime from the
// installation's root, with the caller's arguments as the application sees them.
inline std::vector<std::string> expectedArguments(const Installation &installation, int startTime,
                                                  const std::vector<std::string> &callerArguments) {
  std::string script = installationDir(installation) + "/bin/KRV.pm";
  std::vector<std::string> arguments = {
      script, script,
      "--run" + opensslLaunchToken(installation.dir + "/krv.sig", startTime, KRV_TOKEN_WORD1,
                                   KRV_TOKEN_WORD2),
      "--localCmdDir=" + resolvedPath(installation.root),
      "--starttime=" + std::to_string(startTime)};
  arguments.insert(arguments.end(), callerArguments.begin(), callerArguments.end());
  return arguments;
}

}  // namespace krvtest
