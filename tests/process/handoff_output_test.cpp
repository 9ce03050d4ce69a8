// The launcher's complete standard output at each debug level, the status file
// after a complete run, and the order of the launcher's last lines against the
// application's own output.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/process/handoff_support.h"

namespace {

using krvtest::Installation;
using krvtest::RunResult;

std::vector<std::string> linesOf(const std::string &text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    end = end == std::string::npos ? text.size() : end + 1;
    lines.push_back(text.substr(start, end - start));
    start = end;
  }
  return lines;
}

void replaceAll(std::string &text, const std::string &from, const std::string &to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
}

// The sweep's own trace lines sit between these two; its tests check them.
std::string withoutSweepLines(const std::string &output) {
  std::vector<std::string> kept;
  bool inSweep = false;
  for (const std::string &line : linesOf(output)) {
    if (line == "!wrapper: done cleanup.\n") inSweep = false;
    if (!inSweep) kept.push_back(line);
    if (line.rfind("!wrapper: start cleanup libpath - ", 0) == 0) inSweep = true;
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
  EXPECT_EQ(got.size(), want.size()) << output;
  for (std::size_t i = 0; i < got.size() && i < want.size(); ++i) {
    std::size_t mark = want[i].find("{T}");
    if (mark == std::string::npos) {
      EXPECT_EQ(got[i], want[i]) << "line " << i;
      continue;
    }
    std::string head = want[i].substr(0, mark), tail = want[i].substr(mark + 3);
    bool framed = got[i].size() > head.size() + tail.size() && got[i].rfind(head, 0) == 0 &&
                  got[i].compare(got[i].size() - tail.size(), tail.size(), tail) == 0;
    ASSERT_TRUE(framed) << "line " << i << ": " << got[i] << " against " << want[i];
    std::string digits = got[i].substr(head.size(), got[i].size() - head.size() - tail.size());
    ASSERT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << got[i];
    int seconds = std::stoi(digits);
    EXPECT_GE(seconds, earliest) << got[i];
    EXPECT_LE(seconds, latest) << got[i];
  }
}

const char *const kSay = "application output\n";

const std::string kStartedTo =
    "!wrapper startup: {T}.\n"
    "!wrapper: localCmdDir  {ROOT}.\n"
    "!wrapper: krvExecBasePath = {BASE}. \n"
    "!wrapper: Absolute path to krv - {DIR}.\n"
    "!wrapper: libPath - {DIR}lib64 binPath - {DIR}/bin.\n"
    "!wrapper  begin sig file load time: {T}.\n"
    "!wrapper done checking krv.bin sig time: {T}.\n"
    "!wrapper: start cleanup libpath - {DIR}lib64  binpath - {DIR}/bin.\n"
    "!wrapper: done cleanup.\n"
    "!wrapper finished cleanup time: {T}.\n"
    "!wrapper: copy env vars from caller NOEQUALS no '='.  skipping.\n"
    "!wrapper ticktime : --{S}--.\n"
    "!wrapper: --localCmdDir={ROOT}  --starttime={S} argc = 4.\n";

const std::string kClosing =
    "!wrapper: krv Application completed.\n"
    "!wrapper: cleanup done -- all done.\n";

TEST(HandOffOutput, CompleteStandardOutputAtEachDebugLevel) {
  struct Case {
    const char *what;
    std::vector<std::string> args;
    std::string expected;
  } cases[] = {
      {"level 0: only the note about a dropped byte before the application",
       {"--unpriv", "a\tb"},
       "{WARNING}KRV Info: wrapper - invalid ascii character dropped from command line arg - "
       "a*b.\n{SAY}"},
      {"level 1: trace and timing lines",
       {"--unpriv", "-d", "hello"},
       "!wrapper:(Arguments passed to wrapper - agvc[3]=hello\n"
       "!wrapper: debug level = 1.\n{WARNING}" +
           kStartedTo + "{SAY}" + kClosing},
      {"level 2: the argument lines and the launch dump as well",
       {"--unpriv", "-dd", "a\tb"},
       "!wrapper:(Arguments passed to wrapper - agvc[3]=a\tb\n"
       "!wrapper: debug level = 2.\n{WARNING}" +
           kStartedTo +
           "!wrapper: add argv[i]++--unpriv++ (filtered to myargv[myargc ++--unpriv++].\n"
           "!wrapper: add argv[i]++-d++ (filtered to myargv[myargc ++-d++].\n"
           "!wrapper: dropped invalid char[1] in argument: a*b (actual char was replaced with "
           "*).\n"
           "!wrapper: add argv[i]++a*b++ (filtered to myargv[myargc ++ab++].\n"
           "!wrapper: \n"
           "!:wrapper ok launch krv: commnand = .\n"
           "!wrapper: myargv[0] = {DIR}/bin/KRV.pm\n"
           "!wrapper: myargv[1] = {DIR}/bin/KRV.pm\n"
           "!wrapper: myargv[2] = --run{TOKEN}\n"
           "!wrapper: myargv[3] = --localCmdDir={ROOT}\n"
           "!wrapper: myargv[4] = --starttime={S}\n"
           "!wrapper: myargv[5] = --unpriv\n"
           "!wrapper: myargv[6] = -d\n"
           "!wrapper: myargv[7] = ab\n"
           "!wrapper: myenv[0] = PATH=/bin:/usr/bin:/sbin:/usr/sbin:/usr/ccs/bin:/usr/bin\n"
           "!wrapper: myenv[1] = KRVTEST_SAY=application output\n\n"
           "!wrapper: myenv[2] = {RECORD}\n"
           "{SAY}" +
           kClosing},
  };
  Installation installation = krvtest::makeInstallation();
  for (const Case &test : cases) {
    SCOPED_TRACE(test.what);
    krvtest::RunOptions options;
    options.args = test.args;
    options.env = std::vector<std::string>{"PATH=/usr/bin", "NOEQUALS",
                                           std::string("KRVTEST_SAY=") + kSay};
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
    replaceAll(expected, "{BASE}", installation.dir + "/");
    replaceAll(expected, "{DIR}", krvtest::installationDir(installation));
    replaceAll(expected, "{S}", std::to_string(startTime));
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

  const std::string lastEcho =
      "!wrapper: write to status file: Wrapper: initialization complete. Start application.\n"
      ".\n";
  const std::string tail = lastEcho + kSay + kClosing;
  ASSERT_GE(result.out.size(), tail.size()) << result.out;
  EXPECT_EQ(result.out.substr(result.out.size() - tail.size()), tail) << result.out;
  // The launch dump ends with the environment, right before the echo.
  std::string beforeTail = result.out.substr(0, result.out.size() - tail.size());
  EXPECT_EQ(beforeTail.substr(beforeTail.rfind("!wrapper: ")),
            "!wrapper: myenv[2] = " + krvtest::recordEntry(installation) + "\n");

  EXPECT_EQ(krvtest::readFile(krvtest::statusFilePath(installation.root)),
            "Wrapper: initialization complete. Start application.\n");
}

}  // namespace
