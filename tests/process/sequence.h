// What the launcher prints between the option scan and the end of the sweep,
// for the process-level tests.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "tests/support/harness.h"

namespace krvtest {

inline const std::string kRefusal =
    "KRV Error:\nNote: You must run krv / ckrv as root, or via sudo! Exiting.\n";
inline const std::string kUnprivilegedWarning =
    "KRV Warning: krv is running as non-priviledged user -- results may be inaccurate.\n";
inline const std::string kUnknownInstallation =
    "KRV Error: wrapper - cannot determine current path to krv. Exiting.\n";
inline const std::string kNoCurrentDirectory =
    "KRV Error: wrapper - unable to determine local current working directory (path krv invoked "
    "from.) Exiting.\n";
inline const std::string kStatusEnabled =
    "!wrapper: enable status file for remote (./krv-remote-results/ApplicationLogs/status.txt)\n"
    "!wrapper: update status is enabled. \n";
inline const std::string kInitialStatusLine = "wrapperinitializing status file.\n";

inline std::string spacesRefusal(const std::string &installDir) {
  return "\nKRV Error: wrapper - path = " + installDir +
         "\n  Spaces in path to KRV application are not supported on this platform.\n"
         "  Please move installation to path without embedded spaces! Exiting.\n\n";
}

inline std::string statusEcho(const std::string &message) {
  return "!wrapper: write to status file: " + message + ".\n";
}

// The trace of a run that passes the privilege check, from the first timing
// line to the last one of the sweep; "{T}" marks each clock reading.
// localCmdDir as getcwd reports it, basePath as the invocation path gives it,
// installDir resolved and ending in "/". echo: status reporting is on at
// level 2.
inline std::string traceAfterScan(const std::string &localCmdDir, const std::string &basePath,
                                  const std::string &installDir, bool echo = false) {
  std::string trace = "!wrapper startup: {T}.\n";
  if (echo) trace += statusEcho("Wrapper: start up.\n");
  trace += "!wrapper: localCmdDir  " + localCmdDir + ".\n";
  trace += "!wrapper: krvExecBasePath = " + basePath + ". \n";
  trace += "!wrapper: Absolute path to krv - " + installDir + ".\n";
  trace += "!wrapper: libPath - " + installDir + "lib64 binPath - " + installDir + "/bin.\n";
  trace += "!wrapper  begin sig file load time: {T}.\n";
  if (echo) trace += statusEcho("Wrapper: verify file signatures.\n");
  trace += "!wrapper done checking krv.bin sig time: {T}.\n";
  trace += "!wrapper: start cleanup libpath - " + installDir + "lib64  binpath - " + installDir +
           "/bin.\n";
  trace += "!wrapper: done cleanup.\n";
  trace += "!wrapper finished cleanup time: {T}.\n";
  return trace;
}

// The same for the default run of an installation: invoked by its absolute
// launcher path from its root folder.
inline std::string traceAfterScan(const Installation &installation, bool echo = false) {
  return traceAfterScan(realPath(installation.root), installation.dir + "/",
                        realPath(installation.dir) + "/", echo);
}

// A run that got to the end of the sweep: its output up to there matches
// pattern, clock readings included.
inline void expectThroughCleanup(const RunResult &result, const std::string &pattern) {
  EXPECT_EQ(clockMismatch(throughCleanup(result.out), pattern, result), "")
      << "whole output:\n" << result.out;
}

// A run that ended early: its whole output matches pattern.
inline void expectWholeOutput(const RunResult &result, const std::string &pattern) {
  EXPECT_EQ(clockMismatch(result.out, pattern, result), "") << "whole output:\n" << result.out;
}

}  // namespace krvtest
