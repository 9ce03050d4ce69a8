// SPDX-License-Identifier: ISC
// krv-bundle: real programs bundled and run through the real launcher give
// what the same program gives under the system's perl, also with the
// system's module folders out of sight (so the bundle is all they load
// outside perl's core); and every input it refuses leaves DIR as it was.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "launcher/messages.h"
#include "tests/support/harness.h"
#include "tools/krv-sign/messages.h"

namespace {

using krvtest::RunOptions;
using krvtest::RunResult;
using krvtest::TempDir;

std::string fixture(const std::string &name) {
  return krvtest::sourceDir() + "/tests/tools/fixtures/bundle/" + name;
}

RunResult bundle(const std::vector<std::string> &arguments, const std::string &cwd = "/") {
  std::vector<std::string> command = {KRV_BUNDLE_BINARY};
  command.insert(command.end(), arguments.begin(), arguments.end());
  RunOptions options;
  options.cwd = cwd;
  options.timeoutSeconds = 240;
  return krvtest::runCommand(command, options);
}

// The system perl's vendor and site folders that exist here: where the
// modules a bundle copies come from.
const std::vector<std::string> &moduleFolders() {
  static const std::vector<std::string> folders = [] {
    RunResult config = krvtest::runCommand(
        {KRV_PERL, "-MConfig", "-e",
         "print qq{$_\\n} for grep { -d } @Config{qw(vendorlibexp vendorarchexp sitelibexp "
         "sitearchexp)}"});
    std::vector<std::string> found;
    std::size_t at = 0;
    for (std::size_t end; (end = config.out.find('\n', at)) != std::string::npos; at = end + 1)
      found.push_back(config.out.substr(at, end - at));
    return found;
  }();
  return folders;
}

// In a child about to exec: empty tmpfs over the module folders, in a mount
// namespace of its own.
bool hideModuleFolders() {
  if (unshare(CLONE_NEWNS) != 0) return false;
  if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  for (const std::string &folder : moduleFolders()) {
    if (mount("none", folder.c_str(), "tmpfs", MS_RDONLY, nullptr) != 0) return false;
  }
  return true;
}

// Why the module folders cannot be hidden on this machine, or null.
const char *hidingUnavailable() {
  static const std::string reason = [] {
    if (!krvtest::runningAsRoot()) return std::string("hiding folders needs root");
    RunResult probe = krvtest::runInChild(
        [] { std::printf("%s", hideModuleFolders() ? "" : std::strerror(errno)); });
    if (probe.exitCode == krvtest::kChildReturned && probe.out.empty()) return std::string();
    return "this machine lets no test mount over perl's module folders (" + probe.out + ")";
  }();
  return reason.empty() ? nullptr : reason.c_str();
}

// The launcher of a bundle, run from cwd with the module folders hidden
// when this machine allows it.
RunResult launch(const std::string &dir, const std::vector<std::string> &arguments,
                 const std::string &cwd) {
  std::vector<std::string> command = {dir + "/krv-launcher"};
  command.insert(command.end(), arguments.begin(), arguments.end());
  RunOptions options;
  options.cwd = cwd;
  if (hidingUnavailable() == nullptr) options.childSetup = hideModuleFolders;
  return krvtest::runCommand(command, options);
}

// The bundled program itself, bin/NAME, under the system's perl.
RunResult underPerl(const std::string &dir, const std::string &name,
                    const std::vector<std::string> &arguments, const std::string &cwd,
                    const std::vector<std::string> &switches = {}) {
  std::vector<std::string> command = {KRV_PERL};
  command.insert(command.end(), switches.begin(), switches.end());
  command.push_back(dir + "/bin/" + name);
  command.insert(command.end(), arguments.begin(), arguments.end());
  RunOptions options;
  options.cwd = cwd;
  return krvtest::runCommand(command, options);
}

// Standard output of a run with -d, without the launcher's own trace lines.
std::string withoutTraceLines(const std::string &out) {
  std::string kept;
  std::size_t at = 0;
  while (at < out.size()) {
    std::size_t end = out.find('\n', at);
    end = end == std::string::npos ? out.size() : end + 1;
    if (out[at] != '!') kept += out.substr(at, end - at);
    at = end;
  }
  return kept;
}

bool contains(const std::string &text, const std::string &part) {
  return text.find(part) != std::string::npos;
}

// A bundle in a fresh folder: root/inst, with root/work as the caller's folder.
struct Bundle {
  TempDir root;
  std::string dir = krvtest::realPath(root.path) + "/inst";
  std::string work = krvtest::realPath(root.path) + "/work";
  Bundle() { krvtest::makeDirectories(work); }
};

// Runs the bundle through the launcher and expects what perl printed; says
// so when the module folders could not be hidden for it.
void expectAsUnderPerl(const std::string &dir, const std::vector<std::string> &arguments,
                       const std::string &cwd, const RunResult &perl) {
  RunResult launched = launch(dir, arguments, cwd);
  EXPECT_EQ(launched.out, perl.out);
  EXPECT_EQ(launched.err, "");  // the launcher sends it to /dev/null
  EXPECT_EQ(launched.exitCode, 0);
  if (hidingUnavailable() != nullptr)
    GTEST_SKIP() << "output compared, but the bundle's completeness is not: "
                 << hidingUnavailable();
}

TEST(BundledPrograms, PerltidyFoundByTheScanAloneRunsAsUnderPerl) {
  if (!krvtest::runningAsRoot()) GTEST_SKIP() << "running the launcher needs root";
  Bundle made;
  RunResult bundled = bundle({"/usr/bin/perltidy", made.dir});
  ASSERT_EQ(bundled.exitCode, 0) << bundled.err;
  EXPECT_TRUE(contains(bundled.out, "0 only from the recorded run")) << bundled.out;
  // krv-sign's summary: what it prints before its first value.
  EXPECT_TRUE(contains(bundled.out, std::string(kSigned).substr(0, std::string(kSigned).find('%'))))
      << bundled.out;
  EXPECT_EQ(krvtest::readFile(made.dir + "/bin/perltidy"), krvtest::readFile("/usr/bin/perltidy"));
  krvtest::writeFile(made.work + "/messy.pl",
                     "use strict;my %h=(a=>1,bb=>2);for my $k(sort keys %h){if($h{$k}>1)"
                     "{print \"$k\\n\";}}\nsub f{return shift()*2}\n");
  const std::vector<std::string> arguments = {"-st", "-se", "-i=2", "messy.pl"};
  RunResult perl = underPerl(made.dir, "perltidy", arguments, made.work);
  ASSERT_EQ(perl.exitCode, 0) << perl.err;
  ASSERT_TRUE(contains(perl.out, "for my $k ( sort keys %h ) {")) << perl.out;
  expectAsUnderPerl(made.dir, arguments, made.work, perl);
}

// A 1x1 grey PNG.
const std::string kPng = std::string(
    "\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\0\0\0\0:~\x9bU\0\0\0\nIDAT"
    "\x08\xd7"
    "c\xf8\x0f\0\x01\x01\x01\0\x1b\xb6\xeeV\0\0\0\0IEND\xae"
    "B`\x82",
    67);

TEST(BundledPrograms, ExiftoolWithARecordedRunRunsAsUnderPerl) {
  if (!krvtest::runningAsRoot()) GTEST_SKIP() << "running the launcher needs root";
  Bundle made;
  krvtest::writeFile(made.work + "/dot.png", kPng);
  const std::vector<std::string> arguments = {"-S",        "-FileType",  "-MIMEType", "-ImageSize",
                                              "-BitDepth", "-ColorType", "dot.png"};
  std::vector<std::string> command = {"-v", "/usr/bin/exiftool", made.dir, "--run", "--"};
  command.insert(command.end(), arguments.begin(), arguments.end());
  RunResult bundled = bundle(command, made.work);
  ASSERT_EQ(bundled.exitCode, 0) << bundled.err;
  EXPECT_TRUE(contains(bundled.out, " lib64/perl/Image/ExifTool/PNG.pm <- ")) << bundled.out;
  RunResult perl = underPerl(made.dir, "exiftool", arguments, made.work);
  ASSERT_EQ(perl.exitCode, 0) << perl.err;
  ASSERT_TRUE(contains(perl.out, "FileType: PNG\n")) << perl.out;
  expectAsUnderPerl(made.dir, arguments, made.work, perl);
}

TEST(BundledPrograms, XsModulesComeWithTheirObjectsAndTheSystemKeepsItsLibraries) {
  if (!krvtest::runningAsRoot()) GTEST_SKIP() << "running the launcher needs root";
  Bundle made;
  RunResult bundled = bundle({"-v", fixture("xs.pl"), made.dir});
  ASSERT_EQ(bundled.exitCode, 0) << bundled.err;
  for (const char *object : {"auto/JSON/XS/XS.so", "auto/DBI/DBI.so", "auto/DBD/SQLite/SQLite.so",
                             "auto/Digest/SHA3/SHA3.so"}) {
    SCOPED_TRACE(object);
    EXPECT_TRUE(contains(bundled.out, std::string(" lib64/perl/") + object + " <- "));
    struct stat status {};
    EXPECT_EQ(stat((made.dir + "/lib64/perl/" + object).c_str(), &status), 0);
  }
  EXPECT_TRUE(
      contains(bundled.out, "  system   libsqlite3.so.0 (needed by auto/DBD/SQLite/SQLite.so)"))
      << bundled.out;
  EXPECT_TRUE(contains(bundled.out, "; shared libraries: ")) << bundled.out;
  // Nothing of the system but perl modules and their objects: no headers.
  EXPECT_FALSE(contains(bundled.out, ".h <- ")) << bundled.out;

  const std::vector<std::string> arguments = {"pear", "fig", "banana"};
  RunResult perl = underPerl(made.dir, "xs.pl", arguments, made.work);
  ASSERT_EQ(perl.exitCode, 0) << perl.err;
  ASSERT_EQ(perl.out, "{\"rows\":[[\"fig\",3],[\"pear\",4],[\"banana\",6]],\"sqlite\":\"yes\"}\n");
  expectAsUnderPerl(made.dir, arguments, made.work, perl);
}

// krv-bundle -v -I LIB SCRIPT DIR --run -- ARGUMENTS.
RunResult bundleWithARecordedRun(const std::string &lib, const std::string &script,
                                 const std::string &dir,
                                 const std::vector<std::string> &arguments) {
  std::vector<std::string> command = {"-v", "-I", lib, script, dir, "--run", "--"};
  command.insert(command.end(), arguments.begin(), arguments.end());
  return bundle(command);
}

TEST(BundledPrograms, PluginsAndDataThatOnlyARecordedRunFindsAreCopied) {
  if (!krvtest::runningAsRoot()) GTEST_SKIP() << "running the launcher needs root";
  const std::string lib = fixture("plugins/lib");
  const std::vector<std::string> arguments = {"French", "Anne", "Paul"};
  RunResult perl = krvtest::runCommand(
      {KRV_PERL, "-I", lib, fixture("plugins/greet.pl"), "French", "Anne", "Paul"});
  ASSERT_EQ(perl.exitCode, 0) << perl.err;
  ASSERT_EQ(perl.out,
            "plugins: Greeter::Plugin::English Greeter::Plugin::French\n"
            "Bonjour, Anne et Paul, s'il vous plait.\n");

  Bundle scanned;
  ASSERT_EQ(bundle({"-I", lib, fixture("plugins/greet.pl"), scanned.dir}).exitCode, 0);
  EXPECT_NE(access((scanned.dir + "/lib64/perl/Greeter/Plugin/French.pm").c_str(), F_OK), 0);

  Bundle recorded;
  RunResult bundled =
      bundleWithARecordedRun(lib, fixture("plugins/greet.pl"), recorded.dir, arguments);
  ASSERT_EQ(bundled.exitCode, 0) << bundled.err;
  for (const char *module : {"Greeter/Plugin/English.pm", "Greeter/Plugin/French.pm",
                             "Greeter/Polite.pm", "Greeter/Polite/ending.txt"}) {
    SCOPED_TRACE(module);
    EXPECT_TRUE(contains(
        bundled.out, std::string("  run      lib64/perl/") + module + " <- " + lib + "/" + module));
  }
  EXPECT_TRUE(contains(bundled.out, ", 1 data file (17 bytes); 4 only from the recorded run\n"))
      << bundled.out;
  expectAsUnderPerl(recorded.dir, arguments, recorded.work, perl);
}

TEST(BundledPrograms, AModuleThatOnlyAThreadLoadsIsCopied) {
  if (!krvtest::runningAsRoot()) GTEST_SKIP() << "running the launcher needs root";
  if (krvtest::runCommand({KRV_PERL, "-Mthreads", "-e", "1"}).exitCode != 0)
    GTEST_SKIP() << "this perl has no threads";
  const std::string lib = fixture("plugins/lib");
  const std::vector<std::string> arguments = {"hello", "there"};
  RunResult perl =
      krvtest::runCommand({KRV_PERL, "-I", lib, fixture("plugins/shout.pl"), "hello", "there"});
  ASSERT_EQ(perl.exitCode, 0) << perl.err;
  ASSERT_EQ(perl.out, "HELLO THERE!\nloaded outside the thread: no\n");

  Bundle made;
  RunResult bundled = bundleWithARecordedRun(lib, fixture("plugins/shout.pl"), made.dir, arguments);
  ASSERT_EQ(bundled.exitCode, 0) << bundled.err;
  EXPECT_TRUE(contains(bundled.out,
                       "  run      lib64/perl/Greeter/Shout.pm <- " + lib + "/Greeter/Shout.pm"))
      << bundled.out;
  expectAsUnderPerl(made.dir, arguments, made.work, perl);
}

// %INC may name, for a key, another module's file (Exception::Class does so
// for each class it makes): the key's own file is copied, and a key with no
// file of its own is left out and named.
TEST(BundledPrograms, AModuleIsCopiedFromItsOwnFileWhateverIncNames) {
  if (!krvtest::runningAsRoot()) GTEST_SKIP() << "running the launcher needs root";
  const std::string lib = fixture("defined/lib");
  RunResult perl = krvtest::runCommand({KRV_PERL, "-I", lib, fixture("defined/use.pl")});
  ASSERT_EQ(perl.out, "marker's own\nmade here\n") << perl.err;
  Bundle made;
  RunResult bundled = bundle({"-v", "-I", lib, fixture("defined/use.pl"), made.dir});
  ASSERT_EQ(bundled.exitCode, 0) << bundled.err;
  EXPECT_TRUE(contains(bundled.out, "  scan     lib64/perl/Marker.pm <- " + lib + "/Marker.pm\n"))
      << bundled.out;
  EXPECT_TRUE(contains(bundled.out, "  defined  Made/Here.pm (by " + lib +
                                        "/Maker.pm; no file of its own, left out)\n"))
      << bundled.out;
  EXPECT_NE(access((made.dir + "/lib64/perl/Made/Here.pm").c_str(), F_OK), 0);
  expectAsUnderPerl(made.dir, {}, made.work, perl);
}

// perlcritic's exceptions are such classes; it also exits 2 when it finds
// violations, which a recorded run may.
TEST(BundledPrograms, PerlcriticRecordedOnAFileWithViolationsRunsAsUnderPerl) {
  if (!krvtest::runningAsRoot()) GTEST_SKIP() << "running the launcher needs root";
  Bundle made;
  krvtest::writeFile(made.work + "/loose.pl", "$x = 1;\nprint \"$x\\n\";\n");
  const std::vector<std::string> arguments = {"--severity", "4", "--verbose", "%l:%c %m\\n",
                                              "loose.pl"};
  std::vector<std::string> command = {"/usr/bin/perlcritic", made.dir, "--run", "--"};
  command.insert(command.end(), arguments.begin(), arguments.end());
  RunResult bundled = bundle(command, made.work);
  ASSERT_EQ(bundled.exitCode, 0) << bundled.err;
  EXPECT_TRUE(contains(bundled.out, "krv-bundle: the recorded run ended with exit status 2\n"))
      << bundled.out;
  RunResult perl = underPerl(made.dir, "perlcritic", arguments, made.work);
  ASSERT_EQ(perl.exitCode, 2) << perl.err;
  ASSERT_TRUE(contains(perl.out, "1:1 Code before strictures are enabled\n")) << perl.out;
  expectAsUnderPerl(made.dir, arguments, made.work, perl);
}

// The recorded run leaves the program's own handles alone: open in each of
// its forms, IPC::Run3 among them, gives the same in the recorded run (which
// writes to a file) as under perl and through the launcher.
TEST(BundledPrograms, EveryFormOfOpenBehavesInTheRecordedRunAsUnderPerl) {
  if (!krvtest::runningAsRoot()) GTEST_SKIP() << "running the launcher needs root";
  Bundle made;
  krvtest::writeFile(made.work + "/data.txt", "first line of data\n");
  RunResult bundled =
      bundle({fixture("opens/opens.pl"), made.dir, "--run", "--", made.work + "/recorded.txt"},
             made.work);
  ASSERT_EQ(bundled.exitCode, 0) << bundled.err;
  RunResult perl = underPerl(made.dir, "opens.pl", {}, made.work);
  ASSERT_EQ(perl.exitCode, 0) << perl.err;
  ASSERT_TRUE(contains(perl.out, "IPC::Run3: run3 out\nstandard output after run3: ok\n"))
      << perl.out;
  EXPECT_EQ(krvtest::readFile(made.work + "/recorded.txt"), perl.out);
  expectAsUnderPerl(made.dir, {}, made.work, perl);
}

// What differs from page to page: the request's id and the server's port.
std::string withoutRequestAndPort(std::string page) {
  for (const std::string mark : {"<!-- Request ID: ", "http://127.0.0.1:"}) {
    for (std::size_t at = page.find(mark); at != std::string::npos; at = page.find(mark, at + 1)) {
      std::size_t from = at + mark.size(), to = from;
      while (to < page.size() && page[to] != ' ' && page[to] != '"') ++to;
      page.erase(from, to - from);
    }
  }
  return page;
}

// Data a module reads beside itself however it opens it, and a resource
// folder it lists, whole: Mojolicious' 404 page is a template of its own.
TEST(BundledPrograms, AMojoliciousAppsNotFoundPageComesFromItsBundledTemplates) {
  if (!krvtest::runningAsRoot()) GTEST_SKIP() << "running the launcher needs root";
  Bundle made;
  const std::vector<std::string> arguments = {"get", "/nothing"};
  RunResult bundled =
      bundle({"-v", fixture("mojo/app.pl"), made.dir, "--run", "--", "get", "/nothing"});
  ASSERT_EQ(bundled.exitCode, 0) << bundled.err;
  EXPECT_TRUE(contains(bundled.out, "  run      lib64/perl/Mojolicious/resources/templates/mojo/"
                                    "not_found.html.ep <- "))
      << bundled.out;
  RunResult perl = underPerl(made.dir, "app.pl", arguments, made.work);
  ASSERT_EQ(perl.exitCode, 0) << perl.err;
  ASSERT_TRUE(contains(perl.out, "<title>Page Not Found</title>")) << perl.out;
  RunResult launched = launch(made.dir, arguments, made.work);
  EXPECT_EQ(withoutRequestAndPort(launched.out), withoutRequestAndPort(perl.out));
  EXPECT_EQ(launched.exitCode, 0);
}

// How the program ends, and the status plain perl exits with: the END block
// prints it, which is what can be seen through the launcher, which itself
// always exits 0.
TEST(BundledPrograms, TheProgramSeesItselfAndEndsAsUnderPerl) {
  if (!krvtest::runningAsRoot()) GTEST_SKIP() << "running the launcher needs root";
  Bundle made;
  ASSERT_EQ(bundle({fixture("semantics.pl"), made.dir}).exitCode, 0);
  const struct {
    const char *how;
    int status;
  } endings[] = {{"end", 0}, {"exit", 3}, {"die", 255}, {"errno", 5}, {"object", 255}};
  for (const auto &ending : endings) {
    SCOPED_TRACE(ending.how);
    // -d keeps the program's standard error; it reaches the program too.
    const std::vector<std::string> arguments = {"-d", ending.how, "one", "two"};
    RunResult perl = underPerl(made.dir, "semantics.pl", arguments, made.work, {"-w"});
    ASSERT_EQ(perl.exitCode, ending.status) << perl.err;
    ASSERT_TRUE(contains(perl.out, "caller at the top: no\n")) << perl.out;
    ASSERT_TRUE(contains(perl.out, "DATA at 2: second line of data\n")) << perl.out;
    ASSERT_TRUE(contains(perl.out, "END: status " + std::to_string(ending.status) + "\n"));
    ASSERT_TRUE(contains(perl.err, "main::inner() called at ")) << perl.err;
    RunResult launched = launch(made.dir, arguments, made.work);
    EXPECT_EQ(withoutTraceLines(launched.out), perl.out);
    EXPECT_EQ(launched.err, perl.err);
    EXPECT_EQ(launched.exitCode, 0);
  }
}

// The program is perl's main program, not a file the entry runs: its CHECK
// and INIT blocks run, attributes apply, $^S and caller are as at perl's top,
// and a compile error is reported as perl reports it.
TEST(BundledPrograms, TheProgramCompilesAsPerlsMainProgram) {
  if (!krvtest::runningAsRoot()) GTEST_SKIP() << "running the launcher needs root";
  Bundle made;
  ASSERT_EQ(bundle({fixture("main/main.pl"), made.dir}).exitCode, 0);
  const struct {
    std::vector<std::string> arguments;
    int status;
    const char *shows;
  } cases[] = {
      {{"-d"}, 0, "order: BEGIN CHECK attribute on greet INIT\n$^S at the top: 0\n"},
      {{"-d", "broken"}, 255, "aborted due to compilation errors.\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.shows);
    RunResult perl = underPerl(made.dir, "main.pl", c.arguments, made.work);
    ASSERT_EQ(perl.exitCode, c.status) << perl.err;
    ASSERT_TRUE(contains(perl.out + perl.err, c.shows)) << perl.out << perl.err;
    RunResult launched = launch(made.dir, c.arguments, made.work);
    EXPECT_EQ(withoutTraceLines(launched.out), perl.out);
    EXPECT_EQ(launched.err, perl.err);
    EXPECT_EQ(launched.exitCode, 0);
  }
}

// A byte order mark and a #! line before __DATA__: DATA reads, tells and
// seeks over the program's own bytes as under perl.
TEST(BundledPrograms, DataAfterAByteOrderMarkReadsAsUnderPerl) {
  if (!krvtest::runningAsRoot()) GTEST_SKIP() << "running the launcher needs root";
  TempDir scripts;
  const std::string program = scripts.path + "/marked.pl";
  krvtest::writeFile(program,
                     "\xef\xbb\xbf#!/usr/bin/perl\nuse utf8;\nprint 'line ', __LINE__, ': ', "
                     "scalar <DATA>;\nprint 'tell: ', tell(DATA), \"\\n\";\nseek(DATA, 0, 0);\n"
                     "print 'first: ', scalar <DATA>;\n__DATA__\ndata \xc3\xa9t\xc3\xa9\n");
  Bundle made;
  ASSERT_EQ(bundle({program, made.dir}).exitCode, 0);
  RunResult perl = underPerl(made.dir, "marked.pl", {}, made.work);
  // use utf8 gives DATA its layer: the characters come out as latin-1.
  ASSERT_EQ(perl.out.substr(0, 17), "line 3: data \xe9t\xe9\n") << perl.out << perl.err;
  ASSERT_TRUE(contains(perl.out, "first: \xef\xbb\xbf#!/usr/bin/perl\n")) << perl.out;
  expectAsUnderPerl(made.dir, {}, made.work, perl);
}

// Each way a program can end, under perl and through the launcher: what it
// printed is the same, and the launcher ends as it documents (status 0 and
// its closing lines) for every way but POSIX::_exit and exec, which keep
// perl's meaning. An exit in a thread ends the program there, as under perl,
// and the main thread's END block does not run.
// Perl's own note that a thread was still unjoined when an exit in it ended
// the process depends on whether that thread had finished by then: under
// perl and through the launcher alike, so it is left out of both.
std::string withoutActiveThreadsNote(const std::string &err) {
  std::string kept;
  bool inNote = false;
  std::size_t from = 0;
  while (from < err.size()) {
    std::size_t end = err.find('\n', from);
    end = end == std::string::npos ? err.size() : end + 1;
    std::string_view line(err.data() + from, end - from);
    if (line.starts_with("Perl exited with active threads:")) {
      inNote = true;
    } else if (!(inNote && line.starts_with("\t"))) {
      inNote = false;
      kept += line;
    }
    from = end;
  }
  return kept;
}

TEST(BundledPrograms, EachWayOfEndingEndsAsTheLauncherDocuments) {
  if (!krvtest::runningAsRoot()) GTEST_SKIP() << "running the launcher needs root";
  if (krvtest::runCommand({KRV_PERL, "-Mthreads", "-e", "1"}).exitCode != 0)
    GTEST_SKIP() << "this perl has no threads";
  Bundle made;
  ASSERT_EQ(bundle({fixture("ends.pl"), made.dir}).exitCode, 0);
  const std::string closing = std::string(kTraceApplicationCompleted) + kTraceAllDone;
  const struct {
    const char *how;
    int perlStatus;
    int launcherStatus;
    bool closes;
  } endings[] = {
      {"end", 0, 0, true},
      {"exit", 3, 0, true},
      {"die", 255, 0, true},
      {"thread-exit", 3, 0, true},
      {"detached-thread-exit", 4, 0, true},
      {"thread-only-exit", 0, 0, true},
      {"posix-exit", 3, 3, false},
      {"exec", 0, 0, false},
  };
  for (const auto &ending : endings) {
    SCOPED_TRACE(ending.how);
    const std::vector<std::string> arguments = {"-d", ending.how};
    RunResult perl = underPerl(made.dir, "ends.pl", arguments, made.work);
    ASSERT_EQ(perl.exitCode, ending.perlStatus) << perl.err;
    ASSERT_TRUE(contains(perl.out, std::string("started: ") + ending.how + "\n")) << perl.out;
    RunResult launched = launch(made.dir, arguments, made.work);
    EXPECT_EQ(withoutTraceLines(launched.out), perl.out);
    EXPECT_EQ(withoutActiveThreadsNote(launched.err), withoutActiveThreadsNote(perl.err));
    EXPECT_EQ(launched.exitCode, ending.launcherStatus);
    const bool closed = launched.out.size() >= closing.size() &&
                        launched.out.compare(launched.out.size() - closing.size(),
                                             closing.size(), closing) == 0;
    EXPECT_EQ(closed, ending.closes) << launched.out;
  }
}

TEST(BundledPrograms, TaintModeOnTheProgramsFirstLineCarriesOver) {
  if (!krvtest::runningAsRoot()) GTEST_SKIP() << "running the launcher needs root";
  Bundle made;
  ASSERT_EQ(bundle({fixture("taint.pl"), made.dir}).exitCode, 0);
  EXPECT_EQ(krvtest::readFile(made.dir + "/bin/KRV.pm").substr(0, 19), "#!/usr/bin/perl -T\n");
  const std::vector<std::string> arguments = {"hello"};
  RunResult perl = underPerl(made.dir, "taint.pl", arguments, made.work, {"-T"});
  ASSERT_EQ(perl.out,
            "taint: 1\nrefused: Insecure dependency in system while running with -T "
            "switch at " +
                made.dir + "/bin/taint.pl line 7.\n");
  expectAsUnderPerl(made.dir, arguments, made.work, perl);
}

// Started any other way (plain perl, its modules given) the entry refuses, as
// the sample application does.
TEST(BundledPrograms, TheEntryRefusesAStartWithoutTheLaunchersToken) {
  Bundle made;
  ASSERT_EQ(bundle({fixture("semantics.pl"), made.dir}).exitCode, 0);
  const std::string entry = made.dir + "/bin/KRV.pm";
  const std::string wrongToken = "--run" + std::string(64, 'a');
  const struct {
    std::vector<std::string> arguments;
    const char *message;
  } cases[] = {
      {{}, "not started by its launcher (no launch token)."},
      {{"--runabc", "--localCmdDir=/", "--starttime=5"},
       "not started by its launcher (no launch token)."},
      {{wrongToken, "--localCmdDir=/", "--starttime=5"},
       "launch token does not match this installation."},
  };
  for (const auto &c : cases) {
    std::vector<std::string> command = {KRV_PERL, "-I", made.dir + "/lib64/perl", entry};
    command.insert(command.end(), c.arguments.begin(), c.arguments.end());
    RunResult run = krvtest::runCommand(command);
    EXPECT_EQ(run.out, std::string("KRV Error: semantics.pl - ") + c.message + "\n");
    EXPECT_EQ(run.exitCode, 1);
  }
}

#ifdef KRV_RELEASE_BUNDLE_BINARY
// With release keys built into the launcher, a new bundle starts only once
// its krv.sig is signed with minisign: the summary gives the step, and the
// step it gives is the one that works. Without keys it says nothing of it.
TEST(BundleRelease, TheSummaryGivesTheSigningStepAReleaseLauncherNeeds) {
  if (!krvtest::runningAsRoot()) GTEST_SKIP() << "running the launcher needs root";
  TempDir scripts;
  const std::string good = scripts.path + "/good.pl";
  krvtest::writeFile(good, "print qq{good\\n};\n");
  Bundle plain;
  RunResult unkeyed = bundle({good, plain.dir});
  ASSERT_EQ(unkeyed.exitCode, 0) << unkeyed.err;
  EXPECT_FALSE(contains(unkeyed.out, "release keys")) << unkeyed.out;

  Bundle made;
  RunResult bundled = krvtest::runCommand({KRV_RELEASE_BUNDLE_BINARY, good, made.dir});
  ASSERT_EQ(bundled.exitCode, 0) << bundled.err;
  EXPECT_TRUE(contains(bundled.out, "krv-bundle: this launcher has release keys built in and starts " +
                                        made.dir +
                                        " only once its krv.sig is signed with minisign, with a "
                                        "release key:\n    minisign -S -s release.key -m " +
                                        made.dir + "/krv.sig\n    krv-sign-release --check " +
                                        made.dir + "\n"))
      << bundled.out;
  RunResult unsigned_ = launch(made.dir, {}, made.work);
  EXPECT_EQ(unsigned_.exitCode, 1);
  EXPECT_TRUE(contains(unsigned_.out, "initstable")) << unsigned_.out;
  RunResult signing = krvtest::runCommand({KRV_MINISIGN, "-S", "-s",
                                           std::string(KRV_TEST_RELEASE_KEY) + ".key", "-m",
                                           made.dir + "/krv.sig"});
  ASSERT_EQ(signing.exitCode, 0) << signing.err;
  RunResult launched = launch(made.dir, {}, made.work);
  EXPECT_EQ(launched.out, "good\n");
  EXPECT_EQ(launched.exitCode, 0);
}
#endif

// ---- Bad input.

// What a folder holds, to the byte: DIR and whatever lies beside it.
std::map<std::string, std::string> stateOf(const std::string &parent) {
  return krvtest::treeDigest(parent, true);
}

TEST(BundleRefusals, EachLeavesDirByteForByteAsItWas) {
  TempDir scripts;
  const std::string good = scripts.path + "/good.pl";
  krvtest::writeFile(good, "print qq{good\\n};\n");
  krvtest::writeFile(scripts.path + "/broken.pl", "sub {\n");
  krvtest::writeFile(scripts.path + "/wants.pl", "use strict;\nuse No::Such::Module;\n");
  krvtest::writeFile(scripts.path + "/killed.pl", "print STDERR qq{cannot go on\\n}; kill KILL => $$;\n");
  krvtest::writeFile(scripts.path + "/lacks.pl",
                     "print qq{started\\n};\nmy $m = 'No::Such';\neval qq{require $m} or die $@;\n");
  krvtest::writeFile(scripts.path + "/KRV.pm", "1;\n");
  krvtest::writeFile(scripts.path + "/loops.pl", "#!/usr/bin/perl -wn\nprint;\n");

  // An earlier bundle in DIR, which --force would replace: every refusal
  // after the folder's own checks leaves it as it was too.
  // linkedFolder: an earlier bundle whose bin/ someone made a link to a
  // folder beside it, which the bundle must not write into.
  enum class Dir { earlierBundle, foreignFiles, absent, aFile, linkedFolder };
  const struct {
    const char *name;
    std::vector<std::string> arguments;  // DIR is appended after the script
    Dir dir;
    int status;
    std::string message;
  } cases[] = {
      {"no arguments", {}, Dir::earlierBundle, 2, "krv-bundle: SCRIPT and DIR are needed\nusage: "},
      {"an unknown option", {"--frobnicate", good}, Dir::earlierBundle, 2, "usage: "},
      {"arguments for a run not asked for",
       {good, "DIR", "--", "x"},
       Dir::earlierBundle,
       2,
       "they need --run"},
      {"a missing script",
       {"--force", scripts.path + "/missing.pl"},
       Dir::earlierBundle,
       1,
       scripts.path + "/missing.pl: No such file or directory\n"},
      {"a script that does not compile",
       {"--force", scripts.path + "/broken.pl"},
       Dir::earlierBundle,
       1,
       scripts.path + "/broken.pl does not compile:\n"},
      {"a module found nowhere",
       {"--force", scripts.path + "/wants.pl"},
       Dir::earlierBundle,
       1,
       "krv-bundle: No::Such::Module is found nowhere (wanted by " + scripts.path +
           "/wants.pl line 2): not in the -I folders nor in perl's @INC\n"},
      {"a named module found nowhere",
       {"--force", "--module", "No::Such", good},
       Dir::earlierBundle,
       1,
       "krv-bundle: No::Such is found nowhere (named with --module)"},
      {"a recorded run killed",
       {"--force", scripts.path + "/killed.pl", "DIR", "--run", "--", "x"},
       Dir::earlierBundle,
       1,
       "the recorded run of " + scripts.path +
           "/killed.pl was killed by signal 9; its standard error:\ncannot go on\n"},
      {"a module a recorded run finds nowhere",
       {"--force", scripts.path + "/lacks.pl", "DIR", "--run", "--", "x", "--run", "--", "y"},
       Dir::earlierBundle,
       1,
       "krv-bundle: No::Such is found nowhere (wanted by (eval 1) line 1 in recorded run 1 of 2): "
       "not in the -I folders nor in perl's @INC\n"},
      {"a link where the bundle makes a folder",
       {"--force", good},
       Dir::linkedFolder,
       1,
       "/inst/bin: a link to ../elsewhere, where the bundle must make a folder of its own\n"},
      {"the entry's name",
       {"--force", scripts.path + "/KRV.pm"},
       Dir::earlierBundle,
       1,
       "cannot be named KRV.pm"},
      {"DIR not empty",
       {good},
       Dir::foreignFiles,
       2,
       "exists and is not empty (--force replaces what krv-bundle wrote there)\n"},
      {"a file --force would replace that krv-bundle did not write",
       {"--force", good},
       Dir::foreignFiles,
       1,
       "/bin/KRV.pm: not written by krv-bundle, and the bundle would replace it\n"},
      {"DIR in a folder that does not exist", {good}, Dir::absent, 2, "does not exist\n"},
      {"DIR a file", {good}, Dir::aFile, 2, "inst: not a folder\n"},
      {"a #! switch the entry cannot carry",
       {"--force", scripts.path + "/loops.pl"},
       Dir::earlierBundle,
       1,
       "loops.pl: the switch -n on its #! line cannot be carried into the entry\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir parent;
    std::string dir = parent.path + "/inst";
    if (c.dir == Dir::earlierBundle) {
      ASSERT_EQ(bundle({good, dir}).exitCode, 0);
    } else if (c.dir == Dir::linkedFolder) {
      ASSERT_EQ(bundle({good, dir}).exitCode, 0);
      krvtest::makeDirectories(parent.path + "/elsewhere");
      krvtest::removeTree(dir + "/bin");
      ASSERT_EQ(symlink("../elsewhere", (dir + "/bin").c_str()), 0);
    } else if (c.dir == Dir::foreignFiles) {
      krvtest::putFile(dir, "bin/KRV.pm", "print qq{mine\\n};\n");
      krvtest::putFile(dir, "notes.txt", "keep me\n");
    } else if (c.dir == Dir::aFile) {
      krvtest::writeFile(dir, "not a folder\n");
    } else {
      dir = parent.path + "/no/such/folder/inst";
    }
    std::vector<std::string> arguments = c.arguments;
    bool placed = false;
    for (std::string &argument : arguments) {
      if (argument == "DIR") argument = dir, placed = true;
    }
    if (!placed && !arguments.empty()) arguments.push_back(dir);
    auto before = stateOf(parent.path);
    RunResult run = bundle(arguments, scripts.path);
    EXPECT_EQ(run.exitCode, c.status) << run.err;
    EXPECT_TRUE(contains(run.err, c.message)) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(stateOf(parent.path), before);
  }
}

TEST(BundleRefusals, DryRunPrintsThePlanAndWritesNothing) {
  TempDir parent;
  const std::string dir = parent.path + "/inst";
  RunResult run = bundle({"-n", fixture("semantics.pl"), dir});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_TRUE(contains(run.out, "krv-bundle: plan for " + dir + "; nothing written (-n)\n"))
      << run.out;
  EXPECT_TRUE(
      contains(run.out, "  program  bin/semantics.pl <- " + fixture("semantics.pl") + "\n"));
  EXPECT_FALSE(contains(run.out, "krv-sign:")) << run.out;
  EXPECT_EQ(stateOf(parent.path).size(), 1u);  // the parent alone
}

// --data lays what the program finds relative to its own real path where
// it will look for it: the program goes one folder deeper in bin/ for each
// level its data lies above it, so that all of it, Perl code included, is in
// the signed trees; listed in the manifest. Data above every folder it
// shares with the program is refused.
TEST(BundledPrograms, DataTheProgramFindsBesideItselfIsLaidWhereItLooks) {
  if (!krvtest::runningAsRoot()) GTEST_SKIP() << "running the launcher needs root";
  const std::string program = fixture("beside/bin/show.pl");
  RunResult perl = krvtest::runCommand({KRV_PERL, program});
  ASSERT_EQ(perl.out, "words: from beside the program\nmore: one.txt\nmore: two.txt\n") << perl.err;
  Bundle made;
  RunResult bundled = bundle({"-v", "--data", fixture("beside/share"), "--data",
                              fixture("beside/lib"), program, made.dir});
  ASSERT_EQ(bundled.exitCode, 0) << bundled.err;
  for (const std::string &line :
       {"  program  bin/bin/show.pl <- " + program,
        "  data     bin/share/words.txt <- " + fixture("beside/share/words.txt"),
        "  data     bin/lib/Beside.pm <- " + fixture("beside/lib/Beside.pm"),
        std::string("krv-bundle: laid 4 files (82 bytes) where the program looks beside itself "
                    "(--data)")}) {
    EXPECT_TRUE(contains(bundled.out, line + "\n")) << line << "\n" << bundled.out;
  }
  expectAsUnderPerl(made.dir, {}, made.work, perl);
  // Replaced by --force as the bundle's own files are.
  RunResult again = bundle({"--force", program, made.dir});
  ASSERT_EQ(again.exitCode, 0) << again.err;
  EXPECT_NE(access((made.dir + "/bin/share/words.txt").c_str(), F_OK), 0);
  EXPECT_EQ(access((made.dir + "/bin/show.pl").c_str(), F_OK), 0);

  TempDir parent;
  RunResult refused = bundle({"--data", "/etc/hostname", program, parent.path + "/inst"});
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_TRUE(contains(refused.err, "krv-bundle: --data /etc/hostname: the program looks for it "
                                    "outside the folders it shares with the program\n"))
      << refused.err;
  EXPECT_EQ(stateOf(parent.path).size(), 1u);
}

// The summary names the program's options that the launcher takes too,
// from its POD and its GetOptions; -D, --verbose and -x meet nothing.
TEST(BundleSummary, NamesTheProgramsOptionsThatMeetTheLaunchersOwn) {
  TempDir parent;
  RunResult run = bundle({"-n", fixture("options.pl"), parent.path + "/inst"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const std::string end = " (README, \"Bundling a program\", says what to do)\n";
  EXPECT_TRUE(contains(run.out,
                       "krv-bundle: note: the launcher takes -d itself wherever it stands among the "
                       "arguments, and hands it on: the program has -d in its POD; --debug in its "
                       "GetOptions, which Getopt::Long abbreviates to -d" + end))
      << run.out;
  EXPECT_TRUE(contains(run.out,
                       "krv-bundle: note: the launcher takes --clean itself wherever it stands among "
                       "the arguments, and hands it on: the program has --clean in its GetOptions" +
                           end))
      << run.out;
  EXPECT_TRUE(contains(run.out,
                       "krv-bundle: note: the launcher keeps standard error open for an argument "
                       "that holds --gui, and hands it on: the program has --guide" + end))
      << run.out;
  std::size_t notes = 0;
  for (std::size_t at = run.out.find("note:"); at != std::string::npos; at = run.out.find("note:", at + 1)) ++notes;
  EXPECT_EQ(notes, 3u) << run.out;
}

TEST(BundleForce, ReplacesOnlyWhatTheBundlerWrote) {
  TempDir parent;
  const std::string dir = parent.path + "/inst";
  const std::string lib = parent.path + "/lib";
  krvtest::putFile(lib, "Local/First.pm", "package Local::First; 1;\n");
  krvtest::putFile(lib, "Local/Second.pm", "package Local::Second; 1;\n");
  krvtest::writeFile(parent.path + "/app.pl", "use Local::First;\nprint qq{one\\n};\n");
  ASSERT_EQ(bundle({"-I", lib, parent.path + "/app.pl", dir}).exitCode, 0);
  ASSERT_EQ(access((dir + "/lib64/perl/Local/First.pm").c_str(), F_OK), 0);
  // What someone else put there: a setting and a module of their own.
  krvtest::putFile(dir, "etc/app.conf", "colour = blue\n");
  krvtest::putFile(dir, "lib64/perl/Site/Extra.pm", "package Site::Extra; 1;\n");

  krvtest::writeFile(parent.path + "/app.pl", "use Local::Second;\nprint qq{two\\n};\n");
  RunResult again = bundle({"--force", "-I", lib, parent.path + "/app.pl", dir});
  ASSERT_EQ(again.exitCode, 0) << again.err;
  EXPECT_NE(access((dir + "/lib64/perl/Local/First.pm").c_str(), F_OK), 0);
  EXPECT_EQ(krvtest::readFile(dir + "/lib64/perl/Local/Second.pm"), "package Local::Second; 1;\n");
  EXPECT_EQ(krvtest::readFile(dir + "/bin/app.pl"), "use Local::Second;\nprint qq{two\\n};\n");
  EXPECT_EQ(krvtest::readFile(dir + "/etc/app.conf"), "colour = blue\n");
  EXPECT_EQ(krvtest::readFile(dir + "/lib64/perl/Site/Extra.pm"), "package Site::Extra; 1;\n");
  // Signed as it now stands, their module included, and nothing left beside it.
  RunResult check = krvtest::runCommand({krvtest::signBinary(), "--check", dir});
  EXPECT_EQ(check.exitCode, 0) << check.out;
  std::vector<std::string> beside;
  for (const auto &entry : krvtest::treeDigest(parent.path, false)) {
    if (entry.first.find('/', 1) == std::string::npos && !entry.first.empty())
      beside.push_back(entry.first);
  }
  EXPECT_EQ(beside, (std::vector<std::string>{"/app.pl", "/inst", "/lib"}));
}

}  // namespace
