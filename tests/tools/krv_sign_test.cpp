// SPDX-License-Identifier: ISC
// krv-sign: the signature file it writes, how it replaces one, its check, its
// options and its exit statuses.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "integrity/integrity.h"
#include "krv_settings.h"
#include "tests/support/harness.h"
#include "tests/tools/sign_support.h"

namespace {

using krvtest::readFile;
using krvtest::RunOptions;
using krvtest::RunResult;
using krvtest::writeFile;

using krvtest::checkedSummary;
using krvtest::formatted;
using krvtest::listedSummary;
using krvtest::unreadable;

using krvtest::krvSign;
using krvtest::kMarker;
using krvtest::Tree;

RunOptions unprivileged() {
  RunOptions options;
  options.identity = krvtest::Identity::unprivileged;
  return options;
}

// Leaves the result of a failing run to the caller: no temporary file may
// stay behind in the folder.
std::vector<std::string> leftovers(const std::string &dir) {
  std::vector<std::string> names;
  DIR *stream = opendir(dir.c_str());
  while (dirent *entry = readdir(stream)) {
    if (std::string(entry->d_name).rfind(".krv.sig", 0) == 0) names.push_back(entry->d_name);
  }
  closedir(stream);
  return names;
}

std::string pattern(std::size_t size) {
  std::string data(size, '\0');
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>((7 * i + 3) % 256);
  return data;
}

bool defaultKey() {
  return std::string(KRV_KEY_CONSTANT) ==
             "6cc865478b5bdc3180c1b030843c0d6f751f8d52eedce1760e3f83a464559f31" &&
         KRV_KEY_MASK == 0x274ff5c2u;
}

// The summary's seconds vary from run to run: they show as "S", and must be
// a number with two decimals.
std::string maskedSeconds(std::string out) {
  const std::string before = " in ", after = " seconds\n";
  std::size_t end = out.rfind(after);
  std::size_t start = end == std::string::npos ? end : out.rfind(before, end);
  if (start == std::string::npos) return out;
  start += before.size();
  std::string seconds = out.substr(start, end - start);
  bool number = seconds.size() >= 4 && seconds[seconds.size() - 3] == '.' &&
                seconds.find_first_not_of("0123456789.") == std::string::npos;
  out.replace(start, end - start, number ? "S" : "(not a number: " + seconds + ")");
  return out;
}

void expectOutput(const std::string &out, const std::string &expected) {
  EXPECT_EQ(maskedSeconds(out), expected);
}

// The line of -v for a file of kind at path.
std::string listed(EntryKind kind, const std::string &path, bool encrypted = false) {
  return formatted(kListed, entryClass(kind, encrypted).label, path);
}

// A check's line for a file that fails.
std::string fails(const std::string &path, const std::string &why) {
  return formatted(kCheckFails, path, why);
}

// The known-answer tree: in path order pattern(0), pattern(1) and
// pattern(512), whose signatures sample-krv.sig holds in that order, behind
// the other regular files; the link is never listed.
void addKnownAnswerTree(const Tree &tree) {
  tree.add("lib64/c/d.so", pattern(512));
  tree.add("lib64/a.so", pattern(0));
  tree.add("lib64/b.pl", pattern(1));
  tree.add("lib64/README", "not listed");
  tree.add("bin/notes.txt", "not listed");
  tree.add("bin/Enc.pm", std::string(kMarker) + "\n\x01\x02");
  ASSERT_EQ(symlink("a.so", (tree.root + "/lib64/link.so").c_str()), 0);
}

// Every regular file is listed, the encrypted source and the other files
// too: the runtime checks whatever the application loads from DIR.
TEST(KrvSign, WritesOneRecordPerRegularFileInPathOrder) {
  if (!defaultKey()) GTEST_SKIP() << "the sample signature file is made under the default key";
  Tree tree;
  addKnownAnswerTree(tree);
  RunResult result = krvSign({tree.root});
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.err, "");  // no progress off a terminal
  expectOutput(result.out, listedSummary(6, 564));
  std::string others;
  for (const char *other : {"/bin/Enc.pm", "/bin/notes.txt", "/lib64/README"}) {
    others += krvtest::opensslSignature(tree.root + other) + "\n";
  }
  EXPECT_EQ(tree.signatureFile(),
            others + readFile(krvtest::sourceDir() + "/tests/vectors/sample-krv.sig"));
  struct stat status;
  ASSERT_EQ(stat((tree.root + "/krv.sig").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0644u);
  EXPECT_TRUE(leftovers(tree.root).empty());
}

TEST(KrvSign, TheSameTreeGivesTheSameFileWhateverTheOrderOfCreationOrThreads) {
  Tree forward, backward;
  std::vector<std::string> names;
  for (int i = 0; i < 40; ++i)
    names.push_back("lib64/d" + std::to_string(i % 7) + "/m" + std::to_string(i) + ".pm");
  for (std::size_t i = 0; i < names.size(); ++i) forward.add(names[i], pattern(i * 300));
  for (std::size_t i = names.size(); i-- > 0;) backward.add(names[i], pattern(i * 300));
  ASSERT_EQ(krvSign({forward.root}).exitCode, 0);
  std::string expected = forward.signatureFile();
  EXPECT_EQ(expected.size(), 40 * 65u);
  for (const char *jobs : {"-j1", "-j3", "-j64"}) {
    SCOPED_TRACE(jobs);
    ASSERT_EQ(krvSign({jobs, backward.root}).exitCode, 0);
    EXPECT_EQ(backward.signatureFile(), expected);
  }
}

// Paths are classified as the launcher sees them: through the resolved
// installation directory, so a ".so" in it makes every file listed.
TEST(KrvSign, ClassifiesByTheResolvedInstallationPath) {
  Tree tree;
  std::string real = tree.root + "/app.so";
  krvtest::makeDirectories(real + "/lib64");
  krvtest::makeDirectories(real + "/bin");
  writeFile(real + "/lib64/README", "listed here");
  ASSERT_EQ(symlink(real.c_str(), (tree.root + "/plain").c_str()), 0);
  RunResult result = krvSign({"-v", tree.root + "/plain"});
  EXPECT_EQ(result.exitCode, 0);
  expectOutput(result.out, listed(EntryKind::sharedObject, tree.root + "/plain/lib64/README") +
                               listedSummary(1, 11));
}

TEST(KrvSign, VerboseListsEveryFileWithItsClass) {
  Tree tree;
  addKnownAnswerTree(tree);
  RunResult result = krvSign({"-v", tree.root + "/"});
  EXPECT_EQ(result.exitCode, 0);
  const std::string &r = tree.root;
  expectOutput(result.out, listed(EntryKind::perlSource, r + "/bin/Enc.pm", true) +
                               listed(EntryKind::otherFile, r + "/bin/notes.txt") +
                               listed(EntryKind::otherFile, r + "/lib64/README") +
                               listed(EntryKind::sharedObject, r + "/lib64/a.so") +
                               listed(EntryKind::perlSource, r + "/lib64/b.pl") +
                               listed(EntryKind::sharedObject, r + "/lib64/c/d.so") +
                               listed(EntryKind::notFile, r + "/lib64/link.so") +
                               listedSummary(6, 564));
}

// A run that fails leaves the signature file exactly as it was, and nothing
// else behind.
TEST(KrvSign, AFailingRunLeavesTheOldSignatureFileByteForByte) {
  bool root = krvtest::runningAsRoot();
  RunOptions options = root ? unprivileged() : RunOptions{};
  const std::string old = "an older signature file\n\x01\x02";

  Tree unreadable;
  unreadable.add("lib64/ok.so", "ok");
  unreadable.add("lib64/secret.pm", "1;", 0);
  unreadable.add("bin/secret.so", "ELF", 0);
  writeFile(unreadable.root + "/krv.sig", old, 0666);
  chmod(unreadable.root.c_str(), 0777);  // writable to the signing uid: only the files fail
  RunResult result = krvSign({unreadable.root}, options);
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err,
            formatted(kSigningFileFails, unreadable.root + "/bin/secret.so", krvtest::unreadable(EACCES)) +
                formatted(kSigningFileFails, unreadable.root + "/lib64/secret.pm",
                          krvtest::unreadable(EACCES)) +
                formatted(kSigningFailed, std::size_t{2}, unreadable.root + "/krv.sig"));
  EXPECT_EQ(unreadable.signatureFile(), old);
  EXPECT_TRUE(leftovers(unreadable.root).empty());

  Tree unwritable;
  unwritable.add("lib64/ok.so", "ok");
  writeFile(unwritable.root + "/krv.sig", old);
  if (!root) chmod(unwritable.root.c_str(), 0555);
  result = krvSign({unwritable.root}, options);
  chmod(unwritable.root.c_str(), 0755);
  EXPECT_EQ(result.exitCode, 2);
  EXPECT_EQ(result.err, formatted(kUnusable, formatted(kCannotCreateTemporary, unwritable.root.c_str()),
                                  std::strerror(EACCES)));
  EXPECT_EQ(unwritable.signatureFile(), old);
  EXPECT_TRUE(leftovers(unwritable.root).empty());
}

TEST(KrvSign, FinishesItsWorkWhenItsReaderGoesAway) {
  Tree tree;
  // A listing longer than a pipe's buffer, so that it is written before
  // krv.sig is replaced.
  for (int i = 0; i < 200; ++i) tree.add("lib64/doc/page" + std::to_string(i) + ".txt", "text");
  tree.add("lib64/a.so", "ELF");
  tree.add("bin/KRV.pm", "1;");
  ASSERT_EQ(krvSign({tree.root}).exitCode, 0);
  const std::string signatures = tree.signatureFile();
  writeFile(tree.root + "/krv.sig", "an older signature file\n");
  RunResult result = krvSign({"-v", tree.root}, {.childSetup = krvtest::stdoutReaderGone});
  EXPECT_EQ(result.signal, 0);
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(tree.signatureFile(), signatures);
  EXPECT_TRUE(leftovers(tree.root).empty());

  // A check reports its verdict in its exit status all the same.
  tree.add("bin/added.pm", "2;");
  result = krvSign({"--check", "-v", tree.root}, {.childSetup = krvtest::stdoutReaderGone});
  EXPECT_EQ(result.signal, 0);
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(tree.signatureFile(), signatures);
}

// A writer that keeps extending a file holds krv-sign no longer than the
// file's size when it was opened, and what it adds is not signed.
TEST(KrvSign, SignsTheBytesAFileHeldWhenItWasOpened) {
  Tree tree;
  const std::size_t size = 32 << 20;
  tree.add("lib64/grows.so", pattern(size));
  ASSERT_EQ(krvSign({tree.root}).exitCode, 0);
  const std::string signatures = tree.signatureFile();
  unlink((tree.root + "/krv.sig").c_str());
  std::string path = tree.root + "/lib64/grows.so";
  RunResult result =
      krvSign({tree.root}, {.childSetup = [&] { return krvtest::extendOnceRead(path); }});
  EXPECT_EQ(result.exitCode, 0);
  expectOutput(result.out, listedSummary(1, size));
  EXPECT_EQ(tree.signatureFile(), signatures);
  struct stat status;
  ASSERT_EQ(stat(path.c_str(), &status), 0);
  EXPECT_GT(static_cast<std::size_t>(status.st_size), size) << "the writer never wrote";
}

// On an overlay whose layers lie on other file systems, files report their
// layer's device and folders the overlay's: every file is signed and checked.
TEST(KrvSign, SignsAndChecksEveryFileOfAnOverlayWhoseLayersLieOnOtherFileSystems) {
  if (const char *reason = krvtest::splitOverlayUnavailable()) GTEST_SKIP() << reason;
  Tree tree;
  addKnownAnswerTree(tree);
  ASSERT_EQ(krvSign({tree.root}).exitCode, 0);
  const std::string signatures = tree.signatureFile();
  unlink((tree.root + "/krv.sig").c_str());
  RunOptions overlaid;
  std::string problem;
  overlaid.childSetup = [&] {
    problem = krvtest::mountSplitOverlay(tree.root + "/lib64", tree.root + "/layers");
    if (!problem.empty()) std::fprintf(stderr, "%s\n", problem.c_str());
    return problem.empty();
  };
  RunResult result = krvSign({tree.root}, overlaid);
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.err, "");
  expectOutput(result.out, listedSummary(6, 564));
  EXPECT_EQ(tree.signatureFile(), signatures);

  tree.add("lib64/b.pl", pattern(1) + "x");
  result = krvSign({"--check", tree.root}, overlaid);
  EXPECT_EQ(result.exitCode, 1);
  expectOutput(result.out, fails(tree.root + "/lib64/b.pl", kNotListed) + checkedSummary(6, 1, 565));
}

// A tree with no file the launcher requires to be listed is signed, with a
// warning: it is also what a walk that misses every file would give. Its
// other files are listed all the same.
TEST(KrvSign, WarnsWhenTheTreesHoldNoFileThatMustBeListed) {
  Tree tree;
  tree.add("lib64/README", "not listed");
  tree.add("bin/Enc.pm", std::string(kMarker) + "\n");
  RunResult result = krvSign({tree.root});
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.err, formatted(kNothingMustBeListed, tree.root, tree.root));
  expectOutput(result.out, listedSummary(2, 39));
  EXPECT_EQ(tree.signatureFile(), krvtest::opensslSignature(tree.root + "/bin/Enc.pm") + "\n" +
                                      krvtest::opensslSignature(tree.root + "/lib64/README") +
                                      "\n");
}

TEST(KrvSign, CheckPassesASignedTreeAndChangesNothing) {
  Tree tree;
  addKnownAnswerTree(tree);
  ASSERT_EQ(krvSign({tree.root}).exitCode, 0);
  std::string signatures = tree.signatureFile();
  RunResult result = krvSign({"--check", tree.root});
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.err, "");
  // The encrypted source and the other files are checked whole, as loading checks them.
  expectOutput(result.out, checkedSummary(6, 0, 564));
  EXPECT_EQ(tree.signatureFile(), signatures);
  EXPECT_TRUE(leftovers(tree.root).empty());
}

// What the sweep refuses, and what loading refuses: a file run with do
// changed after signing, a link out of DIR to a file others may change.
TEST(KrvSign, CheckReportsEveryFailingFileNotOnlyTheFirst) {
  bool root = krvtest::runningAsRoot();
  Tree tree;
  addKnownAnswerTree(tree);
  tree.add("bin/tool.pl", "1;");
  tree.add("bin/tool", "1;");
  krvtest::TempDir outside;
  chmod(outside.path.c_str(), 0777);
  krvtest::writeFile(outside.path + "/Out.pm", "1;");
  ASSERT_EQ(symlink((outside.path + "/Out.pm").c_str(), (tree.root + "/lib64/Out.pm").c_str()), 0);
  // To a file of DIR outside the two trees, which signing does not list.
  tree.add("data/data.pl", "3;");
  ASSERT_EQ(symlink("../data/data.pl", (tree.root + "/bin/data.pl").c_str()), 0);
  // To a system file only root can change: loaded as the system's.
  const std::string zlib = krvtest::realPath("/lib/x86_64-linux-gnu/libz.so.1");
  if (!zlib.empty()) {
    ASSERT_EQ(symlink(zlib.c_str(), (tree.root + "/lib64/libz.so.1").c_str()), 0);
  }
  ASSERT_EQ(krvSign({tree.root}).exitCode, 0);
  tree.add("lib64/a.so", pattern(0) + "x");                            // changed
  tree.add("bin/added.pm", "2;");                                      // not listed
  tree.add("bin/tool", "2;");                                          // changed, run with do
  tree.add("lib64/deep/er/libnew.so.2", "ELF");                        // not listed
  tree.add("bin/tool.pl", "1;", 0);                                    // listed, but unreadable
  ASSERT_EQ(mkfifo((tree.root + "/lib64/fifo.pm").c_str(), 0644), 0);  // never read
  RunResult result =
      krvSign({"--check", "-j", "4", tree.root}, root ? unprivileged() : RunOptions{});
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(result.err, "");
  const std::string &r = tree.root;
  expectOutput(
      result.out,
      fails(r + "/bin/added.pm", kNotListed) +
          formatted(kCheckLinkFails, r + "/bin/data.pl", krvtest::realPath(r) + "/data/data.pl",
                    kNotListed) +
          formatted(kCheckFailsWhenLoaded, r + "/bin/tool", kNotListed) +
          fails(r + "/bin/tool.pl", unreadable(EACCES)) +
          // Loaded by its own name it is refused too: nothing outside the trees is listed.
          formatted(kCheckFailsWhenLoaded, r + "/data/data.pl", kOutsideTheTrees) +
          formatted(kCheckLinkFails, r + "/lib64/Out.pm",
                    krvtest::realPath(outside.path) + "/Out.pm", kOthersMayChange) +
          fails(r + "/lib64/a.so", kNotListed) + fails(r + "/lib64/deep/er/libnew.so.2", kNotListed) +
          fails(r + "/lib64/fifo.pm", unreadable(EINVAL)) + checkedSummary(14, 9, 574));
}

// A name's control bytes would act on the terminal that shows the line: the
// human lines show them escaped, signing's errors and -v too; JSON escapes
// them its own way and keeps the bytes.
TEST(KrvSign, ControlBytesInNamesAreShownEscaped) {
  Tree tree;
  tree.add("bin/KRV.pm", "1;\n");
  ASSERT_EQ(krvSign({tree.root}).exitCode, 0);
  tree.add("lib64/\x1b]0;owned\x07.so", "added");
  const std::string shown = tree.root + "/lib64/\\033]0;owned\\007.so";
  RunResult check = krvSign({"--check", tree.root});
  EXPECT_EQ(check.exitCode, 1);
  expectOutput(check.out, fails(shown, kNotListed) + checkedSummary(2, 1, 8));
  RunResult listing = krvSign({"-v", "--check", tree.root});
  EXPECT_NE(listing.out.find(listed(EntryKind::sharedObject, shown)), std::string::npos)
      << listing.out;
  RunResult json = krvSign({"--check", "--format=jsonl", tree.root});
  EXPECT_NE(json.out.find("\"path\":\"" + tree.root + "/lib64/\\u001b]0;owned\\u0007.so\""),
            std::string::npos)
      << json.out;
  chmod((tree.root + "/lib64/\x1b]0;owned\x07.so").c_str(), 0);
  RunResult signing =
      krvSign({tree.root}, krvtest::runningAsRoot() ? unprivileged() : RunOptions{});
  EXPECT_EQ(signing.exitCode, 1);
  EXPECT_EQ(signing.err.substr(0, signing.err.find('\n') + 1),
            formatted(kSigningFileFails, shown, unreadable(EACCES)));
}

TEST(KrvSign, CheckFailsOnASignatureFileTheLauncherWouldRefuse) {
  Tree tree;
  tree.add("lib64/a.so", "x");
  struct Case {
    const char *name;
    bool present;
    std::string content, problem;
  } cases[] = {
      {"missing", false, "", std::strerror(ENOENT)},
      {"cut short", true, std::string(64, '0'), kShortRead},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    unlink((tree.root + "/krv.sig").c_str());
    if (c.present) writeFile(tree.root + "/krv.sig", c.content);
    RunResult result = krvSign({"--check", tree.root});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.out, formatted(kCannotLoad, tree.root + "/krv.sig", c.problem));
  }
}

// A usage error names its fault in one line before the usage; an unusable
// folder is one line of its own.
TEST(KrvSign, UsageErrorsAndUnusableFoldersExitTwo) {
  Tree tree;
  tree.add("lib64/a.so", "x");
  Tree noScripts;
  krvtest::removeTree(noScripts.root + "/bin");
  const std::string &r = tree.root;
  auto fault = [](const std::string &problem) { return formatted(kUsageFault, problem) + kUsage; };
  auto unusable = [](const std::string &path, int error) {
    return formatted(kUnusable, path, std::strerror(error));
  };
  const std::string jobsBad = "-j '%s': not a number of threads from 1 to 4096";
  const std::string forms = " (--format=human, --format=jsonl or --format=prometheus)";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{}, fault(kUsageNoDir)},
      {{"--bogus", r}, fault("unknown option '--bogus'")},
      // A name's control bytes reach the terminal escaped.
      {{"--bo\x1b[2Jgus", r}, fault("unknown option '--bo\\033[2Jgus'")},
      {{r, r}, fault(formatted(kUsageExtraArgument, r))},
      {{"", r}, fault(kUsageEmptyArgument)},
      {{r, "-j"}, fault("-j needs a number of threads from 1 to 4096")},
      {{"-j", r}, fault(formatted(jobsBad.c_str(), r.c_str()))},
      {{"-j0", r}, fault(formatted(jobsBad.c_str(), "0"))},
      {{"-j", "x", r}, fault(formatted(jobsBad.c_str(), "x"))},
      {{"-j", "4097", r}, fault(formatted(jobsBad.c_str(), "4097"))},
      {{"--check", "--format=xml", r}, fault("unknown form '--format=xml'" + forms)},
      {{"--check", "--format", "jsonl", r}, fault("unknown form '--format'" + forms)},
      {{"--format=prometheus", r}, fault("--format is for --check")},
      {{"--state", "/x", r}, fault("--state is for --check")},
      {{"--prometheus-file=/x", r}, fault("--prometheus-file is for --check")},
      {{"--check", r, "--state"}, fault("--state needs a value")},
      {{"--check", "--exclude", "a/*", r}, fault(kUsageExcludeNeedsState)},
      {{"--accept", r}, fault(kUsageAcceptNeedsState)},
      {{r + "/missing"}, unusable(r + "/missing", ENOENT)},
      {{r + "/lib64/a.so"}, unusable(r + "/lib64/a.so", ENOTDIR)},
      {{"--check", noScripts.root}, unusable(noScripts.root + "/bin", ENOENT)},
  };
  for (const Case &c : cases) {
    std::string shown;
    for (const std::string &argument : c.args) shown += argument + " ";
    SCOPED_TRACE(shown);
    RunResult result = krvSign(c.args);
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, c.err);
  }
  EXPECT_TRUE(leftovers(tree.root).empty());
  EXPECT_NE(access((tree.root + "/krv.sig").c_str(), F_OK), 0);
}

TEST(KrvSign, HelpPrintsUsageAndSucceeds) {
  RunResult result = krvSign({"--help"});
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out, kUsage);
  EXPECT_NE(result.out.find("Exit status: 0 all files pass, 1 some file fails, 2 usage error"),
            std::string::npos);
  for (const char *form : {"--format=human ", "--format=jsonl ", "--format=prometheus\n"}) {
    EXPECT_NE(result.out.find(std::string("\n  ") + form), std::string::npos) << form;
  }
}

// Runs krv-sign with standard error on a terminal; returns what it showed there.
std::string onTerminal(const std::vector<std::string> &args) {
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return "(no terminal)";
  std::string slaveName = ptsname(master);
  pid_t child = fork();
  if (child == 0) {
    setsid();
    int slave = open(slaveName.c_str(), O_RDWR);
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(slave, 2);
    std::vector<char *> argv;
    std::string program = krvtest::signBinary();
    argv.push_back(program.data());
    for (const std::string &argument : args) argv.push_back(const_cast<char *>(argument.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  std::string shown;
  char buffer[4096];
  ssize_t got;
  while ((got = read(master, buffer, sizeof buffer)) > 0)
    shown.append(buffer, static_cast<std::size_t>(got));
  int status = 0;
  waitpid(child, &status, 0);
  close(master);
  return shown;
}

TEST(KrvSign, ShowsProgressOnATerminalOnly) {
  Tree tree;
  // Large enough to take well over a tenth of a second to hash, even at
  // libgcrypt's speed on a fast core.
  tree.add("lib64/big.so", "");
  ASSERT_EQ(truncate((tree.root + "/lib64/big.so").c_str(), 200 * 1000 * 1000), 0);
  tree.add("bin/KRV.pm", "1;");
  std::string shown = onTerminal({"-j2", tree.root});
  if (shown == "(no terminal)") GTEST_SKIP() << "no pseudo-terminal to show progress on";
  EXPECT_NE(shown.find(formatted(kProgress, std::size_t{2}, std::size_t{2}, 200.0, 200.0)),
            std::string::npos)
      << shown;
  EXPECT_EQ(shown.back(), '\n');
  RunResult result = krvSign({"-j2", tree.root});
  EXPECT_EQ(result.err, "");
}

}  // namespace
