// SPDX-License-Identifier: ISC
// Perl programs through the real launcher and the real libkrv.so behave as
// under the system's perl: forked children, $^X, prove and taint mode. Each
// case also runs the same script on perl itself, so that what is expected is
// perl's own behaviour and not a copy of the runtime's.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "launcher/messages.h"
#include "tests/support/harness.h"

namespace {

using krvtest::Installation;
using krvtest::makeInstallation;
using krvtest::RunOptions;
using krvtest::RunResult;
using krvtest::Runtime;

// Opens the scripts that start "another perl": where that is the launcher
// again, the nested run stops here instead of recursing without bound.
constexpr char kOnce[] = "exit 0 if $ENV{KRVTEST_NESTED}++;\n";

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
  const std::string closing = std::string(kTraceApplicationCompleted) + kTraceAllDone;
  const std::size_t start = debug.out.find("END in exit child\n");
  ASSERT_NE(start, std::string::npos) << debug.out;
  // The closing lines come once, from the launcher's own process, last.
  EXPECT_EQ(debug.out.substr(start), expected + closing);
  EXPECT_EQ(debug.out.find(kTraceApplicationCompleted), start + expected.size());
  EXPECT_EQ(debug.err, "die child dies\n");
  EXPECT_EQ(debug.exitCode, 0);
}

TEST(PerlPrograms, CaretXStartsTheSystemPerl) {
  if (!krvtest::runningAsRoot()) GTEST_SKIP() << "needs root";
  Installation installation = makeInstallation(
      {.runtime = Runtime::real,
       .entryScript = std::string(kOnce) + "use Config;\n"
                      "print \"$^X\\n\", $^X eq $Config{perlpath} ? \"perlpath\\n\" : \"other\\n\";\n"
                      "system $^X, '-le', 'print 6 * 7';\n"
                      "print `$^X -e 'print qq{from backticks\\n}'`;\n"});
  RunResult perlpath = underPerl(installation, {"-MConfig", "-e", "print $Config{perlpath}"});
  ASSERT_EQ(perlpath.exitCode, 0);
  RunResult result = runLauncher(installation);
  EXPECT_EQ(result.out, perlpath.out + "\nperlpath\n42\nfrom backticks\n");
  EXPECT_EQ(result.exitCode, 0);
}

// prove, as an application would run it: each test file in a perl of its own
// started through $^X, one of them in taint mode from its #! line.
TEST(PerlPrograms, ProveRunsATestSuiteAsUnderPerl) {
  if (!krvtest::runningAsRoot()) GTEST_SKIP() << "needs root";
  Installation installation = makeInstallation(
      {.runtime = Runtime::real,
       .entryScript = std::string(kOnce) + "use strict; use warnings; use App::Prove;\n"
                      "splice @ARGV, 0, 3;  # the launcher's own entries\n"
                      "my $prove = App::Prove->new;\n"
                      "$prove->process_args(@ARGV);\n"
                      "exit($prove->run ? 0 : 1);\n"});
  krvtest::putFile(installation.dir, "t/pass.t",
                   "#!perl -T\nuse Test::More tests => 2;\n"
                   "ok(${^TAINT}, 'taint mode');\nis(6 * 7, 42, 'arithmetic');\n");
  krvtest::putFile(installation.dir, "t/fail.t",
                   "use Test::More tests => 2;\nok(1, 'one');\nok(0, 'two');\n");
  const std::vector<std::string> files = {"t/pass.t", "t/fail.t"};
  std::vector<std::string> prove = {"/usr/bin/prove"};
  prove.insert(prove.end(), files.begin(), files.end());
  RunOptions fromInstallation;
  fromInstallation.cwd = installation.dir;
  RunResult perl = krvtest::runCommand(prove, fromInstallation);
  RunOptions arguments;
  arguments.args = files;
  RunResult result = runLauncher(installation, arguments);

  // The timing line differs from run to run: keep its counts only.
  auto withoutTimes = [](std::string report) {
    const std::string counts = "Files=2, Tests=4";
    std::size_t at = report.find(counts + ", ");
    if (at != std::string::npos) {
      at += counts.size();
      report.erase(at, report.find('\n', at) - at);
    }
    return report;
  };
  const std::string perlReport = withoutTimes(perl.out);
  EXPECT_NE(perlReport.find("t/pass.t .. ok\n"), std::string::npos) << perlReport;
  EXPECT_NE(perlReport.find("Failed 1/2 subtests"), std::string::npos) << perlReport;
  EXPECT_NE(perlReport.find("Result: FAIL\n"), std::string::npos) << perlReport;
  EXPECT_EQ(withoutTimes(result.out), perlReport);
  EXPECT_EQ(result.exitCode, 0);
}

// An application's @INC hook that changes @INC and loads a module before it
// returns, while a search that called it goes on: as under perl, and no
// entry of @INC or value of %INC is freed under the search.
TEST(PerlPrograms, IncHooksThatChangeIncAndLoadModulesRunAsUnderPerl) {
  if (!krvtest::runningAsRoot()) GTEST_SKIP() << "needs root";
  Installation installation = makeInstallation(
      {.runtime = Runtime::real, .sign = false, .entryScript = R"(use strict; use warnings;
my @seen; our $changed;
unshift @INC, sub {
  my (undef, $name) = @_;
  push @seen, "outer hook: $name";
  return unless $name eq 'KRV/Outer.pm' && !$main::changed++;
  unshift @INC, sub { push @seen, "inner hook: $_[1]"; return };
  require KRV::Inner;
  require File::Basename;
  open my $source, '<', \"package KRV::Outer; sub from { 'the hook' } 1;\n" or die;
  return $source;
};
require KRV::Outer;
require KRV::Last;
print "$_\n" for @seen;
print "INC: $_ => ", (ref $INC{$_} ? ref $INC{$_} : $INC{$_} =~ s{.*/lib64/perl/}{}r), "\n"
  for grep { /^KRV/ } sort keys %INC;
print "basename: ", File::Basename::basename('a/b'), "\nOuter from ", KRV::Outer->from, "\n";
)"});
  for (const char *module : {"Inner", "Last"}) {
    krvtest::putFile(installation.dir, std::string("lib64/perl/KRV/") + module + ".pm",
                     std::string("package KRV::") + module + "; 1;\n");
  }
  krvtest::sign(installation);
  RunResult perl =
      underPerl(installation, {"-I" + installation.dir + "/lib64/perl", entryScript(installation)});
  ASSERT_EQ(perl.exitCode, 0) << perl.err;
  ASSERT_NE(perl.out.find("inner hook: KRV/Inner.pm\n"), std::string::npos) << perl.out;
  RunResult result = runLauncher(installation);
  EXPECT_EQ(result.out, perl.out);
  EXPECT_EQ(result.exitCode, 0);
}

// do FILE of a name that @INC does not hold but the current folder does:
// perl's "'.' is no longer in @INC" warning, made to die, ends the do, and
// every later load searches @INC as before. Also with a tied @INC, through
// which modules load as under perl.
TEST(PerlPrograms, DoThatDiesOfItsWarningLeavesIncAsItWas) {
  if (!krvtest::runningAsRoot()) GTEST_SKIP() << "needs root";
  const std::string body = R"(
my $ok = eval { do 'bin/KRV.pm'; 1 };
print "do: ", $ok ? "returned\n" : "died: $@";
require Text::Abbrev; require KRV::Inner;
print "then: ", $INC{'KRV/Inner.pm'} =~ s{.*/lib64/perl/}{}r, " ", defined &Text::Abbrev::abbrev, "\n";
)";
  const std::string tied = "require Tie::Array; @TiedInc::ISA = ('Tie::StdArray');\n"
                           "my @kept = @INC; tie @INC, 'TiedInc'; @INC = @kept;\n";
  struct Case {
    const char *name;
    std::string opening;
  } cases[] = {
      {"fatal warnings", "use warnings FATAL => 'all';\n"},
      {"a dying warning handler", "use warnings; $SIG{__WARN__} = sub { die \"warned: $_[0]\" };\n"},
      {"fatal warnings, @INC tied", "use warnings FATAL => 'all';\n" + tied},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Installation installation = makeInstallation(
        {.runtime = Runtime::real, .sign = false, .entryScript = c.opening + body});
    krvtest::putFile(installation.dir, "lib64/perl/KRV/Inner.pm", "package KRV::Inner; 1;\n");
    krvtest::sign(installation);
    RunResult perl = underPerl(
        installation, {"-I" + installation.dir + "/lib64/perl", entryScript(installation)});
    ASSERT_EQ(perl.exitCode, 0) << perl.err;
    ASSERT_NE(perl.out.find("no longer in @INC"), std::string::npos) << perl.out;
    RunResult result = runLauncher(installation);
    EXPECT_EQ(result.out, perl.out);
    EXPECT_EQ(result.err, perl.err);
    EXPECT_EQ(result.exitCode, 0);
  }
}

// An application that works in its caller's folder (as krv-bundle's entry
// does) and loads a module there only if it is installed: the caller's
// environment puts no folder on @INC, where perl would take one from each.
TEST(PerlPrograms, TheCallersEnvironmentPutsNoFolderOnInc) {
  if (!krvtest::runningAsRoot()) GTEST_SKIP() << "needs root";
  Installation installation = makeInstallation(
      {.runtime = Runtime::real,
       .entryScript = "chdir $ENV{WORK} or die;\n"
                      "print 'optional: ', (eval { require Optional } ? 'loaded' : 'absent'), "
                      "\"\\n\";\n"});
  const std::string work = krvtest::realPath(installation.root) + "/work";
  krvtest::putFile(work, "Optional.pm", "package Optional; 1;\n");
  for (const std::string &variable :
       {std::string("PERL_USE_UNSAFE_INC=1"), "PERL5LIB=" + work, "PERLLIB=" + work}) {
    SCOPED_TRACE(variable);
    RunOptions options;
    options.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "WORK=" + work, variable};
    RunResult perl = krvtest::runCommand({KRV_PERL, entryScript(installation)}, options);
    ASSERT_EQ(perl.out, "optional: loaded\n") << perl.err;
    RunResult result = runLauncher(installation, options);
    EXPECT_EQ(result.out, "optional: absent\n");
    EXPECT_EQ(result.exitCode, 0);
  }
}

// A tainted argument in a system call: refused with perl's own message when
// the #! line asks for taint mode, run when it does not.
TEST(PerlPrograms, TaintSwitchOnTheFirstLineTurnsTaintModeOn) {
  if (!krvtest::runningAsRoot()) GTEST_SKIP() << "needs root";
  const std::string body =
      "use strict; use warnings;\n"
      "$ENV{PATH} = '/bin:/usr/bin'; delete @ENV{qw(IFS CDPATH ENV BASH_ENV)};\n"
      "print \"taint: ${^TAINT}\\n\";\n"
      "eval { system 'echo', 'echo says', $ARGV[-1]; 1 } or print \"refused: $@\";\n";
  struct Case {
    const char *firstLine;
    const char *taint;
  } cases[] = {
      {"#!/usr/bin/perl -T\n", "1"},
      {"#!/usr/bin/perl -w\n", "0"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.firstLine);
    Installation installation =
        makeInstallation({.runtime = Runtime::real, .entryScript = c.firstLine + body});
    const std::string script = entryScript(installation);
    const std::string expected =
        std::string("taint: ") + c.taint + "\n" +
        (c.taint == std::string("1")
             ? "refused: Insecure dependency in system while running with -T switch at " +
                   script + " line 5.\n"
             : "echo says hello\n");
    // perl as the kernel starts it for this #! line.
    std::vector<std::string> command;
    if (c.taint == std::string("1")) command.push_back("-T");
    command.insert(command.end(), {script, "hello"});
    RunResult perl = underPerl(installation, command);
    ASSERT_EQ(perl.out, expected);

    RunOptions arguments;
    arguments.args = {"hello"};
    RunResult result = runLauncher(installation, arguments);
    EXPECT_EQ(result.out, expected);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exitCode, 0);
  }
}

}  // namespace
