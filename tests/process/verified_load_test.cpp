// SPDX-License-Identifier: ISC
// Verified loading through the real launcher and libkrv.so in a signed
// installation: code changed or added in the installation after the sweep is
// refused before it runs, and code that is signed loads exactly as under a
// plain perl.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "integrity/messages.h"
#include "krv_settings.h"
#include "krv_test_perl.h"
#include "tests/support/formatted.h"
#include "tests/support/harness.h"

namespace {

using krvtest::Installation;
using krvtest::makeInstallation;
using krvtest::putFile;
using krvtest::RunOptions;
using krvtest::RunResult;
using krvtest::Runtime;

// Where the system keeps JSON::XS, which the installations copy.
const std::string kSystemArch = krvtest::kPerlVendorArch;

// The build setting turns verified loading off; the refusals then do not happen.
#define SKIP_UNLESS_VERIFYING()                                \
  if (!krvtest::runningAsRoot()) GTEST_SKIP() << "needs root"; \
  if (!KRV_VERIFIED_LOADING) GTEST_SKIP() << "verified loading is off in this build"

std::string refusal(const std::string &path) { return krvtest::formatted(kLoadNotListed, path); }

// Copies files or folders of the system's Perl below DIR/lib64/perl.
void copyFromSystem(const Installation &installation, const std::vector<std::string> &relative) {
  for (const std::string &item : relative) {
    std::string target = installation.dir + "/lib64/perl/" + item;
    RunResult copied = krvtest::runCommand({"/bin/sh", "-c",
                                            "mkdir -p \"$(dirname \"$2\")\" && cp -R \"$1\" \"$2\"",
                                            "sh", kSystemArch + "/" + item, target});
    ASSERT_EQ(copied.exitCode, 0) << item << ": " << copied.err;
  }
}

const std::vector<std::string> kJsonXs = {"JSON/XS.pm", "auto/JSON/XS"};

// The scripts' opening in the tables below: a helper that writes a file,
// and a line that shows the script ran up to its loads.
const std::string kWriteThenLoad = R"(
sub put { my ($path, $text) = @_; open my $f, '>', $path or die "$path: $!"; print $f $text; close $f }
print "before\n";
)";

// A signed installation with the given entry script and files.
Installation signedInstallation(const std::string &script,
                                const std::vector<std::pair<std::string, std::string>> &files,
                                const std::vector<std::string> &fromSystem = {}) {
  Installation installation =
      makeInstallation({.runtime = Runtime::real, .sign = false, .entryScript = script});
  copyFromSystem(installation, fromSystem);
  for (const auto &[relative, content] : files) putFile(installation.dir, relative, content);
  krvtest::sign(installation);
  return installation;
}

// The installation's entry script on plain perl, started as the launcher
// starts it: from DIR, with the script's path and module folder spelt as the
// launcher spells them.
RunResult underPlainPerl(const std::string &dir, RunOptions options) {
  options.cwd = dir;
  options.recordVariable = false;
  return krvtest::runCommand({"/usr/bin/perl", "-I" + dir + "/lib64/perl", dir + "//bin/KRV.pm"},
                             options);
}

// The application changes or adds a file of its own installation and then
// loads it; even a caller that catches errors never sees the code run. The
// doors' table: each door has its rows here (the @INC hook, require and do by
// path, the XS door), a name changed and a name with nothing there.
TEST(VerifiedLoad, CodeChangedOrAddedAfterTheSweepIsRefusedBeforeItRuns) {
  SKIP_UNLESS_VERIFYING();
  struct Case {
    const char *name;
    std::string load;     // the script's last lines: change a file, then load it
    std::string refused;  // relative to DIR
    std::vector<std::string> fromSystem;
    const char *message = kLoadNotListed;
  } cases[] = {
      {"module added before its require",
       "put('lib64/perl/KRV/Added.pm', qq{print \"ADDED RAN\\n\"; 1;\\n});\n"
       "eval { require KRV::Added }; print \"survived\\n\";\n",
       "lib64/perl/KRV/Added.pm",
       {}},
      {"script run with do",
       "put('bin/tool', qq{print \"TOOL RAN\\n\"; 1;\\n}); do './bin/tool'; print "
       "\"survived\\n\";\n",
       "bin/tool",
       {}},
      {"unsigned module in a use lib folder",
       "mkdir 'lib64/extra'; put('lib64/extra/Extra.pm', qq{print \"EXTRA RAN\\n\"; 1;\\n});\n"
       "require lib; lib->import('lib64/extra'); require Extra;\n",
       "lib64/extra/Extra.pm",
       {}},
      {"AutoLoader file added",
       "mkdir 'lib64/perl/auto/KRV'; mkdir 'lib64/perl/auto/KRV/Late';\n"
       "put('lib64/perl/auto/KRV/Late/run.al', qq{package KRV::Late; sub run { print \"AL RAN\\n\" "
       "} 1;\\n});\n"
       "package KRV::Late; use AutoLoader 'AUTOLOAD'; run(); print \"survived\\n\";\n",
       "lib64/perl/auto/KRV/Late/run.al",
       {}},
      {"changed XS object",
       "open my $f, '>>', 'lib64/perl/auto/JSON/XS/XS.so' or die; print $f qq{\\0}; close $f;\n"
       "require JSON::XS; print \"XS RAN\\n\";\n",
       "lib64/perl/auto/JSON/XS/XS.so", kJsonXs},
      // A file that appears in a folder of DIR once the hook has searched
      // it (a hook of the application writes it, as a racing writer
      // would): Perl must not search again and open it unchecked.
      {"module that appears after the hook found nothing",
       "push @INC, sub { put('lib64/perl/KRV/Maybe.pm', qq{print \"MAYBE RAN\\n\"; 1;\\n}) "
       "if $_[1] eq 'KRV/Maybe.pm'; return };\n"
       "eval { require KRV::Maybe }; require KRV::Maybe; print \"survived\\n\";\n",
       "lib64/perl/KRV/Maybe.pm",
       {}},
      {"file for do that appears after the hook found nothing",
       "push @INC, sub { put('lib64/perl/KRV/Maybe.pl', qq{print \"MAYBE RAN\\n\"; 1;\\n}) "
       "if $_[1] eq 'KRV/Maybe.pl'; return };\n"
       "do 'KRV/Maybe.pl'; do 'KRV/Maybe.pl'; print \"survived\\n\";\n",
       "lib64/perl/KRV/Maybe.pl",
       {}},
      // Missing when DynaLoader maps it: never left to the loader to open by
      // path, where it may be back by then.
      {"XS object of the installation gone when mapped",
       "mkdir 'lib64/perl/auto'; mkdir 'lib64/perl/auto/Gone'; require DynaLoader;\n"
       "DynaLoader::dl_load_file(\"$ENV{DIR}/lib64/perl/auto/Gone/Gone.so\", 0); print "
       "\"survived\\n\";\n",
       "lib64/perl/auto/Gone/Gone.so",
       {},
       kLoadUnreadable},
      // Found in DIR but not to be opened (a socket), the name must not go
      // on to the module of that name in a later folder.
      {"module that cannot be read, found before another of its name",
       "use Socket; socket(my $s, PF_UNIX, SOCK_STREAM, 0) or die;\n"
       "bind($s, pack_sockaddr_un('lib64/perl/KRV/Other.pm')) or die \"bind: $!\";\n"
       "push @INC, 'lib64/later'; require KRV::Other; print \"survived\\n\";\n",
       "lib64/perl/KRV/Other.pm",
       {},
       kLoadUnreadable},
      // Perl prefers NAME.pmc to NAME.pm for every require and do of a
      // name ending in .pm, by path too; the .pmc is a file of DIR like
      // any other, also beside a link to a system module.
      {".pmc planted beside a module found through @INC",
       "put('lib64/perl/KRV/Late.pmc', qq{print \"PMC RAN\\n\"; 1;\\n});\n"
       "require KRV::Late; print \"survived\\n\";\n",
       "lib64/perl/KRV/Late.pmc",
       {}},
      {".pmc planted beside a module required by path",
       "put('lib64/perl/KRV/Late.pmc', qq{print \"PMC RAN\\n\"; 1;\\n});\n"
       "require \"$ENV{DIR}/lib64/perl/KRV/Late.pm\"; print \"survived\\n\";\n",
       "lib64/perl/KRV/Late.pmc",
       {}},
      {".pmc planted beside a module run with do by ./ path",
       "put('lib64/perl/KRV/Late.pmc', qq{print \"PMC RAN\\n\"; 1;\\n});\n"
       "do './lib64/perl/KRV/Late.pm'; print \"survived\\n\";\n",
       "lib64/perl/KRV/Late.pmc",
       {}},
      {".pmc planted beside a link to a system module, required by path",
       "symlink '" + std::string(krvtest::kPerlPrivLib) + "/Text/Abbrev.pm', 'lib64/perl/Linked.pm' or die;\n"
       "put('lib64/perl/Linked.pmc', qq{print \"PMC RAN\\n\"; 1;\\n});\n"
       "require \"$ENV{DIR}/lib64/perl/Linked.pm\"; print \"survived\\n\";\n",
       "lib64/perl/Linked.pmc",
       {}},
      {"module added behind a tied @INC that hides the hook",
       "package HidingInc; require Tie::Array; our @ISA = ('Tie::StdArray');\n"
       "sub FETCH { my $e = $_[0][$_[1]]; ref $e ? \"$ENV{DIR}/lib64/perl\" : $e }\n"
       "package main; my @kept = @INC; tie @INC, 'HidingInc'; @INC = @kept;\n"
       "put('lib64/perl/KRV/Added.pm', qq{print \"ADDED RAN\\n\"; 1;\\n});\n"
       "require KRV::Added; print \"survived\\n\";\n",
       "lib64/perl/KRV/Added.pm",
       {}},
      {"file by path that cannot be read",
       "use Socket; socket(my $s, PF_UNIX, SOCK_STREAM, 0) or die;\n"
       "bind($s, pack_sockaddr_un('bin/socket.pl')) or die \"bind: $!\";\n"
       "eval { require \"$ENV{DIR}/bin/socket.pl\" }; print \"survived\\n\";\n",
       "bin/socket.pl",
       {},
       kLoadUnreadable},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Installation installation =
        signedInstallation(kWriteThenLoad + c.load,
                           {{"lib64/perl/KRV/Late.pm", "1;\n"},
                            {"bin/tool", "1;\n"},
                            {"bin/config.pl", "1;\n"},
                            {"lib64/perl/auto/JSON/XS/XS.bs", ""},
                            {"lib64/later/KRV/Other.pm", "print \"LATER RAN\\n\"; 1;\n"}},
                           c.fromSystem);
    RunOptions options;
    options.env = std::vector<std::string>{"PATH=/usr/bin:/bin",
                                           "DIR=" + krvtest::realPath(installation.dir)};
    RunResult result = runLauncher(installation, options);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.out,
              "before\n" + krvtest::formatted(
                               c.message, krvtest::realPath(installation.dir) + "/" + c.refused));
  }
}

// A Perl source the sweep passed is compiled from the bytes it hashed: one
// changed since then runs as signed, whichever door loads it, and one
// removed is not found, as under perl.
TEST(VerifiedLoad, ASourceChangedAfterTheSweepRunsAsSignedAndOneRemovedIsNotFound) {
  SKIP_UNLESS_VERIFYING();
  struct Case {
    const char *name;
    std::string load;  // the script's last lines: change or remove a file, then load it
    std::string out;   // after "before\n"
    std::vector<std::string> fromSystem = {};
  } cases[] = {
      {"module rewritten before its require",
       "put('lib64/perl/KRV/Late.pm', qq{print \"LATE RAN\\n\"; 1;\\n});\n"
       "require KRV::Late; print \"survived\\n\";\n",
       "signed Late\nsurvived\n"},
      // A tied @INC that keeps what it is given: `use lib` puts DIR's
      // folder before the hook, where Perl itself would search first.
      {"module changed behind a tied @INC and use lib",
       "require Tie::Array; @TiedInc::ISA = ('Tie::StdArray');\n"
       "my @kept = @INC; tie @INC, 'TiedInc'; @INC = @kept;\n"
       "require lib; lib->import(\"$ENV{DIR}/lib64/perl\");\n"
       "put('lib64/perl/KRV/Late.pm', qq{print \"LATE RAN\\n\"; 1;\\n});\n"
       "require KRV::Late; print \"survived\\n\";\n",
       "signed Late\nsurvived\n"},
      {"module grown and required by absolute path",
       "put(\"$ENV{DIR}/lib64/perl/KRV/Late.pm\", qq{print \"LATE RAN\\n\"; 1;\\n} x 1000);\n"
       "require \"$ENV{DIR}/lib64/perl/KRV/Late.pm\"; print \"survived\\n\";\n",
       "signed Late\nsurvived\n"},
      {"file run with do by a relative name, emptied",
       "put('bin/config.pl', ''); print do './bin/config.pl', \"\\n\";\n", "42\n"},
      {"Safe->rdo of a changed file",
       "put('bin/config.pl', qq{7 * 7;\\n});\n"
       "require Safe; print Safe->new->rdo(\"$ENV{DIR}/bin/config.pl\"), \"\\n\";\n",
       "42\n"},
      {"changed .bs file",
       "put('lib64/perl/auto/JSON/XS/XS.bs', qq{print \"BS RAN\\n\";\\n});\n"
       "require JSON::XS; print \"XS RAN\\n\";\n",
       "XS RAN\n", kJsonXs},
      {"module removed",
       "unlink 'lib64/perl/KRV/Late.pm' or die;\n"
       "eval { require KRV::Late }; print $@ =~ m{^Can't locate KRV/Late.pm in \\@INC} ? "
       "\"not found\\n\" : \"found: $@\\n\";\n",
       "not found\n"},
      // Nothing there, and no folder of DIR to hold it: Perl's and the
      // loader's own "not found", not a refusal.
      {"file required by path from a folder that is not there",
       "eval { require \"$ENV{DIR}/lib64/gone/Gone.pm\" };\n"
       "print $@ =~ m{^Can't locate \\Q$ENV{DIR}\\E/lib64/gone/Gone.pm at } ? \"not found\\n\" : "
       "\"found: $@\\n\";\n",
       "not found\n"},
      {"XS object mapped from a folder that is not there",
       "require DynaLoader;\n"
       "print defined DynaLoader::dl_load_file(\"$ENV{DIR}/lib64/perl/auto/Gone/Gone.so\", 0) ? "
       "\"mapped\\n\" : \"not found\\n\";\n",
       "not found\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Installation installation =
        signedInstallation(kWriteThenLoad + c.load,
                           {{"lib64/perl/KRV/Late.pm", "print \"signed Late\\n\"; 1;\n"},
                            {"bin/config.pl", "6 * 7;\n"},
                            {"lib64/perl/auto/JSON/XS/XS.bs", ""}},
                           c.fromSystem);
    RunOptions options;
    options.env = std::vector<std::string>{"PATH=/usr/bin:/bin",
                                           "DIR=" + krvtest::realPath(installation.dir)};
    RunResult result = runLauncher(installation, options);
    EXPECT_EQ(result.out, "before\n" + c.out);
    EXPECT_EQ(result.exitCode, 0);
  }
}

// Whoever may rename DIR (its owner in a sticky /tmp, the owner of the folder
// above it) moves it after the sweep: its files are still the installation's
// under their new path, and DIR's old name, now a link to a tree others can
// write, leads out of the installation.
TEST(VerifiedLoad, TheInstallationMovedAfterTheSweepIsStillChecked) {
  SKIP_UNLESS_VERIFYING();
  const std::string moveThenLoad =
      kWriteThenLoad + "rename $ENV{DIR}, \"$ENV{DIR}.old\" or die \"rename: $!\";\n";
  struct Case {
    const char *name;
    std::string load;  // the script's last lines, run once DIR has moved
    std::string out;   // after "before\n", with DIR for the installation's old path
  } cases[] = {
      {"a file changed in the moved installation, run by its relative name",
       "put('bin/tool', qq{print \"TOOL RAN\\n\"; 1;\\n}); do './bin/tool'; print "
       "\"survived\\n\";\n",
       krvtest::formatted(kLoadNotListed, "DIR.old/bin/tool")},
      {"a module added to a relative folder of the moved installation",
       "mkdir 'lib64/extra'; put('lib64/extra/Extra.pm', qq{print \"EXTRA RAN\\n\"; 1;\\n});\n"
       "push @INC, 'lib64/extra'; require Extra; print \"survived\\n\";\n",
       krvtest::formatted(kLoadNotListed, "DIR.old/lib64/extra/Extra.pm")},
      {"DIR's name linked to a tree others can write",
       "my $evil = \"$ENV{DIR}.evil\"; mkdir $evil; mkdir \"$evil/$_\" for qw(lib64 lib64/perl "
       "lib64/perl/KRV);\n"
       "chmod 0777, $evil; put(\"$evil/lib64/perl/KRV/Evil.pm\", qq{print \"EVIL RAN\\n\"; "
       "1;\\n});\n"
       "symlink $evil, $ENV{DIR} or die; require KRV::Evil; print \"survived\\n\";\n",
       krvtest::formatted(kLoadUnreadable, "DIR")},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Installation installation = signedInstallation(moveThenLoad + c.load, {});
    std::string dir = krvtest::realPath(installation.dir);
    RunOptions options;
    options.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "DIR=" + dir};
    RunResult result = runLauncher(installation, options);
    std::string expected = c.out;
    expected.replace(expected.find("DIR"), 3, dir);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.out, "before\n" + expected);
  }
}

// A refusal is reported like the launcher's own failures: the status
// message first, when status reporting is on.
TEST(VerifiedLoad, ARefusalWritesItsStatusMessage) {
  SKIP_UNLESS_VERIFYING();
  Installation installation = signedInstallation(
      "open my $f, '>>', 'lib64/perl/KRV/Late.pm' or die; print $f qq{print 1;\\n}; close $f;\n"
      "require KRV::Late;\n",
      {{"lib64/perl/KRV/Signed.pm", "1;\n"}});
  krvtest::makeStatusFile(installation.root);
  RunOptions options;
  options.args = {"-rs"};
  RunResult result = runLauncher(installation, options);
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(result.out, refusal(krvtest::realPath(installation.dir) + "/lib64/perl/KRV/Late.pm"));
  std::string status = krvtest::readFile(krvtest::statusFilePath(installation.root));
  EXPECT_EQ(status.substr(0, status.find('\n') + 1), kStatusLoadNotListed);
}

// What the loaded code sees of its own names and data, printed by a script
// that runs once through the launcher and once under plain perl.
constexpr char kFidelityScript[] = R"(use strict; use warnings;
$SIG{__WARN__} = sub { print "warn: $_[0]" };
use lib "lib64/extra";
use KRV::Probe;
use KRV::Compiled;
use KRV::Auto;
use Extra;
print "script: $0 ", __FILE__, " line ", __LINE__, "\n";
print "probe: ", KRV::Probe::where(), "\n";
print "data: ", KRV::Probe::data();
KRV::Probe::warns();
eval { KRV::Probe::dies() }; print "die: $@";
print "again: ", (require KRV::Probe), "\n";
print "extra: ", Extra::where(), "\n";
print "compiled: ", KRV::Compiled::kind(), "\n";
print "autoloaded: ", KRV::Auto::hello(), "\n";
for (1 .. 2) { my $ok = eval { require KRV::Dies; 1 }; print "dies: ", $ok ? "ok\n" : $@ }
for (1 .. 2) { my $ok = eval { require "$ENV{DIR}/lib64/perl/KRV/AbsDies.pl"; 1 }; print "absdies: ", $ok ? "ok\n" : $@ }
print "abs: ", (require "$ENV{DIR}/lib64/perl/KRV/Abs.pl"), " ", (require "$ENV{DIR}/lib64/perl/KRV/Abs.pl"), "\n";
my $tool = do "./bin/tool"; print "do: $tool\n";
require threads; print "thread: ", threads->create(sub { require KRV::InThread; KRV::InThread::where() })->join, "\n";
require Safe; print "rdo: ", Safe->new->rdo("$ENV{DIR}/bin/config.pl"), "\n";
sub descriptors { opendir my $d, "/proc/self/fd" or die; scalar grep { /^\d/ } readdir $d }
my $before = descriptors();
for (1 .. 2) { my $ok = eval { require "$ENV{DIR}/lib64/perl/KRV/Syntax.pl"; 1 }; print "syntax: ", $ok ? "ok\n" : $@ }
for (1 .. 2) { my $ok = eval { require "$ENV{DIR}/lib64/perl/KRV/Croaks.pl"; 1 }; print "croaks: ", $ok ? "ok\n" : $@ }
print "descriptors left: ", descriptors() - $before, "\n";
print "bom: ", (require "$ENV{DIR}/lib64/perl/KRV/Bom.pl"), "\n";
print "data by path: ", (do "./bin/data"), "\n";
print "compiled by path: ", (do "$ENV{DIR}/lib64/perl/KRV/PathCompiled.pm"), " ", (require "./lib64/perl/KRV/PathCompiled.pm"), "\n";
for my $name ("$ENV{DIR}/bin/none.pl", "./bin/none.pl", "$ENV{DIR}/bin") {
  $@ = 'x'; $! = 0; my $r = do $name; print "do missing: ", defined $r ? 'defined' : 'undef', " [$@] [$!]\n";
  eval { require $name }; print "require missing: $@";
}
print "INC: $_ => ", $INC{$_} // 'undef', "\n" for grep { /KRV|Extra|tool|data/ && !/InThread/ } sort keys %INC;
print "other INC: ", join(' ', grep { !/\.pm$|KRV|Extra|tool|data/ } sort keys %INC), "\n";
)";

const std::vector<std::pair<std::string, std::string>> kFidelityFiles = {
    {"lib64/perl/KRV/Probe.pm",
     "package KRV::Probe;\n"
     "sub where { my @c = caller(0); __FILE__ . ':' . __LINE__ . \" called from $c[1]:$c[2]\" }\n"
     "sub data { local $/; scalar <DATA> }\n"
     "sub warns { warn 'warned' }\n"
     "sub dies { die 'died' }\n"
     "1;\n__DATA__\ndata of the probe\n"},
    {"lib64/extra/Extra.pm", "package Extra;\nsub where { __FILE__ . ':' . __LINE__ }\n1;\n"},
    {"lib64/perl/KRV/Compiled.pm", "package KRV::Compiled; sub kind { 'pm' } 1;\n"},
    {"lib64/perl/KRV/Compiled.pmc", "package KRV::Compiled; sub kind { 'pmc' } 1;\n"},
    {"lib64/perl/KRV/PathCompiled.pm", "'pm';\n"},
    {"lib64/perl/KRV/PathCompiled.pmc", "'pmc';\n"},
    {"lib64/perl/KRV/Auto.pm", "package KRV::Auto;\nuse AutoLoader 'AUTOLOAD';\n1;\n"},
    {"lib64/perl/auto/KRV/Auto/hello.al",
     "package KRV::Auto;\nsub hello { my @c = caller; __FILE__ . ':' . __LINE__ . \" from $c[1]\" "
     "}\n1;\n"},
    {"lib64/perl/KRV/Dies.pm", "package KRV::Dies;\n\ndie 'dies here';\n1;\n"},
    {"lib64/perl/KRV/AbsDies.pl", "\ndie 'dies here too';\n"},
    {"lib64/perl/KRV/Abs.pl", "__FILE__ . ':' . __LINE__;\n"},
    {"bin/tool", "my @c = caller; __FILE__ . ':' . __LINE__ . \" from $c[1]\";\n"},
    {"bin/config.pl", "6 * 7;\n"},
    {"lib64/perl/KRV/InThread.pm",
     "package KRV::InThread;\nsub where { __FILE__ . ':' . __LINE__ }\n1;\n"},
    {"lib64/perl/KRV/Syntax.pl", "sub {\n"},
    {"lib64/perl/KRV/Croaks.pl", "BEGIN { die \"croaked\\n\" }\n1;\n"},
    {"lib64/perl/KRV/Bom.pl", "\xEF\xBB\xBF__FILE__ . ':' . __LINE__;\n"},
    {"bin/data",
     "package KRV::Data;\n"
     "join ' ', tell(DATA), -s DATA, do { seek DATA, 0, 0; length join '', <DATA> };\n"
     "__DATA__\ndata read by path\n"},
};

TEST(VerifiedLoad, SignedCodeSeesItsNamesDataAndErrorsAsUnderPlainPerl) {
  if (!krvtest::runningAsRoot()) GTEST_SKIP() << "needs root";
  Installation installation = signedInstallation(kFidelityScript, kFidelityFiles);
  std::string dir = krvtest::realPath(installation.dir);
  RunOptions options;
  options.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "DIR=" + dir};
  RunResult launched = runLauncher(installation, options);
  EXPECT_EQ(launched.exitCode, 0);
  RunResult plain = underPlainPerl(dir, options);
  ASSERT_EQ(plain.exitCode, 0) << plain.err;
  EXPECT_NE(plain.out.find("compiled: pmc\n"), std::string::npos) << plain.out;
  EXPECT_EQ(launched.out, plain.out);
}

// DATA's descriptor stands where Perl's buffered read left it and reads the
// bytes that were checked: sysread, a handle opened on its number and its
// size give what they give under perl, also once the file has changed on
// disk (which plain perl would then read).
TEST(VerifiedLoad, DataThroughItsDescriptorReadsTheCheckedBytesWherePerlLeftThem) {
  SKIP_UNLESS_VERIFYING();
  // Past perl's 8 KB buffer, so that the descriptor stands inside the data.
  std::string data;
  for (int line = 0; line < 2000; ++line) data += krvtest::formatted("line %04d\n", line);
  const char *script = R"(use KRV::Big;
if ($ENV{CHANGE}) {
  my $path = $INC{'KRV/Big.pm'}; open my $f, '<', $path or die; local $/; my $text = <$f>;
  $text =~ s/line/LINE/g; open $f, '+<', $path or die; print $f $text; close $f;
}
print "first: ", scalar <KRV::Big::DATA>;
sysread(KRV::Big::DATA, my $raw, 10) // die "sysread: $!"; print "sysread: [$raw]\n";
open my $same, '<&=', fileno(KRV::Big::DATA) or die "by number: $!";
read $same, my $more, 10; print "by number: [$more]\n";
print "next: ", scalar <KRV::Big::DATA>;
print "size: ", -s KRV::Big::DATA, "\n";
sysseek KRV::Big::DATA, 0, 0; sysread KRV::Big::DATA, my $start, 15; print "start: [$start]\n";
)";
  Installation installation = signedInstallation(
      script, {{"lib64/perl/KRV/Big.pm", "package KRV::Big;\n1;\n__DATA__\n" + data}});
  std::string dir = krvtest::realPath(installation.dir);
  RunOptions options;
  options.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "DIR=" + dir};
  RunResult plain = underPlainPerl(dir, options);
  ASSERT_EQ(plain.exitCode, 0) << plain.err;
  ASSERT_NE(plain.out.find("sysread: [ne 0816\nli]\n"), std::string::npos) << plain.out;
  options.env->push_back("CHANGE=1");
  RunResult launched = runLauncher(installation, options);
  EXPECT_EQ(launched.out, plain.out);
  EXPECT_EQ(launched.exitCode, 0);
  // Plain perl reads the changed file: the case can tell the two apart.
  EXPECT_NE(underPlainPerl(dir, options).out, plain.out);
}

// A source reaches the compiler as bytes whatever input layers the caller
// asks for: a UTF-8 literal and its DATA keep their length in bytes, as under
// perl, for a module of DIR, one outside it and a file required by path.
TEST(VerifiedLoad, SourcesCompileAsBytesWhateverTheCallersInputLayers) {
  if (!krvtest::runningAsRoot()) GTEST_SKIP() << "needs root";
  auto text = [](const std::string &package) {
    return "package " + package +
           ";\nsub lengths { length('\xC3\xA9') . ' ' . length(scalar <DATA>) }\n1;\n"
           "__DATA__\n\xC3\xA9\n";
  };
  const std::string body = R"(use lib "$ENV{OUTSIDE}";
use KRV::Text; use Outside::Text;
require "$ENV{DIR}/lib64/perl/KRV/TextByPath.pl";
print "$_: ", $_->lengths, "\n" for qw(KRV::Text Outside::Text KRV::TextByPath);
)";
  struct Case {
    const char *name;
    std::string firstLine;
    std::string variable;
  } cases[] = {
      {"use open", "use open qw(:std :encoding(UTF-8));\n", "KRVTEST_NONE=1"},
      {"PERL_UNICODE", "", "PERL_UNICODE=SD"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Installation installation = signedInstallation(
        c.firstLine + body, {{"lib64/perl/KRV/Text.pm", text("KRV::Text")},
                             {"lib64/perl/KRV/TextByPath.pl", text("KRV::TextByPath")}});
    putFile(installation.root, "outside/Outside/Text.pm", text("Outside::Text"));
    std::string dir = krvtest::realPath(installation.dir);
    RunOptions options;
    options.env =
        std::vector<std::string>{"PATH=/usr/bin:/bin", "DIR=" + dir, c.variable,
                                 "OUTSIDE=" + krvtest::realPath(installation.root) + "/outside"};
    RunResult launched = runLauncher(installation, options);
    EXPECT_EQ(launched.exitCode, 0);
    RunResult plain = underPlainPerl(dir, options);
    ASSERT_EQ(plain.out, "KRV::Text: 2 3\nOutside::Text: 2 3\nKRV::TextByPath: 2 3\n") << plain.err;
    EXPECT_EQ(launched.out, plain.out);
  }
}

// Real XS modules of Debian copied into the installation load from their
// checked copies and work.
TEST(VerifiedLoad, DbiWithSqliteAndJsonXsWorkFromTheInstallation) {
  SKIP_UNLESS_VERIFYING();
  const char *script = R"(use strict; use warnings;
use DBI; use JSON::XS;
my $db = DBI->connect('dbi:SQLite:dbname=:memory:', '', '', { RaiseError => 1 });
$db->do('create table t (n integer, s text)');
$db->do('insert into t values (?, ?)', undef, $_, "row $_") for 1 .. 3;
my $rows = $db->selectall_arrayref('select n, s from t order by n');
print JSON::XS->new->canonical->encode({ rows => $rows }), "\n";
print "from DIR: ", join(' ', map { index($INC{$_}, $ENV{DIR}) == 0 ? 1 : 0 }
                                  qw(DBI.pm DBD/SQLite.pm JSON/XS.pm)), "\n";
open my $maps, '<', '/proc/self/maps' or die;
my @lines = <$maps>;
my %copies = map { m{ /\S+/krv-load\.[^/]+/(\S+)$} ? ($1 => 1) : () } grep { / r-xp / } @lines;
my %byPath = map { m{ (/\S+)$} ? ($1 => 1) : () } grep { index($_, $ENV{DIR}) >= 0 } @lines;
print "copies mapped: ", join(' ', sort keys %copies), "\n";
print "mapped by path: ", join(' ', sort keys %byPath), "\n";
)";
  Installation installation = signedInstallation(
      script, {},
      {"DBI.pm", "DBI", "auto/DBI", "DBD", "auto/DBD/SQLite", "JSON/XS.pm", "auto/JSON/XS"});
  std::string dir = krvtest::realPath(installation.dir);
  RunOptions options;
  options.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "DIR=" + dir};
  RunResult result = runLauncher(installation, options);
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.out,
            "{\"rows\":[[1,\"row 1\"],[2,\"row 2\"],[3,\"row 3\"]]}\nfrom DIR: 1 1 1\n"
            "copies mapped: lib64/libkrv.so lib64/perl/auto/DBD/SQLite/SQLite.so "
            "lib64/perl/auto/DBI/DBI.so lib64/perl/auto/JSON/XS/XS.so\nmapped by path: " +
                dir + "/krv-launcher\n");
}

// An object that needs another beside it ($ORIGIN): both are mapped from
// checked copies, the one needed first, and a change to either is refused.
TEST(VerifiedLoad, ALibraryAnObjectNeedsFromTheInstallationIsCheckedToo) {
  SKIP_UNLESS_VERIFYING();
  const std::string script = R"(
my $folder = "$ENV{DIR}/lib64/perl/auto/Dep";
if (@ARGV && $ARGV[-1] eq 'change') {
    open my $f, '>>', "$folder/libkrvtestdep.so" or die; print $f "\0"; close $f;
}
require DynaLoader;
my $handle = DynaLoader::dl_load_file("$folder/libkrvtestneedsdep.so", 0)
    or die DynaLoader::dl_error();
print "symbol: ", (DynaLoader::dl_find_symbol($handle, 'krvTestNeedsDep') ? 'found' : 'missing'), "\n";
open my $maps, '<', '/proc/self/maps' or die;
my @lines = <$maps>;
my %copies = map { m{ /\S+/krv-load\.[^/]+/(\S+)$} ? ($1 => 1) : () } grep { / r-xp / } @lines;
print "copies mapped: ", join(' ', sort keys %copies), "\n";
print "by path: ", scalar(grep { index($_, "$folder/") >= 0 } @lines), "\n";
)";
  Installation installation = signedInstallation(script, {});
  std::string dir = krvtest::realPath(installation.dir);
  for (const char *object : {"libkrvtestdep.so", "libkrvtestneedsdep.so"}) {
    putFile(installation.dir, std::string("lib64/perl/auto/Dep/") + object,
            krvtest::readFile(std::string(KRV_TEST_OBJECTS_DIR) + "/" + object));
  }
  krvtest::sign(installation);
  RunOptions options;
  options.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "DIR=" + dir};
  RunResult result = runLauncher(installation, options);
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.out,
            "symbol: found\ncopies mapped: lib64/libkrv.so lib64/perl/auto/Dep/libkrvtestdep.so "
            "lib64/perl/auto/Dep/libkrvtestneedsdep.so\nby path: 0\n");

  options.args = {"change"};
  result = runLauncher(installation, options);
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(result.out, refusal(dir + "/lib64/perl/auto/Dep/libkrvtestdep.so"));
}

// What Perl compiles is what was checked: a file that rewrites its own
// tail while Perl is still reading it (beyond Perl's read buffer) runs as
// signed, through every door, where plain perl compiles the new tail.
TEST(VerifiedLoad, AFileChangedAfterItsCheckIsNotWhatRuns) {
  if (!krvtest::runningAsRoot()) GTEST_SKIP() << "needs root";
  // At BEGIN, the file's last lines are rewritten on disk with text of the
  // same length; 64 KB of comment lie between.
  auto selfChanging = [](const std::string &package) {
    std::string padding;
    for (int line = 0; line < 1024; ++line) padding += "#" + std::string(63, '-') + "\n";
    return "package " + package +
           ";\n"
           "BEGIN { my $f = (caller(0))[1]; open my $h, '+<', $f or die \"$f: $!\";\n"
           "  seek $h, -35, 2; print $h \"BEGIN { our \\$tail = 'changed' }\\n1;\\n\"; close $h }\n"
           "my $after = 1;\n" +
           padding + "BEGIN { our $tail = 'checked' }\n1;\n";
  };
  const std::string script = R"(use KRV::Found;
require "$ENV{DIR}/lib64/perl/KRV/ByPath.pl";
print "script: $main::tail\nfound: $KRV::Found::tail\nby path: $KRV::ByPath::tail\n";
)" + selfChanging("main");
  // Each run changes its files: one installation each.
  for (bool launched : {true, false}) {
    SCOPED_TRACE(launched ? "through the launcher" : "on plain perl");
    Installation installation =
        signedInstallation(script, {{"lib64/perl/KRV/Found.pm", selfChanging("KRV::Found")},
                                    {"lib64/perl/KRV/ByPath.pl", selfChanging("KRV::ByPath")}});
    std::string dir = krvtest::realPath(installation.dir);
    RunOptions options;
    options.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "DIR=" + dir};
    RunResult result = launched ? runLauncher(installation, options) : underPlainPerl(dir, options);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    // Plain perl compiles what was written: the case can tell the two apart.
    const char *tail = launched && KRV_VERIFIED_LOADING ? "checked" : "changed";
    EXPECT_EQ(result.out,
              krvtest::formatted("script: %s\nfound: %s\nby path: %s\n", tail, tail, tail));
  }
}

// No memory file stays open once its file is loaded (the entry script's and
// an XS object's included), and none reaches a program the application runs.
TEST(VerifiedLoad, NoMemoryFileIsKeptOnceLoadedOrInherited) {
  SKIP_UNLESS_VERIFYING();
  const char *script = R"(use JSON::XS; use KRV::Late;
sub memoryFiles { opendir my $d, "/proc/$_[0]/fd" or die; scalar grep { (readlink("/proc/$_[0]/fd/$_") // '') =~ m{^/memfd:} } readdir $d }
print "here: ", memoryFiles($$), "\n";
print "child: ", `/bin/sh -c 'ls -l /proc/self/fd/ | grep -c memfd:'`;
)";
  Installation installation =
      signedInstallation(script, {{"lib64/perl/KRV/Late.pm", "1;\n"}}, kJsonXs);
  RunResult result = runLauncher(installation);
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.out, "here: 0\nchild: 0\n");
}

// A forked child that loads a changed module is refused on its own; the
// application's process goes on and sees its status.
TEST(VerifiedLoad, AForkedChildIsRefusedAloneWithStatusOne) {
  SKIP_UNLESS_VERIFYING();
  const std::string script = R"(
$| = 1;
my $child = fork;
if ($child == 0) {
    open my $f, '>>', 'lib64/perl/KRV/Late.pm' or die; print $f "print 1;\n"; close $f;
    require KRV::Late;
    print "child survived\n";
    exit 0;
}
waitpid $child, 0;
print "child status: ", $? >> 8, "\n";
)";
  // Late.pm comes after the sweep, beside a module that was there.
  Installation installation = signedInstallation(script, {{"lib64/perl/KRV/Signed.pm", "1;\n"}});
  RunResult result = runLauncher(installation);
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.out, refusal(krvtest::realPath(installation.dir) + "/lib64/perl/KRV/Late.pm") +
                            "child status: 1\n");
}

}  // namespace

namespace {

// A script that maps the object named by OBJECT, after appending a byte to
// the file named by CHANGE, when given, and says how it went.
constexpr char kLoadObject[] = R"(
if ($ENV{CHANGE}) { open my $f, '>>', $ENV{CHANGE} or die "$ENV{CHANGE}: $!"; print $f "\0"; close $f }
require DynaLoader;
my $handle = DynaLoader::dl_load_file($ENV{OBJECT}, 0);
print $handle ? "loaded\n" : "not loaded: " . DynaLoader::dl_error() . "\n";
)";

std::string fixture(const std::string &name) {
  return krvtest::readFile(std::string(KRV_TEST_OBJECTS_DIR) + "/" + name);
}

std::vector<std::string> leavesAndChain() {
  std::vector<std::string> names = {"libkrvtestwide.so"};
  for (int i = 1; i <= 33; ++i) names.push_back("libkrvtestleaf" + std::to_string(i) + ".so");
  for (int i = 0; i <= 9; ++i) names.push_back("libkrvtestchain" + std::to_string(i) + ".so");
  return names;
}

// Each layout of the libraries an XS object of the installation needs: with
// everything signed it loads as under perl; a library changed after signing
// is refused before the object maps, wherever the loader would find it.
TEST(VerifiedLoad, EveryLibraryAnObjectNeedsComesFromCheckedBytesOrTheLoadIsRefused) {
  SKIP_UNLESS_VERIFYING();
  const std::string zlib = krvtest::realPath("/lib/x86_64-linux-gnu/libz.so.1");
  if (zlib.empty()) GTEST_SKIP() << "no /lib/x86_64-linux-gnu/libz.so.1 here";
  struct Case {
    const char *name;
    std::string folder;                // of the objects, relative to DIR
    std::vector<std::string> objects;  // fixtures put in folder; the first is mapped
    std::string change;                // relative to DIR; "" loads as under perl
    bool bound = false;                // mapped by its path through a bind mount of DIR
  } cases[] = {
      {"a helper without a soname, found through $ORIGIN",
       "lib64/perl/auto/NoSoname",
       {"libkrvtestneedsnosoname.so", "libkrvtestnosoname.so"},
       ""},
      {"a helper without a soname changed",
       "lib64/perl/auto/NoSoname",
       {"libkrvtestneedsnosoname.so", "libkrvtestnosoname.so"},
       "lib64/perl/auto/NoSoname/libkrvtestnosoname.so"},
      {"a system library linked into lib64", "lib64", {"libkrvtestneedssystem.so"}, ""},
      {"a helper named by its path", "lib64/perl/auto/ByPath", {"libkrvtestneedsbypath.so"}, ""},
      {"a helper named by its path changed",
       "lib64/perl/auto/ByPath",
       {"libkrvtestneedsbypath.so"},
       "lib64/libkrvtestbypath.so"},
      {"34 libraries needed and a chain 10 deep", "lib64/perl/auto/Wide", leavesAndChain(), ""},
      {"the 33rd library needed changed", "lib64/perl/auto/Wide", leavesAndChain(),
       "lib64/perl/auto/Wide/libkrvtestleaf33.so"},
      {"the deepest of a chain 10 deep changed", "lib64/perl/auto/Wide", leavesAndChain(),
       "lib64/perl/auto/Wide/libkrvtestchain0.so"},
      {"through a bind mount of DIR",
       "lib64/perl/auto/NoSoname",
       {"libkrvtestneedsnosoname.so", "libkrvtestnosoname.so"},
       "",
       true},
      {"through a bind mount of DIR, its helper changed",
       "lib64/perl/auto/NoSoname",
       {"libkrvtestneedsnosoname.so", "libkrvtestnosoname.so"},
       "lib64/perl/auto/NoSoname/libkrvtestnosoname.so",
       true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Installation installation = signedInstallation(kLoadObject, {});
    std::string dir = krvtest::realPath(installation.dir);
    for (const std::string &object : c.objects) {
      putFile(installation.dir, c.folder + "/" + object, fixture(object));
    }
    putFile(installation.dir, "lib64/libkrvtestbypath.so",
            fixture("bypath/lib64/libkrvtestbypath.so"));
    ASSERT_EQ(symlink(zlib.c_str(), (installation.dir + "/lib64/libz.so.1").c_str()), 0);
    krvtest::sign(installation);
    // The bind mount in the launcher's own mount namespace only.
    const std::string bound = krvtest::realPath(installation.root) + "/bound";
    const std::string shownDir = c.bound ? bound : dir;
    RunOptions options;
    options.env = std::vector<std::string>{"PATH=/usr/bin:/bin",
                                           "OBJECT=" + dir + "/" + c.folder + "/" + c.objects[0]};
    if (c.bound) {
      krvtest::makeDirectories(bound);
      options.env->back() = "OBJECT=" + bound + "/" + c.folder + "/" + c.objects[0];
      options.childSetup = [dir, bound] {
        return unshare(CLONE_NEWNS) == 0 &&
               mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
               mount(dir.c_str(), bound.c_str(), nullptr, MS_BIND, nullptr) == 0;
      };
    }
    if (!c.change.empty()) {
      options.env->push_back("CHANGE=" + dir + "/" + c.change);
      RunResult result = runLauncher(installation, options);
      EXPECT_EQ(result.exitCode, 1);
      EXPECT_EQ(result.out, refusal(shownDir + "/" + c.change));
      continue;
    }
    RunResult launched = runLauncher(installation, options);
    RunOptions plainOptions = options;
    plainOptions.childSetup = {};
    plainOptions.env->at(1) = "OBJECT=" + dir + "/" + c.folder + "/" + c.objects[0];
    plainOptions.cwd = dir;
    plainOptions.recordVariable = false;
    RunResult plain = krvtest::runCommand({"/usr/bin/perl", dir + "//bin/KRV.pm"}, plainOptions);
    EXPECT_EQ(plain.out, "loaded\n");
    EXPECT_EQ(launched.out, plain.out);
    EXPECT_EQ(launched.exitCode, 0);
  }
}

// An XS object of the installation that is a link to a system object only
// root can change is mapped by that object's own path: its $ORIGIN is the
// system's folder, and a library written beside the link after the sweep is
// never what it gets.
TEST(VerifiedLoad, ALinkToASystemObjectLoadsByItsRealPathAndItsLibrariesFromThere) {
  SKIP_UNLESS_VERIFYING();
  const std::string gconv = "/usr/lib/x86_64-linux-gnu/gconv";
  if (krvtest::realPath(gconv + "/EUC-JISX0213.so").empty()) {
    GTEST_SKIP() << "no " << gconv << "/EUC-JISX0213.so here";
  }
  const std::string script = R"(
my $folder = "$ENV{DIR}/lib64/perl/auto/Gconv";
open my $in, '<', $ENV{PLANTED} or die; open my $out, '>', "$folder/libJISX0213.so" or die;
binmode $in; binmode $out; print $out do { local $/; <$in> }; close $out;
require DynaLoader;
my $handle = DynaLoader::dl_load_file("$folder/EUC-JISX0213.so", 0);
print $handle ? "loaded\n" : "not loaded: " . DynaLoader::dl_error() . "\n";
open my $maps, '<', '/proc/self/maps' or die;
my %mapped = map { m{ (/\S+JISX0213\S*)$} ? ($1 => 1) : () } <$maps>;
print "mapped: ", join(' ', sort keys %mapped), "\n";
)";
  Installation installation = signedInstallation(script, {});
  std::string dir = krvtest::realPath(installation.dir);
  krvtest::makeDirectories(installation.dir + "/lib64/perl/auto/Gconv");
  ASSERT_EQ(symlink((gconv + "/EUC-JISX0213.so").c_str(),
                    (installation.dir + "/lib64/perl/auto/Gconv/EUC-JISX0213.so").c_str()),
            0);
  krvtest::sign(installation);
  RunOptions options;
  options.env = std::vector<std::string>{
      "PATH=/usr/bin:/bin", "DIR=" + dir,
      "PLANTED=" + std::string(KRV_TEST_OBJECTS_DIR) + "/libkrvtestdep.so"};
  RunResult result = runLauncher(installation, options);
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.out, "loaded\nmapped: " + krvtest::realPath(gconv + "/EUC-JISX0213.so") + " " +
                            krvtest::realPath(gconv + "/libJISX0213.so") + "\n");
}

// A daemon closes every descriptor above 2 before it loads each of two XS
// objects of the installation: each still gets its own object.
TEST(VerifiedLoad, AnObjectsNameIsNeverReusedWhateverTheApplicationCloses) {
  SKIP_UNLESS_VERIFYING();
  const char *script = R"(use POSIX ();
sub closeAll { POSIX::close($_) for 3 .. 255 }
closeAll(); require JSON::XS;
closeAll(); require Clone;
print JSON::XS->new->encode(Clone::clone([6, 7])), "\n";
)";
  Installation installation =
      signedInstallation(script, {}, {"JSON/XS.pm", "auto/JSON/XS", "Clone.pm", "auto/Clone"});
  std::string dir = krvtest::realPath(installation.dir);
  RunOptions plainOptions;
  plainOptions.cwd = dir;
  plainOptions.recordVariable = false;
  RunResult plain = krvtest::runCommand(
      {"/usr/bin/perl", "-I" + dir + "/lib64/perl", dir + "//bin/KRV.pm"}, plainOptions);
  ASSERT_EQ(plain.out, "[6,7]\n") << plain.err;
  RunResult launched = runLauncher(installation);
  EXPECT_EQ(launched.out, plain.out);
  EXPECT_EQ(launched.exitCode, 0);
}

}  // namespace
