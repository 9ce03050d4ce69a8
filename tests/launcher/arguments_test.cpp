// SPDX-License-Identifier: ISC
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/messages.h"
#include "launcher/launcher.h"
#include "launcher/messages.h"
#include "tests/support/failing_malloc.h"
#include "tests/support/harness.h"

namespace {

// Sets the global debug level for one scope. The destructor puts back 0, not the earlier level, so
// nested guards would lose the outer one; it also runs when a failed ASSERT leaves the test early.
struct DebugLevel {
  explicit DebugLevel(int level) { debugEnabled = level; }
  ~DebugLevel() { debugEnabled = 0; }
};

using krvtest::formatted;

std::string infoLine(const std::string &marked) { return formatted(kDroppedByte, marked); }

// The index counts from 0 in the source, not in the filtered copy: in "caf\xc3\xa9!" the two
// dropped bytes are reported at 3 and 4, although the copy ends up as "caf!". At level 2 this line
// takes the place of infoLine's.
std::string detailLine(int index, const std::string &marked) {
  return formatted(kTraceDroppedByte, index, marked);
}

// argc includes the program name, so a call without caller arguments reports 1.
std::string optionsLine(int argc) {
  return formatted(kTraceApplicationOptions, "/home/user", 255, argc);
}

// The argument appears here as filtering left it: "a\tb" is listed as "a*b" with the copy "ab",
// after the line for its dropped byte.
std::string addedLine(const std::string &argument, const std::string &copy) {
  return formatted(kTraceCallerArgument, argument, copy);
}

// The filter overwrites each dropped byte with '*' in the source and prints the whole string at
// once, so a message still shows later bad bytes unmarked. "\x01\n" therefore gives "*\n" first
// and "**" second.
TEST(Argfilter, DropsControlAndNonAsciiBytesWithOneMessageEach) {
  struct Case {
    const char *what;
    int level;
    std::string source, target, marked, output;
  } cases[] = {
      {"plain text passes", 0, "hello world~", "hello world~", "hello world~", ""},
      {"empty source", 0, "", "", "", ""},
      {"a tab is dropped", 0, "a\tb", "ab", "a*b", infoLine("a*b")},
      {"blank and DEL pass; 0x1f, 0x80 and 0xff do not", 1, "\x1f \x7f\x80\xff", " \x7f",
       "* \x7f**",
       infoLine("* \x7f\x80\xff") + infoLine("* \x7f*\xff") + infoLine("* \x7f**")},
      {"each byte of a UTF-8 character, detailed at level 2", 2, "caf\xc3\xa9!", "caf!",
       "caf**!", detailLine(3, "caf*\xa9!") + detailLine(4, "caf**!")},
      {"only dropped bytes", 0, "\x01\n", "", "**", infoLine("*\n") + infoLine("**")},
  };
  for (const Case &test : cases) {
    SCOPED_TRACE(test.what);
    DebugLevel debug(test.level);
    std::string source = test.source;
    // One byte more than the source, as every byte may be kept and a terminator follows. The '#'
    // filling shows up in the comparison if that terminator is not written, even for an empty
    // source.
    std::string target(source.size() + 1, '#');
    std::string output = krvtest::captureStdout([&] { argfilter(source.data(), target.data()); });
    EXPECT_EQ(std::string(target.c_str()), test.target);
    EXPECT_EQ(source, test.marked);
    EXPECT_EQ(output, test.output);
  }
}

const char *const kBinPath = "/opt/app//bin";
const char *const kLocalCmdDir = "/home/user";
const std::string kToken(64, 'a');

// The doubled slash of kBinPath is kept as it is, and the first two entries are equal on purpose
// of the expected list: both must be present.
std::vector<std::string> fixedEntries() {
  return {"/opt/app//bin/KRV.pm", "/opt/app//bin/KRV.pm", "--run" + kToken,
          "--localCmdDir=/home/user", "--starttime=255"};
}

// The builder looks for --gui in the argument as the caller gave it or marked it, not in the
// filtered copy: "--g\tui" is passed on as "--gui" yet leaves rungui at 0, while "x--guix" sets
// it.
TEST(ApplicationArguments, FixedEntriesThenTheFilteredCallerArguments) {
  struct Case {
    const char *what;
    int level;
    std::vector<std::string> callerArguments;  // argv[1] onward
    std::vector<std::string> expectedTail;     // entries after the fixed five
    int expectedRungui;
    std::string output;
    std::vector<std::string> markedArguments;  // the caller's, as left behind
  } cases[] = {
      {"no caller arguments", 0, {}, {}, 0, "", {}},
      {"no caller arguments, traced", 1, {}, {}, 0,
       optionsLine(1), {}},
      {"empty and option arguments count; --gui inside a longer one", 1,
       {"-d", "", "x--guix"}, {"-d", "", "x--guix"}, 1,
       optionsLine(4),
       {"-d", "", "x--guix"}},
      {"a --gui made only by filtering is none", 0, {"--g\tui"}, {"--gui"}, 0,
       infoLine("--g*ui"), {"--g*ui"}},
      {"each argument listed at level 2", 2, {"a\tb", "c"}, {"ab", "c"}, 0,
       optionsLine(3) + detailLine(1, "a*b") + addedLine("a*b", "ab") + addedLine("c", "c"),
       {"a*b", "c"}},
  };
  for (const Case &test : cases) {
    SCOPED_TRACE(test.what);
    DebugLevel debug(test.level);
    // The flag is global, so a case that set it would otherwise decide the next one.
    rungui = 0;
    std::vector<std::string> arguments = {"./krv-launcher"};
    arguments.insert(arguments.end(), test.callerArguments.begin(), test.callerArguments.end());
    std::vector<char *> argv;
    // These pointers reach into the strings of arguments, which must not grow or be reassigned
    // from here on.
    for (std::string &argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    int argc = static_cast<int>(arguments.size());

    char **myargv = nullptr;
    int myargc = -1;
    std::string output = krvtest::captureStdout([&] {
      myargv = buildApplicationArguments(argc, argv.data(), kBinPath, kLocalCmdDir, 255,
                                         kToken.c_str(), &myargc);
    });
    std::vector<std::string> expected = fixedEntries();
    expected.insert(expected.end(), test.expectedTail.begin(), test.expectedTail.end());
    // Stops the case on a wrong count, since the next checks read myargv up to that index.
    ASSERT_EQ(myargc, static_cast<int>(expected.size()));
    EXPECT_EQ(std::vector<std::string>(myargv, myargv + myargc), expected);
    EXPECT_EQ(myargv[myargc], nullptr);
    EXPECT_EQ(rungui, test.expectedRungui);
    EXPECT_EQ(output, test.output);
    EXPECT_EQ(std::vector<std::string>(arguments.begin() + 1, arguments.end()),
              test.markedArguments);
  }
  rungui = 0;
}

// Runs the list builder in a child over one caller argument.
krvtest::RunResult buildInChild(const std::string &argument, int mallocsBeforeFailure) {
  // A child is needed because the failing cases end the whole process; kChildReturned tells a
  // normal return from an exit.
  return krvtest::runInChild([&] {
    std::string program = "./krv-launcher", copy = argument;
    char *argv[] = {program.data(), copy.data(), nullptr};
    int myargc = 0;
    // Armed only after the strings are built, so that their allocations are not counted. With -1
    // the argument is 0 and no allocation fails; with 6 the seventh fails, the one after the list
    // and its five fixed entries.
    krvtest::failNthMalloc(mallocsBeforeFailure + 1);
    static_cast<void>(
        buildApplicationArguments(2, argv, kBinPath, kLocalCmdDir, 255, kToken.c_str(), &myargc));
  });
}

// The length limit applies to the filtered copy: 2048 characters and a tab make a source of 2049
// bytes, but the copy still fits.
TEST(ApplicationArguments, FailuresEndTheLauncherWithStatusOne) {
  struct Case {
    const char *what;
    std::string argument;
    int mallocsBeforeFailure;
    std::string out;
    int exitCode;
  } cases[] = {
      {"a filtered copy of 2048 characters fits", std::string(2048, 'x') + "\t", -1,
       infoLine(std::string(2048, 'x') + "*"), krvtest::kChildReturned},
      {"a filtered copy of 2049 characters does not", std::string(2049, 'x'), -1,
       formatted(kJoinTooLong, std::size_t{2049}, std::size_t{2048}), 1},
      {"the list cannot be allocated", "x", 0,
       kArgumentListOutOfMemory, 1},
      // The list and the five fixed entries come first.
      {"a filter buffer cannot be allocated", "x", 6,
       kArgumentCopyOutOfMemory, 1},
  };
  for (const Case &test : cases) {
    SCOPED_TRACE(test.what);
    krvtest::RunResult result = buildInChild(test.argument, test.mallocsBeforeFailure);
    EXPECT_EQ(result.out, test.out);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exitCode, test.exitCode);
  }
}

}  // namespace
