// Perl programs through the real launcher and the real libkrv.so behave as
// under the system's perl: forked children, $^X, prove and taint mode. Each
// case also runs the same script on perl itself, so that what is expected is
// perl's own behaviour and not a copy of the runtime's.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/harness.h"

namespace {

using krvtest::Installation;
using krvtest::makeInstallation;
using krvtest::RunOptions;
using krvtest::RunResult;
using krvtest::Runtime;

// The entry script's path as the launcher hands it to RunPerl.
std::string entryScript(const Installation &installation) {
  return installation.dir + "//bin/KRV.pm";
}

// Runs a script of the installation on the system's perl, from the
// installation directory as the launcher runs it.
RunResult underPerl(const Installation &installation, const std::vector<std::string> &command) {
  std::vector<std::string> line = {KRV_PERL};
  line.insert(line.end(), command.begin(), command.end());
  RunOptions options;
  options.cwd = installation.dir;
  return krvtest::runCommand(line, options);
}

// Children that exit 3, die and reach the end of the script (where their END
// block sets $?), and a child on the other end of a pipe; the parent prints
// what it saw of each.
constexpr char kForkingScript[] = R"(use strict; use warnings;
my $role = "parent";
END { print "END in $role\n"; $? = 5 if $role eq "end child" }
for my $ending (qw(exit die end)) {
  my $pid = fork // die "fork: $!";
  if ($pid == 0) {
    $role = "$ending child";
    exit 3 if $ending eq "exit";
    ($!, $?) = (0, 0);
    die "$role dies\n" if $ending eq "die";
    last;
  }
  waitpid $pid, 0;
  print "$ending child: $?\n";
}
if ($role eq "parent") {
  my $pid = open(my $pipe, "-|") // die "open: $!";
  if ($pid == 0) { $role = "pipe child"; print "through the pipe\n"; exit 4 }
  print "read: ", <$pipe>;
  close $pipe;
  print "pipe child: $?\n";
}
print "end of script in $role\n";
)";

TEST(PerlPrograms, ForkedChildrenEndWithTheirOwnStatusAndNeverRunTheLaunchersClosingSteps) {
  if (!krvtest::runningAsRoot()) GTEST_SKIP() << "needs root";
  Installation installation =
      makeInstallation({.runtime = Runtime::real, .entryScript = kForkingScript});
  const std::string expected =
      "END in exit child\n"
      "exit child: 768\n"
      "END in die child\n"
      "die child: 65280\n"
      "end of script in end child\n"
      "END in end child\n"
      "end child: 1280\n"
      "read: through the pipe\n"
      "END in pipe child\n"
      "pipe child: 1024\n"
      "end of script in parent\n"
      "END in parent\n";
  RunResult perl = underPerl(installation, {entryScript(installation)});
  ASSERT_EQ(perl.out, expected);
  ASSERT_EQ(perl.err, "die child dies\n");

  RunResult quiet = runLauncher(installation);
  EXPECT_EQ(quiet.out, expected);
  EXPECT_EQ(quiet.err, "");
  EXPECT_EQ(quiet.exitCode, 0);

  RunOptions traced;
  traced.args = {"-dd"};
  RunResult debug = runLauncher(installation, traced);
  const std::string closing =
      "!wrapper: krv Application completed.\n!wrapper: cleanup done -- all done.\n";
  const std::size_t start = debug.out.find("END in exit child\n");
  ASSERT_NE(start, std::string::npos) << debug.out;
  // The closing lines come once, from the launcher's own process, last.
  EXPECT_EQ(debug.out.substr(start), expected + closing);
  EXPECT_EQ(debug.out.find("!wrapper: krv Application completed."), start + expected.size());
  EXPECT_EQ(debug.err, "die child dies\n");
  EXPECT_EQ(debug.exitCode, 0);
}

}  // namespace
