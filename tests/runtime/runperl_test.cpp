// SPDX-License-Identifier: ISC
// RunPerl on the system's Perl, called as the launcher calls it.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "tests/runtime/runtime_support.h"

namespace {

using runtimetest::driverReport;
using runtimetest::endsWith;
using runtimetest::entryScript;
using runtimetest::putFile;
using runtimetest::runDriver;
using runtimetest::ScratchDir;

// Sixty-four hex digits, given with -t in place of the driver's default token of 64 'a's, so the
// expected output shows that the token passed in is the one that arrives.
const std::string kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// The driver puts the script path in both argv[0] and argv[1]. The script must see that path only
// as $0, with @ARGV starting at the third entry, the "--run" one.
TEST(RunPerl, ScriptIsProgramNameAndArgumentsStartAtTheRunEntry) {
  ScratchDir install;
  putFile(install.path, "bin/KRV.pm",
      "print \"$0\\n\", scalar(@ARGV), \"\\n\"; print \"[$_]\\n\" for @ARGV;\n");
  // The driver's getopt string starts with '+', so option parsing stops at the script path. The
  // later "-e" and "--" therefore reach the script as plain arguments, and must not be taken as
  // perl switches either.
  auto result = runDriver({"-t", kToken, "-c", "/home/admin", "-s", "255",
                           entryScript(install.path), "hello", "two  words", "", "-e", "--"});
  // The count 8 is the three launcher entries plus the five arguments given here. The empty
  // argument counts as one and prints as "[]", and the double space in "two  words" survives.
  EXPECT_EQ(result.out, entryScript(install.path) + "\n8\n[--run" + kToken +
                            "]\n[--localCmdDir=/home/admin]\n[--starttime=255]\n"
                            "[hello]\n[two  words]\n[]\n[-e]\n[--]\n");
  EXPECT_EQ(result.err, driverReport(0));
  EXPECT_EQ(result.exitCode, 0);
}

TEST(RunPerl, ScriptEnvironmentIsExactlyTheGivenList) {
  ScratchDir install;
  // %ENV, then the environment of a command the script starts, each sorted.
  putFile(install.path, "bin/KRV.pm",
      "$| = 1;\n"
      "print \"$_=$ENV{$_}\\n\" for sort keys %ENV;\n"
      "print \"--\\n\", sort `/usr/bin/env`;\n");
  // The entries cover an empty value, a value that itself contains '=', repeated spaces and a PATH
  // that names /usr/bin twice; each must come through byte for byte.
  std::vector<std::string> given = {"PATH=/bin:/usr/bin:/sbin:/usr/sbin:/usr/ccs/bin:/usr/bin",
                                    "HOME=/home/app", "EMPTY=", "EQUALS=a=b", "SPACED=two  words"};
  std::vector<std::string> arguments;
  for (const std::string &entry : given) arguments.insert(arguments.end(), {"-e", entry});
  arguments.push_back(entryScript(install.path));
  krvtest::RunOptions options;
  // This is the environment of the driver process, not the list handed to RunPerl. CALLER_ONLY, or
  // this shorter PATH, would show up in the listing if the process environment leaked through.
  options.env = {"PATH=/usr/bin:/bin", "CALLER_ONLY=1"};
  auto result = runDriver(arguments, options);

  // The script sorts %ENV by name and the command's output by whole line, while this sorts whole
  // entries. The orders agree because no name here is a prefix of another; with FOO and FOO1 they
  // would differ, since '1' sorts before '='.
  std::vector<std::string> sorted = given;
  std::sort(sorted.begin(), sorted.end());
  std::string listing;
  for (const std::string &entry : sorted) listing += entry + "\n";
  // The first half comes from %ENV and the second from a command started by the script, so a list
  // that reached only one of the two fails here.
  EXPECT_EQ(result.out, listing + "--\n" + listing);
  EXPECT_EQ(result.err, driverReport(0));
}

// Run from the folder that holds the caller's modules, as an application
// that works in its caller's folder is; the script asks for an optional
// module that only that folder has.
TEST(RunPerl, CallerEnvironmentCannotMakePerlLoadOtherCode) {
  ScratchDir install;
  // The eval lets the script go on when Injected is not found, which is the expected outcome. "use
  // strict" is there because it would load the shadowing strict.pm if the caller's folder came
  // into @INC.
  const std::string body =
      "use strict;\nprint \"ran\\n\";\neval { require Injected };\n"
      "print \"$_=$ENV{$_}\\n\" for grep { /^PERL/ && $_ ne 'PERLDB_PIDS' } sort keys %ENV;\n";
  // Both planted modules print as they load, so loading either one changes standard output and
  // fails the comparison below.
  putFile(install.path, "elsewhere/Injected.pm", "package Injected; print \"injected\\n\"; 1;\n");
  putFile(install.path, "elsewhere/strict.pm",
      "package strict; print \"shadowed\\n\"; sub import {} 1;\n");
  const std::string elsewhere = install.path + "/elsewhere";
  // Code perl would run in place of its debugger, for a script whose first
  // line asks for the debugger; without it perl's own runs, without stopping
  // (and sets PERLDB_PIDS).
  const std::string debugger = "PERL5DB=BEGIN { print qq{injected debugger\\n} } sub DB::DB {}";
  struct Case {
    std::vector<std::string> variables;
    std::string firstLine;
    std::vector<std::string> inEnv;  // those of the variables that %ENV keeps
  } cases[] = {
      {{"PERL5LIB=" + elsewhere, "PERL5OPT=-MInjected"},
       "",
       {"PERL5LIB=" + elsewhere, "PERL5OPT=-MInjected"}},
      {{"PERLLIB=" + elsewhere}, "", {"PERLLIB=" + elsewhere}},
      {{"PERL_USE_UNSAFE_INC=1"}, "", {"PERL_USE_UNSAFE_INC=1"}},
      {{debugger, "PERLDB_OPTS=NonStop=1"}, "#!/usr/bin/perl -d\n", {"PERLDB_OPTS=NonStop=1"}},
  };
  // The cases share one installation: the planted modules stay in place and only bin/KRV.pm is
  // rewritten for each.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.variables.front());
    putFile(install.path, "bin/KRV.pm", c.firstLine + body);
    std::vector<std::string> arguments;
    std::string expected = "ran\n";
    for (const std::string &entry : c.variables) arguments.insert(arguments.end(), {"-e", entry});
    // The set puts the entries in sorted order, to match the script's "sort keys". PERL5DB is
    // missing from its case's inEnv, so that case also expects it to be gone from %ENV.
    for (const std::string &entry : std::set<std::string>(c.inEnv.begin(), c.inEnv.end())) {
      expected += entry + "\n";
    }
    arguments.push_back(entryScript(install.path));
    krvtest::RunOptions options;
    // Set for the caller's process too, where Perl would find them as well.
    options.env = c.variables;
    // PERL_USE_UNSAFE_INC=1 makes perl add "." to @INC, so that case can only find the planted
    // modules if the current directory is the one that holds them.
    options.cwd = elsewhere;
    auto result = runDriver(arguments, options);
    EXPECT_EQ(result.out, expected);
    EXPECT_EQ(result.err, driverReport(0));
  }
}

// Perl replaces, adds and removes entries of the process environment as the
// script changes %ENV; the sanitizer build also checks that no replaced
// entry is lost, as none is under perl itself.
TEST(RunPerl, ChangesToEnvReachCommandsAndLeaveTheCallersEnvironmentAlone) {
  ScratchDir install;
  putFile(install.path, "bin/KRV.pm",
      "$ENV{KEPT} = 'new'; $ENV{ADDED} = 'yes'; delete $ENV{GONE};\n"
      "$ENV{KEPT} = 'newer' for 1 .. 3;\n"
      "print sort `/usr/bin/env`;\n");
  // KEPT goes from old to new and then three times to newer, GONE is deleted and ADDED is created,
  // so the command must list just ADDED, KEPT and PATH.
  auto result = runDriver({"-e", "PATH=/usr/bin:/bin", "-e", "KEPT=old", "-e", "GONE=1",
                           entryScript(install.path)});
  EXPECT_EQ(result.out, "ADDED=yes\nKEPT=newer\nPATH=/usr/bin:/bin\n");
  EXPECT_EQ(result.err, driverReport(0));
}

// Both functions are compiled code, so the printed results need each module's shared object to be
// loaded and bound to this interpreter, not just its .pm file to be found.
TEST(RunPerl, XsModulesLoad) {
  ScratchDir install;
  putFile(install.path, "bin/KRV.pm",
      "use POSIX ();\nuse Digest::SHA3 ();\n"
      "print POSIX::floor(2.5), ' ', Digest::SHA3::sha3_256_hex(''), \"\\n\";\n");
  auto result = runDriver({entryScript(install.path)});
  EXPECT_EQ(result.out, "2 a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a\n");
  EXPECT_EQ(result.err, driverReport(0));
}

TEST(RunPerl, ExitAndDieReturnToTheCallerAfterEndBlocks) {
  // No exit status is negative, so -1 can mark the cases where only failure is required and the
  // exact status is left open.
  constexpr int kAnyFailure = -1;
  struct Case {
    const char *script;
    const char *out;
    int status;
  };
  // The case with exit in BEGIN still expects "end", since its END block was compiled, and so
  // queued, before the BEGIN block ran. The last case does not compile, so nothing is printed.
  const Case cases[] = {
      {"print \"main\\n\";\n", "main\n", 0},
      {"END { print \"end\\n\" }\nprint \"main\\n\";\nexit 3;\n", "main\nend\n", 3},
      {"END { print \"end\\n\" }\nexit 0;\nprint \"not reached\\n\";\n", "end\n", 0},
      {"END { print \"end\\n\" }\ndie \"boom\\n\";\n", "end\n", kAnyFailure},
      {"END { print \"end\\n\" }\nBEGIN { exit 4 }\nprint \"not reached\\n\";\n", "end\n", 4},
      {"sub {\n", "", kAnyFailure},
  };
  for (const Case &c : cases) {
    ScratchDir install;
    putFile(install.path, "bin/KRV.pm", c.script);
    auto result = runDriver({entryScript(install.path)});
    EXPECT_EQ(result.out, c.out) << c.script;
    // The driver returns 0 after its report whatever status RunPerl gave. A script's "exit 3" that
    // ended the whole process would show up here as 3.
    EXPECT_EQ(result.exitCode, 0) << c.script;
    if (c.status == kAnyFailure) {
      // Perl's own message precedes the report on standard error, so the text is not compared
      // whole. It must not end in the report for status 0, and the environment line proves that
      // control came back to the driver.
      EXPECT_FALSE(endsWith(result.err, driverReport(0))) << c.script << result.err;
      EXPECT_NE(result.err.find("process environment unchanged\n"), std::string::npos) << c.script;
    } else {
      EXPECT_EQ(result.err, driverReport(c.status)) << c.script;
    }
  }
}

// The interpreter's end must look from outside as under perl: END blocks
// and global destruction in their order, output of handles left open
// written, exit statuses, and forked children that end on their own.
TEST(RunPerl, TheInterpretersEndIsAsUnderPerl) {
  struct Case {
    const char *name;
    const char *script;  // OUT names a file the script may write
  };
  // In the first case the cycle holds a reference to itself, so only global destruction can free
  // it, while the scoped object goes at the end of its block. In the handles case 15,000
  // characters and a newline go to one handle, and a second handle appends to the same file.
  const Case cases[] = {
      {"END blocks, then DESTROY of what is left at global destruction",
       "package Noisy; sub new { bless {n => $_[1]} } "
       "sub DESTROY { print \"destroy $_[0]{n} ${^GLOBAL_PHASE}\\n\" }\n"
       "package main;\n"
       "our $kept = Noisy->new('global');\n"
       "my $cycle = Noisy->new('cycle'); $cycle->{self} = $cycle;\n"
       "{ my $scoped = Noisy->new('scoped'); }\n"
       "END { print \"end\\n\" }\n"
       "exit 3;\n"},
      {"a DESTROY that dies warns and keeps the status",
       "package Dies; sub DESTROY { die \"in destroy\\n\" }\n"
       "package main; our $x = bless [], 'Dies'; $| = 1; print \"main\\n\"; exit 2;\n"},
      {"handles left open are written out, STDOUT unflushed too",
       "open(our $log, '>', $ENV{OUT}) or die; print $log 'line ' x 3000, \"\\n\";\n"
       "open(my $lexical, '>>', $ENV{OUT}) or die; print $lexical \"lexical\\n\";\n"
       "print 'pending';\n"},
      {"forked children run their own END blocks and statuses",
       "END { print \"end $$\\n\" if $$ != $main::parent }\n"
       "our $parent = $$; $| = 1;\n"
       "my $pid = fork // die; if (!$pid) { print \"child\\n\"; exit 7 }\n"
       "waitpid($pid, 0); print 'child status ', $? >> 8, \"\\n\";\n"
       "my $second = fork // die; if (!$second) { our $o = bless [], 'Gone'; "
       "sub Gone::DESTROY { print \"child destroy\\n\" } die \"child dies\\n\" }\n"
       "waitpid($second, 0); print 'second status ', $? >> 8, \"\\n\";\n"},
  };
  for (const Case &c : cases) {
    ScratchDir install;
    putFile(install.path, "bin/KRV.pm", c.script);
    const std::string underPerlFile = install.path + "/perl.out";
    const std::string underRunPerlFile = install.path + "/runperl.out";
    krvtest::RunOptions perlOptions;
    perlOptions.env = {"PATH=/usr/bin:/bin", "OUT=" + underPerlFile};
    perlOptions.cwd = "/";
    // The reference run: the same script file under perl itself, with an environment that differs
    // only in the file OUT names, so the two runs cannot overwrite each other's output.
    auto perl = krvtest::runCommand({"/usr/bin/perl", install.path + "/bin/KRV.pm"}, perlOptions);
    auto result = runDriver({"-e", "PATH=/usr/bin:/bin", "-e", "OUT=" + underRunPerlFile,
                             entryScript(install.path)});
    // Forked children's process ids differ from run to run.
    auto withoutPids = [](std::string text) {
      // Turns "end 4321" into "end PID". A plain "end" followed by a newline does not match,
      // because the search includes the space, and each search resumes past the previous match.
      for (std::size_t at = text.find("end "); at != std::string::npos; at = text.find("end ", at + 4)) {
        std::size_t digits = text.find_first_not_of("0123456789", at + 4);
        if (digits > at + 4) text.replace(at + 4, digits - at - 4, "PID");
      }
      return text;
    };
    EXPECT_EQ(withoutPids(result.out), withoutPids(perl.out)) << c.name;
    // Perl's exit code becomes the status RunPerl is expected to return, and perl's warnings must
    // come first, unchanged, before the driver's report.
    EXPECT_EQ(result.err, perl.err + driverReport(perl.exitCode)) << c.name;
    EXPECT_EQ(result.exitCode, 0) << c.name;
    std::ifstream underPerl(underPerlFile);
    // Only the case that writes to OUT creates this file; for the others the stream fails to open
    // and there is nothing to compare.
    if (underPerl) {
      EXPECT_EQ(krvtest::readFile(underRunPerlFile), krvtest::readFile(underPerlFile)) << c.name;
    }
  }
}

TEST(RunPerl, ScriptOutputIsWrittenBeforeRunPerlReturns) {
  ScratchDir install;
  // More than one buffer's worth, and a last piece without a newline.
  putFile(install.path, "bin/KRV.pm", "print 'x' x 100000;\nprint 'last piece';\n");
  auto result = runDriver({entryScript(install.path)});
  // The driver points descriptor 1 at /dev/null as soon as RunPerl returns, so a tail still
  // buffered at that point, such as "last piece", would be missing here.
  EXPECT_EQ(result.out, std::string(100000, 'x') + "last piece");
  EXPECT_EQ(result.err, driverReport(0));
}

TEST(RunPerl, ApplicationModulesComeFromTheInstallationNeverTheCurrentDirectory) {
  ScratchDir root;
  const std::string install = root.path + "/inst";
  const std::string decoy = root.path + "/decoy";
  const char *script =
      "use KRV::Probe;\nprint KRV::Probe::origin(), \"\\n\", $INC[0], \"\\n\", "
      "$INC{'KRV/Probe.pm'}, "
      "\"\\n\";\n";
  putFile(install, "bin/KRV.pm", script);
  putFile(decoy, "bin/KRV.pm", script);
  // The decoy has the module under both lib64/perl and lib, so a search path relative to the
  // current directory would find it in either layout.
  putFile(decoy, "lib64/perl/KRV/Probe.pm", "package KRV::Probe; sub origin { 'decoy' } 1;\n");
  putFile(decoy, "lib/KRV/Probe.pm", "package KRV::Probe; sub origin { 'decoy' } 1;\n");
  krvtest::RunOptions fromDecoy;
  fromDecoy.cwd = decoy;

  // This run has to come before the installation gets its module: with only the decoy's copies in
  // existence, the right outcome is a failed "use", not a fallback to the current directory.
  auto missing = runDriver({entryScript(install)}, fromDecoy);
  EXPECT_EQ(missing.out, "");
  EXPECT_NE(missing.err.find("Can't locate KRV/Probe.pm"), std::string::npos) << missing.err;

  putFile(install, "lib64/perl/KRV/Probe.pm", "package KRV::Probe; sub origin { 'installation' } 1;\n");
  auto found = runDriver({entryScript(install)}, fromDecoy);
  // The second line is $INC[0], so the installation's folder must be first in the search path as
  // well as being where the module was found.
  EXPECT_EQ(found.out,
            "installation\n" + install + "/lib64/perl\n" + install + "/lib64/perl/KRV/Probe.pm\n");
  EXPECT_EQ(found.err, driverReport(0));
}

// The taint switch on the script's first line is read as perl reads it:
// what the script sees is what it sees when the kernel starts perl for that
// line, $^X tainted as perl taints it, $0 and @ARGV the same.
TEST(RunPerl, TaintModeFollowsTheFirstLineAsWhenTheKernelStartsPerl) {
  const std::string perl = KRV_PERL;
  const char *body =
      "use Scalar::Util ();\n"
      "print \"${^TAINT} \", Scalar::Util::tainted($^X) ? 'tainted' : 'clean', \" $0 @ARGV\\n\";\n";
  // ${^TAINT} is 1 under -T, -1 under -t and 0 when off. The -I case has a capital T inside a
  // path, which must not be read as the switch.
  struct Case {
    std::string firstLine;
    const char *taint;  // what perl started by the kernel shows
    bool kernelRunsIt;
  } cases[] = {
      {"#!" + perl + " -T", "1 tainted", true},
      {"#!" + perl + " -t", "-1 tainted", true},
      {"#!" + perl + " -wT", "1 tainted", true},
      {"#!" + perl + " -w -T", "1 tainted", true},
      {"#!" + perl + " -t -T", "1 tainted", true},
      {"#!" + perl + " -0777 -tw", "-1 tainted", true},
      {"#!" + perl + " -w", "0 clean", true},
      {"#!" + perl, "0 clean", true},
      {"#!" + perl + " -I/opt/Tlib -w", "0 clean", true},
      {"", "0 clean", false},  // a #! line on the second line is no #! line
      {"use strict; # perl -T", "0 clean", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.firstLine);
    ScratchDir install;
    const std::string script = entryScript(install.path);
    // Where the kernel cannot run the file, a "#!" line with -T is put second, where it must have
    // no effect. Mode 0755 lets the other cases be executed directly.
    putFile(install.path, "bin/KRV.pm",
            c.firstLine + "\n" + (c.kernelRunsIt ? "" : "#!" + perl + " -T\n") + body, 0755);
    // These repeat the driver's defaults for token, folder and start time, so the direct run and
    // the RunPerl run get identical @ARGV. Changing a default in the driver means changing it
    // here.
    const std::vector<std::string> arguments = {"--run" + std::string(64, 'a'),
                                                "--localCmdDir=/", "--starttime=1766275200", "x"};
    const std::string seen =
        std::string(c.taint) + " " + script + " " + arguments[0] + " " + arguments[1] + " " +
        arguments[2] + " x\n";
    if (c.kernelRunsIt) {
      std::vector<std::string> direct = {script};
      direct.insert(direct.end(), arguments.begin(), arguments.end());
      krvtest::RunOptions options;
      options.cwd = "/";
      // Checks the expectation against perl itself before RunPerl is held to it. A mismatch leaves
      // the whole test, not just this case.
      ASSERT_EQ(krvtest::runCommand(direct, options).out, seen);
    }
    auto result = runDriver({script, "x"});
    EXPECT_EQ(result.out, seen);
    EXPECT_EQ(result.err, driverReport(0));
  }
}

TEST(RunPerl, SignalAfterTheScriptGetsItsDefaultActionNotTheScriptsHandler) {
  ScratchDir install;
  putFile(install.path, "bin/KRV.pm", "$SIG{USR1} = sub { print \"handler\\n\" };\n");
  auto result = runDriver({"-k", entryScript(install.path)});
  // The driver raises the signal after writing its report, so the report is still complete on
  // standard error although the process then dies. A handler that survived would let it live on
  // and print a further line.
  EXPECT_EQ(result.signal, SIGUSR1);
  EXPECT_EQ(result.err, driverReport(0));
}

TEST(RunPerl, RefusesAnEntryScriptWithoutAnAbsolutePath) {
  ScratchDir install;
  putFile(install.path, "bin/KRV.pm", "print \"ran\\n\";\n");
  krvtest::RunOptions fromInstall;
  // From this folder "bin/KRV.pm" names a file that exists, so the refusal is due to the form of
  // the path and not to a missing script.
  fromInstall.cwd = install.path;
  for (const char *script : {"bin/KRV.pm", "-e"}) {
    // The "--" ends the driver's own options, so that "-e" is taken as the script name instead of
    // as an environment entry.
    auto result = runDriver({"--", script}, fromInstall);
    EXPECT_EQ(result.out, "") << script;
    EXPECT_EQ(result.err, "libkrv: RunPerl needs the entry script's absolute path in argv[1]\n" +
                              driverReport(255))
        << script;
  }
}

TEST(RunPerl, RunsOncePerProcess) {
  ScratchDir install;
  putFile(install.path, "bin/KRV.pm", "print \"ran\\n\";\n");
  auto result = runDriver({"-2", entryScript(install.path)});
  EXPECT_EQ(result.out, "ran\n");
  // Standard output is already /dev/null at the second call, so it is this text that shows the
  // refusal. The library's message comes before "second RunPerl returned" because the call is
  // evaluated before the driver prints that line.
  EXPECT_EQ(result.err, driverReport(0) +
                            "libkrv: RunPerl runs once per process\nsecond RunPerl returned 255\n");
}

}  // namespace
