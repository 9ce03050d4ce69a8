// SPDX-License-Identifier: ISC
// What the launcher prints between the option scan and the end of the sweep,
// for the process-level tests.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "common/messages.h"
#include "launcher/messages.h"
#include "status/messages.h"
#include "tests/support/harness.h"

namespace krvtest {

// Traced by the status file's set-up, then by the option scan.
inline const std::string kStatusEnabled =
    std::string(kTraceStatusFileEnabled) + kTraceStatusUpdating;
inline const std::string kInitialStatusLine = kStatusFileFirstLine;

inline std::string spacesRefusal(const std::string &installDir) {
  return formatted(kSpacesRefusal, installDir);
}

inline std::string statusEcho(const std::string &message) {
  return formatted(kTraceStatusWrite, message);
}

// The option scan's trace lines.
inline std::string debugLevelLine(int level) { return formatted(kTraceDebugLevel, level); }

inline std::string scannedArgument(int index, const std::string &argument) {
  return formatted(kTraceScannedArgument, index, argument);
}

// A timing line as a pattern: its clock reading is "{T}".
inline std::string timingPattern(const char *format) { return withMarks(format, {"{T}"}); }

// The trace of a run that passes the privilege check, from the first timing
// line to the last one of the sweep; "{T}" marks each clock reading.
// localCmdDir as getcwd reports it, basePath as the invocation path gives it,
// installDir resolved and ending in "/". echo: status reporting is on at
// level 2.
inline std::string traceAfterScan(const std::string &localCmdDir, const std::string &basePath,
                                  const std::string &installDir, bool echo = false) {
  std::string trace = timingPattern(kTimingStartUp);
  if (echo) trace += statusEcho(kStatusStartUp);
  trace += formatted(kTraceLocalCmdDir, localCmdDir);
  trace += formatted(kTraceBasePath, basePath);
  trace += formatted(kTraceResolvedPath, installDir);
  trace += formatted(kTraceTreePaths, installDir + "lib64", installDir + "/bin");
  trace += timingPattern(kTimingSignatureLoad);
  if (echo) trace += statusEcho(kStatusVerifySignatures);
  trace += timingPattern(kTimingSignaturesChecked);
  trace += formatted(kTraceSweepStart, installDir + "lib64", installDir + "/bin");
  trace += kTraceSweepDone;
  trace += timingPattern(kTimingSweepDone);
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
