// SPDX-License-Identifier: ISC
// The start-up sequence of the real launcher, from the option scan to the end
// of the installation sweep, and where it finds its installation.
#include <elf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/common.h"
#include "tests/process/sequence.h"
#include "tests/support/harness.h"

namespace {

using namespace krvtest;

// GTEST_SKIP returns from the function it stands in, so this has to be a macro used directly in a
// test body; inside a helper it would leave only the helper, and the test would carry on without
// root.
#define REQUIRE_ROOT() \
  if (!runningAsRoot()) GTEST_SKIP() << "needs root: the launcher refuses other users"

// path followed by "/d..." folders so that the resolved text is exactly
// length characters long; realBase is path as realpath reports it.
std::string extendToLength(const std::string &path, const std::string &realBase,
                           std::size_t length) {
  // Lengths are counted on realBase and the names are appended to path, so the total stays right
  // even when path runs through a link. A base already at or over length comes back unchanged.
  std::string extended = path;
  std::size_t have = realBase.size();
  while (have < length) {
    // Names stop at 200 characters, below the usual limit of 255 for one folder name; the -1 pays
    // for the slash in front.
    std::size_t name = std::min<std::size_t>(200, length - have - 1);
    // With 202 characters to go, a 200-letter name and its slash would leave 1, enough for a slash
    // but no name, and resolving drops a trailing slash. Taking 199 letters leaves 2, which the
    // next round fills with "/d". The caller must likewise not start exactly 1 short.
    if (length - have - 1 - name == 1) --name;  // never leave room for a lone "/"
    extended += "/" + std::string(name, 'd');
    have += name + 1;
  }
  return extended;
}

TEST(StartUpSequence, QuietRunPrintsNothing) {
  REQUIRE_ROOT();
  auto installation = makeInstallation();
  // None of these lists turns tracing on: "-D" in capitals does not count as "-d", and
  // "--startUpUserName=x" is accepted silently.
  const std::vector<std::vector<std::string>> argumentLists = {
      {}, {"--unpriv"}, {"-rs"}, {"--clean", "--nodep", "--startUpUserName=x", "-D", "hello"}};
  for (const auto &args : argumentLists) {
    SCOPED_TRACE(args.size());
    // With both streams in one pipe, the single check on out also proves that nothing went to the
    // error stream.
    auto result = runLauncher(installation, {.args = args, .mergeStreams = true});
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.exitCode, 0);
  }
}

TEST(StartUpSequence, TracesEveryStageInOrderWithTheClock) {
  REQUIRE_ROOT();
  auto installation = makeInstallation();
  struct Case {
    std::vector<std::string> args;
    std::string scan;  // what the option scan prints
  };
  // The expected text shows the scan's rules: an argument is echoed only once an earlier one has
  // turned tracing on, with its position counted from 1, and the level is printed once at the end.
  // In the last case "a" and "-dd" print nothing, arguments 3 and 4 are echoed, and the final "-d"
  // brings the level from 2 back to 1.
  const std::vector<Case> cases = {
      {{"-d"}, debugLevelLine(1)},
      {{"-ds", "x y"}, scannedArgument(2, "x y") + debugLevelLine(1)},
      {{"-dd"}, debugLevelLine(2)},
      {{"a", "-dd", "--nodep", "-d"},
       scannedArgument(3, "--nodep") + scannedArgument(4, "-d") + debugLevelLine(1)},
  };
  for (const Case &c : cases) {
    // Running each case both ways shows that the order of the lines does not depend on whether the
    // streams share a pipe.
    for (bool merged : {false, true}) {
      SCOPED_TRACE(c.scan + (merged ? " (one pipe)" : ""));
      auto result = runLauncher(installation, {.args = c.args, .mergeStreams = merged});
      expectThroughCleanup(result, c.scan + traceAfterScan(installation));
      EXPECT_EQ(result.err, "");
      EXPECT_EQ(result.exitCode, 0);
    }
  }
}

TEST(InstallationLocation, FoundFromTheInvocationPath) {
  REQUIRE_ROOT();
  auto installation = makeInstallation();
  const std::string root = installation.root;
  const std::string realRoot = realPath(root);
  const std::string dir = realPath(installation.dir) + "/";
  ASSERT_EQ(symlink(installation.dir.c_str(), (root + "/link").c_str()), 0);
  ASSERT_EQ(symlink(installation.dir.c_str(), (root + "/my link").c_str()), 0);
  // 1023 characters is the longest starting folder that still works; RefusedPathsEndTheRun covers
  // 1024.
  const std::string longCwd = extendToLength(root + "/cwd", realRoot + "/cwd", 1023);
  makeDirectories(longCwd);

  auto tabbed = makeInstallation({.dirName = "tab\there/inst"});
  auto tabShown = [](std::string path) {
    // Each tab becomes the four characters \011, its octal code. The replacement holds no tab, so
    // the search ends.
    for (std::size_t at; (at = path.find('\t')) != std::string::npos;) path.replace(at, 1, "\\011");
    return path;
  };
  // The longest installation directory the launcher takes: 248 characters
  // before its added "/".
  const std::size_t rootLength = realPath("/tmp").size() + std::string("/krvt-XXXXXX").size();
  // If /tmp resolves to itself, rootLength is 4 + 12 = 16, so the folder name gets 248 - 16 - 1 =
  // 231 letters and 16 + 1 + 231 is 248 again. The assertion after it catches a change in how the
  // temporary root is named.
  auto longest = makeInstallation({.dirName = std::string(248 - rootLength - 1, 'i')});
  ASSERT_EQ(realPath(longest.dir).size(), 248u);

  struct Case {
    const char *name;
    // Held by reference, so the installations declared above must outlive the table.
    const Installation &installation;
    std::string argv0, cwd;
    // basePath is the invocation path up to its last slash, just as it was given; installDir is
    // the same folder resolved, with a slash at the end; localCmdDir is the resolved starting
    // folder without one.
    std::string basePath, installDir, localCmdDir;
  };
  const std::vector<Case> cases = {
      {"absolute", installation, installation.launcher(), root, installation.dir + "/", dir,
       realRoot},
      {"./ from the installation", installation, "./krv-launcher", installation.dir, "./", dir,
       dir.substr(0, dir.size() - 1)},
      {"../ from a folder in it", installation, "../krv-launcher", installation.dir + "/bin", "../",
       dir, dir + "bin"},
      {"relative", installation, "inst/krv-launcher", root, "inst/", dir, realRoot},
      {"through a link to it", installation, root + "/link/krv-launcher", root, root + "/link/",
       dir, realRoot},
      {"a space that resolution removes", installation, root + "/my link/krv-launcher", root,
       root + "/my link/", dir, realRoot},
      // A tab is a control byte: the trace lines show it escaped, as the
      // refusal record does.
      {"a tab in the path", tabbed, tabbed.launcher(), tabbed.root, tabShown(tabbed.dir + "/"),
       tabShown(realPath(tabbed.dir) + "/"), realPath(tabbed.root)},
      {"248 characters", longest, longest.launcher(), longest.root, longest.dir + "/",
       realPath(longest.dir) + "/", realPath(longest.root)},
      {"invoked from a folder of 1023 characters", installation, installation.launcher(), longCwd,
       installation.dir + "/", dir, realPath(longCwd)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    auto result = runLauncher(c.installation, {.args = {"-d"}, .argv0 = c.argv0, .cwd = c.cwd});
    expectThroughCleanup(result, debugLevelLine(1) +
                                     traceAfterScan(c.localCmdDir, c.basePath, c.installDir));
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exitCode, 0);
  }
}

TEST(InstallationLocation, RefusedPathsEndTheRun) {
  REQUIRE_ROOT();
  auto installation = makeInstallation();
  const std::string root = installation.root;
  const std::string realRoot = realPath(root);
  makeDirectories(root + "/with space");
  makeDirectories(root + "/a b/inst");
  ASSERT_EQ(symlink((root + "/a b/inst").c_str(), (root + "/plain").c_str()), 0);
  // The same sum as in the accepted 248-character case, one letter longer, so the two tests
  // together pin the limit from both sides.
  const std::size_t rootLength = realPath("/tmp").size() + std::string("/krvt-XXXXXX").size();
  auto tooLong = makeInstallation({.dirName = std::string(249 - rootLength - 1, 'i')});
  const std::string tooLongDir = realPath(tooLong.dir);
  ASSERT_EQ(tooLongDir.size(), 249u);
  const std::string longCwd = extendToLength(root + "/cwd", realRoot + "/cwd", 1024);
  makeDirectories(longCwd);

  struct Case {
    const char *name;
    std::string argv0, cwd;
    // It also shows how far the run came: the starting folder is traced first, then the base path,
    // and a refusal cuts off whatever would follow.
    std::string traced;  // printed at level 1 between the first timing line and the refusal
    std::string refusal;
  };
  const std::string at = formatted(kTraceLocalCmdDir, realRoot);
  auto base = [](const std::string &path) { return formatted(kTraceBasePath, path); };
  // The invocation path must end in "/krv-launcher", which is 13 characters, so the first four
  // cases fail before a base path is traced. Length and spaces are judged on the resolved folder:
  // the link "plain" has no space in its own name but is refused for its target. A folder that
  // cannot be resolved is reported as it was given.
  const std::vector<Case> cases = {
      {"a bare command name", "krv-launcher", root, at, kUnknownInstallation},
      {"13 characters without a slash", "xkrv-launcher", root, at, kUnknownInstallation},
      {"no slash 13th from the end", installation.launcher() + "X", root, at,
       kUnknownInstallation},
      {"an empty invocation path", "", root, at, kUnknownInstallation},
      {"a folder that does not exist", root + "/missing/krv-launcher", root,
       at + base(root + "/missing/"),
       formatted(kUnresolvableInstallation, root + "/missing/", "No such file or directory")},
      {"249 characters", tooLong.launcher(), root, at + base(tooLong.dir + "/"),
       formatted(kInstallationPathTooLong, tooLongDir, std::size_t{248})},
      {"a space in the last folder", root + "/with space/krv-launcher", root,
       at + base(root + "/with space/"), spacesRefusal(realRoot + "/with space/")},
      {"a space in a parent folder", root + "/a b/inst/krv-launcher", root,
       at + base(root + "/a b/inst/"), spacesRefusal(realRoot + "/a b/inst/")},
      {"a space in a link's target", root + "/plain/krv-launcher", root,
       at + base(root + "/plain/"), spacesRefusal(realRoot + "/a b/inst/")},
      {"invoked from a folder of 1024 characters", installation.launcher(), longCwd, "",
       kNoCurrentDirectory},
  };
  for (const Case &c : cases) {
    for (bool traced : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (traced ? " at level 1" : ""));
      // argv0 is only the text handed to the process. Several of these paths name no existing
      // file, yet the launcher still starts and has to judge them.
      RunOptions options{.argv0 = c.argv0, .cwd = c.cwd, .mergeStreams = true};
      if (traced) options.args = {"-d"};
      auto result = runLauncher(installation, options);
      // Without tracing the refusal must be the entire output; at level 1 only the level, the
      // first timing line and the case's traced lines may come before it.
      expectWholeOutput(result, traced ? debugLevelLine(1) + timingPattern(kTimingStartUp) +
                                             c.traced + c.refusal
                                       : c.refusal);
      EXPECT_EQ(result.exitCode, 1);
    }
  }
}

TEST(InstallationLocation, UnsearchableFolderIsRefusedByName) {
  if (!runningAsRoot()) GTEST_SKIP() << "needs root to drop to another user";
  auto installation = makeInstallation();
  const std::string locked = installation.root + "/locked";
  makeDirectories(locked + "/inst");
  // Mode 0700 shuts out everyone but the owner. Root passes such modes, so the run has to switch
  // to the unprivileged identity for the path lookup to fail.
  chmod(locked.c_str(), 0700);
  auto result = runLauncher(installation, {.args = {"--unpriv"},
                                           .argv0 = locked + "/inst/krv-launcher",
                                           .identity = Identity::unprivileged,
                                           .mergeStreams = true});
  EXPECT_EQ(result.out, kUnprivilegedWarning + formatted(kUnresolvableInstallation,
                                                        locked + "/inst/", "Permission denied"));
  EXPECT_EQ(result.exitCode, 1);
}

// The dynamic symbols an ELF file defines: name to (binding, type, size).
struct Symbol {
  unsigned char binding, type;
  unsigned long size;
};
// Reads the section headers directly, so path must name a complete 64-bit ELF file that still has
// them. The pointers lead into image, which lives until the return; the map keeps its own copies
// of the names.
std::map<std::string, Symbol> definedDynamicSymbols(const std::string &path) {
  const std::string image = readFile(path);
  auto at = [&](std::size_t offset) { return image.data() + offset; };
  const auto *header = reinterpret_cast<const Elf64_Ehdr *>(at(0));
  const auto *sections = reinterpret_cast<const Elf64_Shdr *>(at(header->e_shoff));
  std::map<std::string, Symbol> symbols;
  for (int i = 0; i < header->e_shnum; ++i) {
    if (sections[i].sh_type != SHT_DYNSYM) continue;
    // For a symbol table, sh_link is the index of the section holding its names, and st_name is an
    // offset into that section.
    const char *names = at(sections[sections[i].sh_link].sh_offset);
    const auto *entries = reinterpret_cast<const Elf64_Sym *>(at(sections[i].sh_offset));
    for (std::size_t j = 0; j < sections[i].sh_size / sizeof(Elf64_Sym); ++j) {
      // Undefined entries are imports from other libraries, not something this file exports. This
      // also drops the empty entry at index 0.
      if (entries[j].st_shndx == SHN_UNDEF) continue;
      symbols[names + entries[j].st_name] = {ELF64_ST_BIND(entries[j].st_info),
                                             ELF64_ST_TYPE(entries[j].st_info),
                                             entries[j].st_size};
    }
  }
  return symbols;
}

TEST(ExportedState, EveryProcessWideVariableIsExportedUnderItsName) {
  const auto symbols = definedDynamicSymbols(launcherBinary());
// KRV_PROCESS_STATE calls the macro it is given once per variable, so each becomes a pair of its
// name as text and the size of its type. A variable added to that list is checked here without
// touching the test.
#define KRV_EXPECTED_SYMBOL(reset, type, name) {#name, sizeof(type)},
  const std::map<std::string, unsigned long> expected = {KRV_PROCESS_STATE(KRV_EXPECTED_SYMBOL)};
#undef KRV_EXPECTED_SYMBOL
  // The check goes one way: every listed variable must be exported as a global data object of the
  // right size, while further exports do not fail it.
  for (const auto &[name, size] : expected) {
    SCOPED_TRACE(name);
    auto found = symbols.find(name);
    ASSERT_NE(found, symbols.end()) << "not exported under this name";
    EXPECT_EQ(found->second.binding, STB_GLOBAL);
    EXPECT_EQ(found->second.type, STT_OBJECT);
    EXPECT_EQ(found->second.size, size);
  }
}

}  // namespace
