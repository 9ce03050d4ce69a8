// SPDX-License-Identifier: ISC
// The launcher's complete standard output at each debug level, the status file
// after a complete run, and the order of the launcher's last lines against the
// application's own output.
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "common/messages.h"
#include "launcher/messages.h"
#include "tests/process/handoff_support.h"
#include "token/messages.h"

namespace {

using krvtest::Installation;
using krvtest::formatted;
using krvtest::RunResult;
using krvtest::withMarks;

// Runs the launcher on a test installation and compares what it prints with text built from the
// program's message constants. Expected texts are templates: marks such as {ROOT} and {S} stay in
// them until the run is over and its record supplies the start time. {T} is left for expectOutput,
// which accepts a clock reading in its place. Actual output first loses the sweep's inner lines,
// then both sides are split into lines and compared pairwise. The second test looks at the end of
// the output and at the status file instead.
std::vector<std::string> linesOf(const std::string &text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // The newline stays with its line, so joining the pieces restores the text and a missing final
    // newline shows as a difference: "a\nb" gives "a\n" and "b".
    end = end == std::string::npos ? text.size() : end + 1;
    lines.push_back(text.substr(start, end - start));
    start = end;
  }
  return lines;
}

// Requires a non-empty from: an empty one matches at every position and the loop would not end.
void replaceAll(std::string &text, const std::string &from, const std::string &to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
    text.replace(at, from.size(), to);
    // Continues behind the inserted text, so a replacement that itself contains the mark is not
    // expanded again.
    at += to.size();
  }
}

// The sweep's own trace lines sit between these two; its tests check them.
const std::string kSweepStart =
    std::string(kTraceSweepStart).substr(0, std::string_view(kTraceSweepStart).find('%'));

// Keeps both boundary lines and drops what lies between them. If the closing line never comes,
// everything after the start line is dropped, and the comparison then fails on the missing lines.
std::string withoutSweepLines(const std::string &output) {
  std::vector<std::string> kept;
  bool inSweep = false;
  for (const std::string &line : linesOf(output)) {
    // Tested before the line is kept, while the start is tested after: that order is what
    // preserves both boundaries.
    if (line == kTraceSweepDone) inSweep = false;
    if (!inSweep) kept.push_back(line);
    // Only a prefix can match here, because the start line goes on with folder paths that differ
    // from run to run.
    if (line.rfind(kSweepStart, 0) == 0) inSweep = true;
  }
  std::string text;
  for (const std::string &line : kept) text += line;
  return text;
}

// Compares output with expected line by line; "{T}" in an expected line stands
// for a clock reading in seconds that must lie within [earliest, latest].
void expectOutput(const std::string &output, const std::string &expected, int earliest,
                  int latest) {
  std::vector<std::string> got = linesOf(withoutSweepLines(output));
  std::vector<std::string> want = linesOf(expected);
  // Not fatal, so that the loop still reports which lines differ; it stops at the shorter list.
  EXPECT_EQ(got.size(), want.size()) << output;
  for (std::size_t i = 0; i < got.size() && i < want.size(); ++i) {
    // Only the first mark in a line is honoured; a second would be compared as plain text.
    std::size_t mark = want[i].find("{T}");
    if (mark == std::string::npos) {
      EXPECT_EQ(got[i], want[i]) << "line " << i;
      continue;
    }
    std::string head = want[i].substr(0, mark), tail = want[i].substr(mark + 3);
    // The strict ">" demands at least one character between head and tail and keeps the two from
    // overlapping. For "a {T}.\n" the head is "a " and the tail ".\n": "a 100.\n" leaves "100",
    // while "a .\n" has just 4 characters and is refused.
    bool framed = got[i].size() > head.size() + tail.size() && got[i].rfind(head, 0) == 0 &&
                  got[i].compare(got[i].size() - tail.size(), tail.size(), tail) == 0;
    // A fatal failure leaves this helper only; the calling test goes on with its next case.
    ASSERT_TRUE(framed) << "line " << i << ": " << got[i] << " against " << want[i];
    std::string digits = got[i].substr(head.size(), got[i].size() - head.size() - tail.size());
    // Checked before std::stoi, which would throw on "x1" and quietly read "12x" as 12.
    ASSERT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << got[i];
    int seconds = std::stoi(digits);
    EXPECT_GE(seconds, earliest) << got[i];
    EXPECT_LE(seconds, latest) << got[i];
  }
}

const char *const kSay = "application output\n";

// Shared by levels 1 and 2, in the order the lines must appear. The sweep's start and end stand
// next to each other because withoutSweepLines removes what the launcher prints between them.
// {DIR} already ends in "/", so "{DIR}/bin" expands to a path with "//bin", and that doubled slash
// is expected.
const std::string kStartedTo =
    withMarks(kTimingStartUp, {"{T}"}) + withMarks(kTraceLocalCmdDir, {"{ROOT}"}) +
    withMarks(kTraceBasePath, {"{BASE}"}) + withMarks(kTraceResolvedPath, {"{DIR}"}) +
    withMarks(kTraceTreePaths, {"{DIR}lib64", "{DIR}/bin"}) +
    withMarks(kTimingSignatureLoad, {"{T}"}) + withMarks(kTimingSignaturesChecked, {"{T}"}) +
    withMarks(kTraceSweepStart, {"{DIR}lib64", "{DIR}/bin"}) + kTraceSweepDone +
    withMarks(kTimingSweepDone, {"{T}"}) + formatted(kTraceEntryWithoutEquals, "NOEQUALS") +
    withMarks(kTraceStartTime, {"{S}"}) +
    withMarks(kTraceApplicationOptions, {"{ROOT}", "{S}", "4"});

const std::string kClosing = std::string(kTraceApplicationCompleted) + kTraceAllDone;

std::string dumpedArgument(int index, const std::string &entry) {
  return formatted(kTraceArgumentEntry, index, entry);
}

TEST(HandOffOutput, CompleteStandardOutputAtEachDebugLevel) {
  // The dropped tab takes two forms: "a\tb" is reported as "a*b" in messages but reaches the
  // application as "ab". Likewise "-dd" is handed on as "-d".
  struct Case {
    const char *what;
    std::vector<std::string> args;
    std::string expected;
  } cases[] = {
      {"level 0: only the note about a dropped byte before the application",
       {"--unpriv", "a\tb"},
       "{WARNING}" + formatted(kDroppedByte, "a*b") + "{SAY}"},
      {"level 1: trace and timing lines",
       {"--unpriv", "-d", "hello"},
       formatted(kTraceScannedArgument, 3, "hello") + formatted(kTraceDebugLevel, 1) +
           "{WARNING}" + kStartedTo + "{SAY}" + kClosing},
      {"level 2: the argument lines and the launch dump as well",
       {"--unpriv", "-dd", "a\tb"},
       formatted(kTraceScannedArgument, 3, "a\tb") + formatted(kTraceDebugLevel, 2) +
           "{WARNING}" + kStartedTo + formatted(kTraceCallerArgument, "--unpriv", "--unpriv") +
           formatted(kTraceCallerArgument, "-d", "-d") + formatted(kTraceDroppedByte, 1, "a*b") +
           formatted(kTraceCallerArgument, "a*b", "ab") + formatted(kTraceLaunchCommand, "") +
           dumpedArgument(0, "{DIR}/bin/KRV.pm") + dumpedArgument(1, "{DIR}/bin/KRV.pm") +
           dumpedArgument(2, "--run{TOKEN}") + dumpedArgument(3, "--localCmdDir={ROOT}") +
           dumpedArgument(4, "--starttime={S}") + dumpedArgument(5, "--unpriv") +
           dumpedArgument(6, "-d") + dumpedArgument(7, "ab") +
           formatted(kTraceEnvironmentEntry, 0, krvtest::kPathPrefix + "/usr/bin") +
           formatted(kTraceEnvironmentEntry, 1, "KRVTEST_SAY=application output\n") +
           formatted(kTraceEnvironmentEntry, 2, "{RECORD}") + "{SAY}" + kClosing},
  };
  Installation installation = krvtest::makeInstallation();
  for (const Case &test : cases) {
    SCOPED_TRACE(test.what);
    krvtest::RunOptions options;
    options.args = test.args;
    // NOEQUALS must cause a trace line of its own and be missing from the environment dump.
    options.env = std::vector<std::string>{"PATH=/usr/bin", "NOEQUALS",
                                           std::string("KRVTEST_SAY=") + kSay};
    // The two readings enclose the run, so each {T} has to fall between them, ends included.
    long before = krvtest::clockNow();
    RunResult result = krvtest::runLauncher(installation, options);
    long after = krvtest::clockNow();
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.err, "");
    std::optional<krvtest::Record> record = krvtest::readRecord(installation);
    ASSERT_TRUE(record) << "RunPerl was not called";
    int startTime = krvtest::recordedStartTime(*record);

    std::string expected = test.expected;
    replaceAll(expected, "{WARNING}", krvtest::privilegeWarning());
    replaceAll(expected, "{SAY}", kSay);
    replaceAll(expected, "{ROOT}", krvtest::resolvedPath(installation.root));
    // The base path is expected as the installation was named, {DIR} with symbolic links resolved;
    // the two differ when the test folder is reached through a link.
    replaceAll(expected, "{BASE}", installation.dir + "/");
    replaceAll(expected, "{DIR}", krvtest::installationDir(installation));
    replaceAll(expected, "{S}", std::to_string(startTime));
    // Depends on the start time, so it can be computed only after the run.
    replaceAll(expected, "{TOKEN}",
               krvtest::opensslLaunchToken(installation.dir + "/krv.sig", startTime,
                                           KRV_TOKEN_WORD1, KRV_TOKEN_WORD2));
    replaceAll(expected, "{RECORD}", krvtest::recordEntry(installation));
    expectOutput(result.out, expected, before, after);
  }
}

// With status reporting on, level 2 echoes every status message; the last one
// must come out before the application's own output, although both share one
// pipe and the launcher's is buffered.
TEST(HandOffOutput, LastStatusEchoPrecedesTheApplicationAndTheFileHoldsIt) {
  Installation installation = krvtest::makeInstallation();
  // Stale content longer than any status message: the file is emptied first.
  krvtest::makeStatusFile(installation.root, std::string(80, 'x') + "\n");
  krvtest::RunOptions options;
  options.args = {"-dd", "--unpriv", "-rs"};
  options.env = std::vector<std::string>{"PATH=/usr/bin", std::string("KRVTEST_SAY=") + kSay};
  RunResult result = krvtest::runLauncher(installation, options);
  EXPECT_EQ(result.exitCode, 0);

  const std::string lastEcho = formatted(kTraceStatusWrite, kStatusStartApplication);
  const std::string tail = lastEcho + kSay + kClosing;
  // Fatal because the subtraction below would wrap around on shorter output and make substr throw.
  ASSERT_GE(result.out.size(), tail.size()) << result.out;
  EXPECT_EQ(result.out.substr(result.out.size() - tail.size()), tail) << result.out;
  // The launch dump ends with the environment, right before the echo.
  std::string beforeTail = result.out.substr(0, result.out.size() - tail.size());
  // Picks the last launcher message before the echo. Entries 0 and 1 are PATH and KRVTEST_SAY, so
  // the record's entry has index 2.
  EXPECT_EQ(beforeTail.substr(beforeTail.rfind("!wrapper: ")),
            formatted(kTraceEnvironmentEntry, 2, krvtest::recordEntry(installation)));

  // Equality with this one message shows that neither the 80 stale characters nor an earlier
  // status message is left.
  EXPECT_EQ(krvtest::readFile(krvtest::statusFilePath(installation.root)),
            kStatusStartApplication);
}

}  // namespace
