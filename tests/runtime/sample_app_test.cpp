// SPDX-License-Identifier: ISC
// The sample application: KRV::LaunchToken against the known answers, and the
// entry script run through RunPerl from an installation laid out as installed.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "krv_settings.h"
#include "tests/runtime/runtime_support.h"

namespace {

using runtimetest::driverReport;
using runtimetest::entryScript;
using runtimetest::putFile;
using runtimetest::runDriver;
using runtimetest::ScratchDir;

const std::string kAppBuild = KRV_APP_BUILD_DIR;

std::string vectorPath(const std::string &name) {
  return krvtest::sourceDir() + "/tests/vectors/" + name;
}

// All four fields stay text, so a start time reaches the command line exactly as the vector file
// spells it.
struct TokenVector {
  std::string startTime, text, key, token;
};

// Skips blank lines and lines starting with '#', and splits the rest into fields. A file that
// cannot be opened gives an empty list rather than an error, so the callers have to notice missing
// vectors themselves.
std::vector<TokenVector> tokenVectors() {
  std::ifstream in(vectorPath("launch-token.txt"));
  std::vector<TokenVector> vectors;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> fields;
    for (std::size_t start = 0;;) {
      // The separator includes its spaces, so a bare '|' stays inside a field. For "a | b" the bar
      // is found at 1, the first field is "a" and the next search starts at 4.
      std::size_t bar = line.find(" | ", start);
      // For the last field bar is npos, and the huge count that results is clipped by substr to
      // the end of the line.
      fields.push_back(line.substr(start, bar - start));
      if (bar == std::string::npos) break;
      start = bar + 3;
    }
    if (fields.size() == 4) vectors.push_back({fields[0], fields[1], fields[2], fields[3]});
  }
  return vectors;
}

// The known answers were made with the default token words.
bool defaultTokenWords() {
  return std::strcmp(KRV_TOKEN_WORD1, "launchstamp") == 0 &&
         std::strcmp(KRV_TOKEN_WORD2, "verified") == 0;
}

TEST(LaunchToken, ModuleReproducesTheKnownAnswers) {
  if (!defaultTokenWords()) GTEST_SKIP() << "known answers are for the default token words";
  auto vectors = tokenVectors();
  // Without this check an empty list would pass: Perl would print nothing and the expected text
  // would be empty too.
  ASSERT_EQ(vectors.size(), 6u);
  // One Perl process answers for all vectors. The signature path must come first, because the
  // script shifts it off before it loops over the start times left in @ARGV.
  std::vector<std::string> command = {
      KRV_PERL,
      "-I" + kAppBuild + "/lib64/perl",
      "-MKRV::LaunchToken=tokenText,tokenKey,launchToken",
      "-e",
      "my $sig = shift; print join(' | ', $_, tokenText($_), tokenKey($_), launchToken($_, $sig)), "
      "\"\\n\" for @ARGV",
      vectorPath("sample-krv.sig")};
  std::string expected;
  for (const TokenVector &v : vectors) {
    command.push_back(v.startTime);
    // Built in the order the start times are appended, with the same " | " joints the Perl script
    // prints.
    expected += v.startTime + " | " + v.text + " | " + v.key + " | " + v.token + "\n";
  }
  auto result = krvtest::runCommand(command);
  EXPECT_EQ(result.out, expected);
  EXPECT_EQ(result.err, "");
}

// An installation of the sample application: bin/KRV.pm and lib64/perl as the
// build lays them out, with the sample signature file as its krv.sig.
struct SampleInstallation {
  // The folder lives as long as this object, so the object must outlast the driver run that uses
  // it. Tests may change or delete krv.sig through dir(), since it is a copy.
  ScratchDir root;
  std::string dir() const { return root.path; }
  SampleInstallation() {
    putFile(dir(), "bin/KRV.pm", krvtest::readFile(kAppBuild + "/bin/KRV.pm"));
    putFile(dir(), "lib64/perl/KRV/LaunchToken.pm",
        krvtest::readFile(kAppBuild + "/lib64/perl/KRV/LaunchToken.pm"));
    putFile(dir(), "krv.sig", krvtest::readFile(vectorPath("sample-krv.sig")));
  }
};

const std::string kPath = "PATH=/bin:/usr/bin:/sbin:/usr/sbin:/usr/ccs/bin:/usr/bin";

// The known answer for a start time of these years.
TokenVector sampleVector() {
  for (const TokenVector &v : tokenVectors()) {
    if (v.startTime == "1766275200") return v;
  }
  // ADD_FAILURE is used because the fatal ASSERT macros need a function returning void. It marks
  // the test as failed but lets it carry on.
  ADD_FAILURE() << "no known answer for 1766275200";
  return {};
}

// The runtime's built-in check and the module answer alike: the token over
// the known signature file, an empty one, a folder and a missing file (undef
// and the same $!), and equality of texts that differ in length, content,
// encoding and characters.
TEST(LaunchToken, BuiltInCheckGivesTheModulesAnswers) {
  if (!defaultTokenWords()) GTEST_SKIP() << "known answers are for the default token words";
  // Laid out by hand instead of with SampleInstallation, because bin/KRV.pm is the comparison
  // script below and three extra signature paths are needed. The fourth, missing.sig, is
  // deliberately not created.
  ScratchDir install;
  putFile(install.path, "lib64/perl/KRV/LaunchToken.pm",
      krvtest::readFile(kAppBuild + "/lib64/perl/KRV/LaunchToken.pm"));
  putFile(install.path, "krv.sig", krvtest::readFile(vectorPath("sample-krv.sig")));
  putFile(install.path, "empty.sig", "");
  krvtest::makeDirectories(install.path + "/folder.sig");
  // The script finds the installation by cutting "/lib64/perl" off $INC[0], so that folder must
  // come first in @INC. It clears $! before each list-context call, so an error compared belongs
  // to that call alone. shown() brackets defined values, which keeps undef apart from an empty
  // string. Any difference prints both answers, so a failure explains itself.
  putFile(install.path, "bin/KRV.pm", R"PERL(
use KRV::LaunchToken ();
my $dir = $INC[0] =~ s{/lib64/perl\z}{}r;
sub shown { join ',', map { defined $_ ? "[$_]" : 'undef' } @_ }
for my $file (qw(krv.sig empty.sig folder.sig missing.sig)) {
  for my $start (1766275200, 0, 0x7fffffff, -1, 1.9) {
    $! = 0; my @module = KRV::LaunchToken::launchToken($start, "$dir/$file"); my $moduleError = $! + 0;
    $! = 0; my @builtin = KRV::Runtime::launchToken($start, "$dir/$file"); my $builtinError = $! + 0;
    my $scalar = KRV::Runtime::launchToken($start, "$dir/$file");
    print "$file $start: ", (shown(@module) eq shown(@builtin) && $moduleError == $builtinError
        && shown($scalar) eq shown($builtin[0]) ? 'same' : "differ: @{[shown(@module)]} $moduleError / @{[shown(@builtin)]} $builtinError"), "\n";
  }
}
print "token ", KRV::Runtime::launchToken(1766275200, "$dir/krv.sig"), "\n";
my $bytes = "caf\xe9"; my $characters = "caf\x{e9}"; utf8::upgrade($characters);
my @pairs = (['abc', 'abc'], ['abc', 'abd'], ['abc', 'ab'], ['', ''], [$bytes, $characters],
             ["\x{100}b", "ab"], ["\x{100}", "\x{101}"], ["a\x{100}", "\x{100}a"], [42, '42']);
for my $pair (@pairs) {
  print 'equal ', shown(KRV::LaunchToken::tokensEqual(@$pair)), ' ', shown(KRV::Runtime::tokensEqual(@$pair)), "\n";
}
)PERL");
  auto result = runDriver({entryScript(install.path)});
  std::string expected;
  // Four files by five start times give 20 lines. The start times are spelled as Perl prints the
  // numbers, so 0x7fffffff appears as 2147483647.
  for (const char *file : {"krv.sig", "empty.sig", "folder.sig", "missing.sig"}) {
    for (const char *start : {"1766275200", "0", "2147483647", "-1", "1.9"}) {
      expected += std::string(file) + " " + start + ": same\n";
    }
  }
  expected += "token " + sampleVector().token + "\n";
  // One line per pair, in the order of @pairs. Texts of different length give 0, as for 'abc' and
  // 'ab', while texts of equal length that differ give Perl's empty false value, shown as []. The
  // two forms of "caf\xe9" are equal although their internal encodings differ.
  expected +=
      "equal [1] [1]\nequal [] []\nequal [0] [0]\nequal [1] [1]\nequal [1] [1]\n"
      "equal [] []\nequal [] []\nequal [] []\nequal [1] [1]\n";
  EXPECT_EQ(result.out, expected);
  EXPECT_EQ(result.err, driverReport(0));
}

// Options before the entry script are for the launcher, and what follows it belongs to the
// application. That is why "--unpriv" is listed as argument 1, and the double space in "two
// words" shows that arguments are not split or joined again.
TEST(SampleApplication, ShowsWhatItWasGivenWhenTheTokenMatches) {
  if (!defaultTokenWords()) GTEST_SKIP() << "known answers are for the default token words";
  SampleInstallation installation;
  TokenVector v = sampleVector();
  auto result = runDriver({"-e", kPath, "-t", v.token, "-c", "/home/admin", "-s", v.startTime,
                           entryScript(installation.dir()), "--unpriv", "hello", "two  words"});
  EXPECT_EQ(result.out,
            "KRV sample application: launch token verified.\n"
            "  start time:           1766275200\n"
            "  invocation directory: /home/admin\n"
            "  PATH:                 /bin:/usr/bin:/sbin:/usr/sbin:/usr/ccs/bin:/usr/bin\n"
            "  arguments:            3\n"
            "    [1] --unpriv\n"
            "    [2] hello\n"
            "    [3] two  words\n");
  EXPECT_EQ(result.err, driverReport(0));
}

TEST(SampleApplication, RefusesToGoOnWhenTheTokenDoesNotMatch) {
  if (!defaultTokenWords()) GTEST_SKIP() << "known answers are for the default token words";
  TokenVector v = sampleVector();
  std::string changedToken = v.token;
  // Picks a last character sure to differ from the old one: '0' becomes '1', anything else becomes
  // '0'. The length stays the same, so the token is still well formed and must fail the
  // comparison, not the format check.
  changedToken.back() = changedToken.back() == '0' ? '1' : '0';
  const std::string mismatch =
      "KRV Error: sample application - launch token does not match this installation.\n";
  const std::string notLaunched =
      "KRV Error: sample application - not started by its launcher (no launch token).\n";
  enum class Signature { intact, changed, missing };
  struct Case {
    const char *what;
    std::string token, startTime;
    Signature signature;
    std::string out;
  };
  // Each case departs from a good launch in one respect. Well-formed values that do not fit
  // together give the mismatch text; a malformed token or start time counts as not launched at
  // all. 2147483648 is one more than the largest signed 32-bit value, and "+1766275200" is refused
  // for its sign although the number is right.
  const Case cases[] = {
      {"changed token", changedToken, v.startTime, Signature::intact, mismatch},
      {"changed start time", v.token, "1766275201", Signature::intact, mismatch},
      {"changed signature file", v.token, v.startTime, Signature::changed, mismatch},
      {"uppercase token", "X" + v.token.substr(1), v.startTime, Signature::intact, notLaunched},
      {"short token", v.token.substr(1), v.startTime, Signature::intact, notLaunched},
      {"start time past 31 bits", v.token, "2147483648", Signature::intact, notLaunched},
      {"start time with a sign", v.token, "+1766275200", Signature::intact, notLaunched},
      {"no signature file", v.token, v.startTime, Signature::missing,
       "KRV Error: sample application - cannot read @DIR@/krv.sig: No such file or directory.\n"},
  };
  for (const Case &c : cases) {
    // A fresh installation for each case keeps a changed or deleted krv.sig from reaching the next
    // one.
    SampleInstallation installation;
    const std::string sig = installation.dir() + "/krv.sig";
    if (c.signature == Signature::changed) {
      std::string content = krvtest::readFile(sig);
      // Alters a single byte and keeps the length, so only the content can cause the mismatch. The
      // sample signature must be longer than 10 bytes.
      content[10] = content[10] == 'a' ? 'b' : 'a';
      krvtest::writeFile(sig, content);
    } else if (c.signature == Signature::missing) {
      std::remove(sig.c_str());
    }
    std::string out = c.out;
    // The folder's name is known only at run time, so the expected text carries a five-character
    // marker that is replaced here.
    if (std::size_t at = out.find("@DIR@"); at != std::string::npos) {
      out.replace(at, 5, installation.dir());
    }
    auto result = runDriver(
        {"-e", kPath, "-t", c.token, "-s", c.startTime, entryScript(installation.dir()), "hello"});
    EXPECT_EQ(result.out, out) << c.what;
    EXPECT_EQ(result.err, driverReport(1)) << c.what;
  }
}

}  // namespace
