// SPDX-License-Identifier: ISC
// The installation sweep: which entries need a signature, the encrypted-source
// marker, entries that must never be read, the walk's failures, and verdicts
// in walk order whatever the number of hashing threads.
#include <dirent.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>

#include <algorithm>
#include <cstring>

#include "common/messages.h"
#include "integrity/messages.h"
#include "krv_settings.h"
#include "tests/integrity/capture.h"
#include "tests/support/not_listed.h"

namespace {

using krvtest::Captured;
using krvtest::CaptureOptions;
using krvtest::formatted;
using krvtest::runCaptured;
using krvtest::TempDir;
using krvtest::walkOrder;
using krvtest::writeFile;

constexpr char kMarker[] = "use Filter::Crypto::Decrypt;";

std::vector<unsigned char> installationSignature(const std::string &path) {
  char keyText[kKeyTextSize];
  deriveInstallationKey(KRV_KEY_CONSTANT, KRV_KEY_MASK, keyText);
  std::vector<unsigned char> signature(kSignatureSize);
  EXPECT_EQ(krvgetfilesig(path.c_str(), keyText, signature.data()), 1);
  return signature;
}

std::string recordFor(const std::string &path) {
  return krvtest::hex(installationSignature(path).data(), kSignatureSize) + "\n";
}

using krvtest::Verdict;

// What verification prints for path, unlisted, against the table now loaded.
Verdict unlisted(const std::string &path) {
  std::vector<unsigned char> signature = installationSignature(path);
  return krvtest::notListed(path, krvtest::hex(signature.data(), kSignatureSize),
                            krvsigtable[signature[0]] != nullptr);
}

Verdict perlUnopenable(const std::string &path, int error, int debug = 0) {
  std::string trace = debug ? formatted(kTraceSystemError, error, std::strerror(error)) : "";
  return {formatted(kPerlSourceUnopenable, path, trace), kStatusPerlSourceUnopenable};
}

Verdict sharedUnopenable(const std::string &path, const char *error) {
  return {formatted(kFileUnopenable, path, error), ""};
}

void expectVerdict(const Captured &run, const Verdict &verdict) {
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.out, verdict.out);
  EXPECT_EQ(run.status, verdict.status);
  EXPECT_EQ(run.err, "");
}

void expectPasses(const Captured &run) {
  EXPECT_TRUE(run.returned()) << "exit " << run.exitCode << ": " << run.out;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.status, "");
  EXPECT_EQ(run.err, "");
}

void makeParents(const std::string &path) {
  krvtest::makeDirectories(path.substr(0, path.rfind('/')));
}

std::string treeStart(const std::string &tree) { return formatted(kTraceTreeStart, tree); }

void emptyTable(const TempDir &dir) { krvtest::loadTable(dir, ""); }

// The tree's time in seconds varies from run to run; everything else may not.
std::string maskedSeconds(std::string out) {
  const std::string before = " time = ", after = " seconds.\n";
  for (std::size_t at = out.find(before); at != std::string::npos; at = out.find(before, at + 1)) {
    std::size_t digits = at + before.size();
    std::size_t end = out.find(after, digits);
    if (end != std::string::npos) out.replace(digits, end - digits, "N");
  }
  return out;
}

// Holds the calling process to one processor, or lets it use them all.
void useProcessors(bool one) {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (one) {
    sched_getaffinity(0, sizeof set, &set);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &set)) {
        CPU_ZERO(&set);
        CPU_SET(cpu, &set);
        break;
      }
    }
  } else {
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) CPU_SET(cpu, &set);
  }
  sched_setaffinity(0, sizeof set, &set);
}

struct KindCase {
  const char *name;  // below the walked tree
  std::string content;
  bool needsSignature;  // an unlisted one stops the sweep
};

TEST(Sweep, RequiresASignatureExactlyForSharedObjectsAndPlainPerlSources) {
  const std::string marker = kMarker;
  std::string withNul = marker;
  withNul[5] = '\0';
  const KindCase cases[] = {
      {"a.pm", "package A; 1;\n", true},
      {"a.pmc", "1;", true},
      {"x.plx", "1;", true},
      {"b.pl~", "1;", true},
      {"x.PM", "1;", false},
      {"x.pod", "=head1", false},
      {"x.pm.bak", "1;", false},
      {"a.so/x.pm.bak", "1;", true},  // a shared object, by its folder
      {"libfoo.so", "ELF", true},
      {"libfoo.so.1", "ELF", true},
      {"x.sol", "", true},
      {"a.so/README", "text", true},
      {"README", "text", false},
      {"x.txt", "text", false},
      {"x.h", "#pragma once", false},
      {"enc.pm", marker + "\nciphertext\x01\x02", false},
      {"exact.pm", marker, false},
      {"lib.so/enc.pm", marker + "\n", false},
      {"enc.so", marker, true},  // the marker frees Perl sources only
      {"bom.pm", "\xEF\xBB\xBF" + marker, true},
      {"shebang.pl", "#!/usr/bin/perl\n" + marker, true},
      {"blank.pm", " " + marker, true},
      {"short.pl", "1;", true},
      {"cut.pm", marker.substr(0, 27), true},
      {"nul.pm", withNul + "\n", true},
      // Perl code that Perl loads by itself, marker test included.
      {"auto/Mod/Mod.bs", "1;", true},
      {"syscall.ph", "1;", true},
      {"auto/Mod/f.al", "sub f { 1 }\n1;", true},
      {"auto/Mod/autosplit.ix", "1;", true},
      {"auto/Mod/enc.al", marker + "\n", false},
      {"x.bs.bak", "1;", false},
      // The decryptor: never freed by a marker of its own.
      {"perl/Filter/Crypto/Decrypt.pm", marker + "\n1;\n", true},
      {"Filter/Crypto/Decrypt.pmc", marker, true},
      {"Filter/Crypto/Decrypt.pm", "package Filter::Crypto::Decrypt; 1;", true},
      {"MyFilter/Crypto/Decrypt.pm", marker, false},
  };
  for (const KindCase &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string tree = dir / "lib64";
    std::string path = tree + "/" + c.name;
    makeParents(path);
    writeFile(path, c.content);
    emptyTable(dir);
    Captured run = runCaptured([&] { removePlaintextPerl(tree.c_str()); });
    if (c.needsSignature) {
      expectVerdict(run, unlisted(path));
      // ... and passes once it is listed.
      krvtest::loadTable(dir, recordFor(path));
      expectPasses(runCaptured([&] { removePlaintextPerl(tree.c_str()); }));
    } else {
      expectPasses(run);
    }
  }
}

TEST(Sweep, AnInstallationPathWithSoMakesEveryOtherFileASharedObject) {
  TempDir dir;
  std::string tree = dir / "app.sol/lib64";
  struct {
    std::string name, content;
    bool needsSignature;
  } files[] = {{"README", "text", true}, {"x.txt", "", true}, {"enc.pm", kMarker, false}};
  for (const auto &file : files) {
    SCOPED_TRACE(file.name);
    std::string path = tree + "/" + file.name;
    makeParents(path);
    writeFile(path, file.content);
    emptyTable(dir);
    Captured run = runCaptured([&] { removePlaintextPerl(tree.c_str()); });
    if (file.needsSignature) {
      expectVerdict(run, unlisted(path));
    } else {
      expectPasses(run);
    }
    unlink(path.c_str());
  }
}

TEST(Sweep, PassesOverSymbolicLinksAndFolders) {
  TempDir dir;
  std::string tree = dir / "lib64";
  krvtest::makeDirectories(tree + "/folder.so");
  writeFile(dir / "outside.so", "unlisted");
  ASSERT_EQ(symlink((dir / "outside.so").c_str(), (tree + "/libfoo.so").c_str()), 0);
  ASSERT_EQ(symlink("/nonexistent/x.pm", (tree + "/dangling.pm").c_str()), 0);
  ASSERT_EQ(symlink((dir / "outside.so").c_str(), (tree + "/folder.so/link.pm").c_str()), 0);
  emptyTable(dir);
  expectPasses(runCaptured([&] { removePlaintextPerl(tree.c_str()); }));
}

// The walk stays on the tree's file system: what is mounted below is not seen.
TEST(Sweep, DoesNotEnterFileSystemsMountedInTheTree) {
  if (!krvtest::runningAsRoot()) GTEST_SKIP() << "mounting needs root";
  TempDir dir;
  std::string tree = dir / "lib64";
  krvtest::makeDirectories(tree + "/mnt");
  emptyTable(dir);
  Captured run = runCaptured([&] {
    // A mount namespace of the child's own: the mount ends with it.
    if (unshare(CLONE_NEWNS) != 0 ||
        mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("none", (tree + "/mnt").c_str(), "tmpfs", 0, nullptr) != 0) {
      std::printf("no mount");
      return;
    }
    writeFile(tree + "/mnt/unlisted.so", "not on the tree's file system");
    removePlaintextPerl(tree.c_str());
  });
  if (run.out == "no mount") GTEST_SKIP() << "this machine lets no test mount a file system";
  expectPasses(run);
}

// On an overlay whose layers lie on other file systems than the overlay
// itself, every file reports its layer's device: each is decided all the same.
TEST(Sweep, DecidesEveryFileOfAnOverlayWhoseLayersLieOnOtherFileSystems) {
  if (const char *reason = krvtest::splitOverlayUnavailable()) GTEST_SKIP() << reason;
  TempDir dir;
  std::string tree = dir / "lib64";
  makeParents(tree + "/d/unlisted.pm");
  writeFile(tree + "/listed.so", "listed");
  writeFile(tree + "/d/unlisted.pm", "1;");
  krvtest::loadTable(dir, recordFor(tree + "/listed.so"));
  Captured run = runCaptured([&] {
    std::string problem = krvtest::mountSplitOverlay(tree, dir / "layers");
    if (!problem.empty()) {
      std::printf("%s", problem.c_str());
      return;
    }
    removePlaintextPerl(tree.c_str());
  });
  expectVerdict(run, unlisted(tree + "/d/unlisted.pm"));
}

// Files of no kind are never opened: unreadable ones change nothing. A Perl
// source that cannot be read stops the sweep, encrypted or not.
TEST(Sweep, OpensOnlyTheFilesItMustCheck) {
  bool asRoot = krvtest::runningAsRoot();
  CaptureOptions unprivileged{.unprivileged = asRoot};
  TempDir dir;
  std::string tree = dir / "lib64";
  krvtest::makeDirectories(tree);
  for (const char *name : {"README", "x.txt", "x.h", "x.pod"}) writeFile(tree + "/" + name, "x", 0);
  emptyTable(dir);
  expectPasses(runCaptured([&] { removePlaintextPerl(tree.c_str()); }, unprivileged));

  for (std::string content : {std::string("1;"), std::string(kMarker)}) {
    for (int debug : {0, 1}) {
      SCOPED_TRACE(content + " at level " + std::to_string(debug));
      std::string path = tree + "/secret.pm";
      writeFile(path, content, 0);
      CaptureOptions options = unprivileged;
      options.debug = debug;
      Verdict verdict = perlUnopenable(path, EACCES, debug);
      if (debug) verdict.out = treeStart(tree) + verdict.out;
      expectVerdict(runCaptured([&] { removePlaintextPerl(tree.c_str()); }, options), verdict);
      unlink(path.c_str());
    }
  }
  std::string shared = tree + "/secret.so";
  writeFile(shared, "x", 0);
  expectVerdict(runCaptured([&] { removePlaintextPerl(tree.c_str()); }, unprivileged),
                sharedUnopenable(shared, "Permission denied"));
}

void makeSocket(const std::string &path) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof address.sun_path);
  std::strcpy(address.sun_path, path.c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
  close(fd);
}

// A FIFO, socket or device named like a source is never read, so it can
// neither block the launcher nor feed it data: it counts as a file that
// cannot be opened.
TEST(Sweep, RefusesFilesThatAreNotRegularWithoutReadingThem) {
  TempDir dir;
  std::string tree = dir / "lib64";
  krvtest::makeDirectories(tree);
  emptyTable(dir);
  struct Case {
    std::string name;
    char type;  // 'f' FIFO, 's' socket, 'c' character device
  } cases[] = {{"x.pm", 'f'},    {"libfifo.so", 'f'}, {"s.pl", 's'},   {"Mod.bs", 'f'},
               {"sock.so", 's'}, {"null.so", 'c'},    {"null.pm", 'c'}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = tree + "/" + c.name;
    if (c.type == 'f') {
      ASSERT_EQ(mkfifo(path.c_str(), 0666), 0);
    } else if (c.type == 's') {
      makeSocket(path);
    } else if (mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) {
      continue;  // no devices without root; the FIFO and socket cases stand
    }
    bool perl = c.name.find(".p") != std::string::npos || c.name.ends_with(".bs");
    for (int debug : {0, 1}) {
      Captured run = runCaptured([&] { removePlaintextPerl(tree.c_str()); },
                                 {.debug = debug, .timeoutSeconds = 10});
      ASSERT_NE(run.exitCode, -1) << "blocked or crashed";
      Verdict verdict =
          perl ? perlUnopenable(path, EINVAL, debug) : sharedUnopenable(path, "Invalid argument");
      if (debug) verdict.out = treeStart(tree) + verdict.out;
      expectVerdict(run, verdict);
    }
    unlink(path.c_str());
  }
}

// Many unlisted files of many sizes: whichever finishes hashing first, the
// verdict is on the first of them in walk order, alone.
TEST(Sweep, DecidesInWalkOrderWhateverTheThreads) {
  TempDir dir;
  std::string tree = dir / "lib64";
  for (int i = 0; i < 40; ++i) {
    std::string path = tree + "/d" + std::to_string(i % 5) + "/sub/f" + std::to_string(i) +
                       (i % 2 ? ".pm" : ".so");
    makeParents(path);
    writeFile(path, std::string(static_cast<std::size_t>(1000 * ((i * 7919) % 41)), 'a' + i % 26));
  }
  std::vector<std::string> order = walkOrder(tree);
  ASSERT_EQ(order.size(), 40u);
  std::string table;
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (i % 4 == 0) table += recordFor(order[i]);  // the first one among them
  }
  krvtest::loadTable(dir, table);
  Verdict verdict = unlisted(order[1]);
  for (int debug : {0, 1, 2}) {
    for (bool one : {true, false}) {
      SCOPED_TRACE(std::to_string(debug) + (one ? " one processor" : " all processors"));
      Captured run = runCaptured(
          [&] {
            useProcessors(one);
            removePlaintextPerl(tree.c_str());
          },
          {.debug = debug});
      Verdict expected = verdict;
      // At level 2 the status message is echoed as it is written, first.
      if (debug == 2) {
        expected.out = formatted(kTraceStatusWrite, expected.status) + expected.out;
      }
      if (debug) expected.out = treeStart(tree) + expected.out;
      expectVerdict(run, expected);
    }
  }
}

// The files directly in each tree go to the workers before any walk, but each
// is decided where the walk reports it: the first unlisted file in walk
// order is the one reported, whether it lies directly in a tree or deeper,
// and with a second tree the first tree's verdicts still come first.
TEST(Sweep, FilesDirectlyInATreeHashedFirstAreDecidedInWalkOrder) {
  TempDir dir;
  std::string lib = dir / "lib64", bin = dir / "/bin";
  for (int i = 0; i < 12; ++i) {
    std::string name = "f" + std::to_string(i) + (i % 2 ? ".so" : ".pm");
    std::string deep = lib + "/perl/d" + std::to_string(i % 3) + "/" + name;
    makeParents(deep);
    writeFile(deep, std::string(static_cast<std::size_t>(100 + i), 'a' + i));
    writeFile(lib + "/" + name, std::string(static_cast<std::size_t>(200000 + i), 'A' + i));
  }
  krvtest::makeDirectories(dir / "bin");
  writeFile(bin + "/tool.pl", std::string(300000, 't'));
  std::vector<std::string> order = walkOrder(lib);
  auto direct = [&](const std::string &path) { return path.find("/perl/") == std::string::npos; };
  // The first file of one kind in walk order, then one of the other after it.
  auto pair = [&](bool directFirst) -> std::vector<std::string> {
    auto first = std::find_if(order.begin(), order.end(),
                              [&](const std::string &p) { return direct(p) == directFirst; });
    if (first == order.end()) return {};
    auto second = std::find_if(first, order.end(),
                               [&](const std::string &p) { return direct(p) != directFirst; });
    if (second == order.end()) return {};
    return {*first, *second};
  };
  const char *const trees[] = {lib.c_str(), bin.c_str()};
  for (bool directFirst : {true, false}) {
    std::vector<std::string> unlistedPair = pair(directFirst);
    if (unlistedPair.empty()) GTEST_SKIP() << "the walk gives no such order here";
    std::string table = recordFor(bin + "/tool.pl");
    for (const std::string &path : order) {
      if (path != unlistedPair[0] && path != unlistedPair[1]) table += recordFor(path);
    }
    krvtest::loadTable(dir, table);
    Verdict verdict = unlisted(unlistedPair[0]);
    for (bool one : {true, false}) {
      SCOPED_TRACE(std::string(directFirst ? "direct file first" : "deep file first") +
                   (one ? ", one processor" : ", all processors"));
      Captured run = runCaptured(
          [&] {
            useProcessors(one);
            sweepTrees(trees);
          },
          {.debug = 1});
      expectVerdict(run, {treeStart(lib) + verdict.out, verdict.status});
    }
  }
  // All listed: both trees pass, with their trace lines in order.
  std::string table = recordFor(bin + "/tool.pl");
  for (const std::string &path : order) table += recordFor(path);
  krvtest::loadTable(dir, table);
  Captured run = runCaptured([&] { sweepTrees(trees); }, {.debug = 1});
  EXPECT_EQ(maskedSeconds(run.out), treeStart(lib) + krvtest::withMarks(kTraceTreeDone, {lib, "N"}) +
                                        treeStart(bin) +
                                        krvtest::withMarks(kTraceTreeDone, {bin, "N"}));
  EXPECT_TRUE(run.returned());
}

// The walk need not end before the hashing begins: each file added to an
// open pool is hashed while no other is known yet, and keeps its index.
TEST(Sweep, ThePoolHashesEachFileAddedWhileTheWalkGoesOn) {
  TempDir dir;
  std::vector<std::string> paths;
  for (int i = 0; i < 5; ++i) {
    paths.push_back(dir / ("f" + std::to_string(i) + ".so"));
    writeFile(paths.back(), std::string(static_cast<std::size_t>(70000 * i), 'a' + i));
  }
  for (unsigned threads : {1u, 3u}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    HashPool *pool = openHashing(KRV_KEY_CONSTANT, threads);
    ASSERT_NE(pool, nullptr);
    for (std::size_t i = 0; i < paths.size(); ++i) {
      std::uint64_t size = 70000 * i;
      ASSERT_TRUE(addToHashing(pool, SweepEntry{paths[i], EntryKind::sharedObject, true, size}));
      const HashOutcome &outcome = awaitOutcome(pool, i);
      EXPECT_EQ(hashingCount(pool), i + 1);
      EXPECT_EQ(hashingEntry(pool, i).path, paths[i]);
      ASSERT_EQ(outcome.status, HashStatus::hashed);
      EXPECT_EQ(outcome.bytes, size);
      EXPECT_EQ(std::vector<unsigned char>(outcome.signature, outcome.signature + kSignatureSize),
                installationSignature(paths[i]));
    }
    finishHashing(pool);
  }
}

TEST(Sweep, TheLibraryTreesVerdictsComeBeforeAnythingOfTheScriptTree) {
  TempDir dir;
  std::string lib = dir / "lib64", bin = dir / "/bin";
  krvtest::makeDirectories(lib);
  krvtest::makeDirectories(dir / "bin");
  writeFile(lib + "/ok.so", "listed");
  writeFile(bin + "/bad.pm", "1;");
  krvtest::loadTable(dir, recordFor(lib + "/ok.so"));
  const std::string libLines = treeStart(lib) + krvtest::withMarks(kTraceTreeDone, {lib, "N"});
  const std::string binStart = treeStart(bin);
  const char *const trees[] = {lib.c_str(), bin.c_str()};
  Captured run = runCaptured([&] { sweepTrees(trees); }, {.debug = 1});
  run.out = maskedSeconds(run.out);
  expectVerdict(
      run, {libLines + binStart + unlisted(bin + "/bad.pm").out, unlisted(bin + "/bad.pm").status});

  // A library tree that fails ends the sweep before the script tree is seen.
  writeFile(lib + "/bad.so", "unlisted");
  run = runCaptured([&] { sweepTrees(trees); }, {.debug = 1});
  expectVerdict(run,
                {treeStart(lib) + unlisted(lib + "/bad.so").out, unlisted(lib + "/bad.so").status});
}

TEST(Sweep, AWalkThatFailsIsReportedOnStandardErrorAndStatusLast) {
  TempDir dir;
  emptyTable(dir);
  std::string missing = dir / "lib64";
  std::string bin = dir / "/bin";
  krvtest::makeDirectories(dir / "bin");
  writeFile(bin + "/bad.pm", "1;");
  const char *const trees[] = {missing.c_str(), bin.c_str()};
  const std::string perror = std::string(kWalkFailed) + ": No such file or directory\n";
  const std::string status = kStatusWalkFailed;
  const std::string start = treeStart(missing);
  const std::string trace = formatted(kTraceWalkFailedPath, missing);
  const std::string echo = formatted(kTraceStatusWrite, status);
  struct Case {
    int debug;
    std::string merged;
  } cases[] = {{0, perror}, {1, start + perror + trace}, {2, start + perror + trace + echo}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.debug);
    Captured run =
        runCaptured([&] { sweepTrees(trees); }, {.debug = c.debug, .mergeStreams = true});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.out, c.merged);
    EXPECT_EQ(run.status, status);
  }
}

// Keeps the lowest `spare` free descriptor numbers usable and no more.
void limitDescriptors(int spare) {
  int free = 0, limitFd = 0;
  for (int fd = 0; free <= spare; ++fd) {
    if (fcntl(fd, F_GETFD) == -1) ++free;
    limitFd = fd;
  }
  rlimit limit{static_cast<rlim_t>(limitFd), static_cast<rlim_t>(limitFd)};
  setrlimit(RLIMIT_NOFILE, &limit);
}

// Finds a name for a new file in folder that the walk reports before (or
// after) the entry `other` of the same folder; empty when none was found.
std::string nameReported(const std::string &folder, const std::string &other, bool before) {
  for (int attempt = 0; attempt < 64; ++attempt) {
    std::string name = "bad" + std::to_string(attempt) + ".so";
    writeFile(folder + "/" + name, "unlisted " + name);
    DIR *stream = opendir(folder.c_str());
    std::string first;
    while (dirent *entry = readdir(stream)) {
      std::string seen = entry->d_name;
      if (seen == name || seen == other) {
        first = seen;
        break;
      }
    }
    closedir(stream);
    if ((first == name) == before) return name;
    unlink((folder + "/" + name).c_str());
  }
  return {};
}

// A walk that fails midway (here: out of descriptors deep in a chain of
// folders) first gives the verdicts on what it reported, then its failure.
TEST(Sweep, AWalkThatFailsMidwayDecidesWhatItReportedFirst) {
  for (bool fileFirst : {true, false}) {
    SCOPED_TRACE(fileFirst ? "file reported first" : "failure met first");
    TempDir dir;
    std::string tree = dir / "lib64";
    std::string chain = tree + "/chain";
    for (int depth = 0; depth < 40; ++depth) chain += "/d";
    krvtest::makeDirectories(chain);
    std::string name = nameReported(tree, "chain", fileFirst);
    if (name.empty()) GTEST_SKIP() << "no file name found that the walk reports in that order";
    emptyTable(dir);
    Captured run = runCaptured([&] {
      limitDescriptors(3);  // room for three folders of the walk
      removePlaintextPerl(tree.c_str());
    });
    if (fileFirst) {
      expectVerdict(run, unlisted(tree + "/" + name));
    } else {
      EXPECT_EQ(run.exitCode, 1);
      EXPECT_EQ(run.out, "");
      EXPECT_EQ(run.err, std::string(kWalkFailed) + ": Too many open files\n");
      EXPECT_EQ(run.status, kStatusWalkFailed);
    }
  }
}

// Many workers and few descriptors: a worker that finds none free waits for
// another's, so the verdicts are those of one file at a time.
TEST(Sweep, WorkersShortOfDescriptorsWaitForEachOther) {
  TempDir dir;
  std::string tree = dir / "lib64";
  std::string table;
  for (int i = 0; i < 60; ++i) {
    std::string path = tree + "/f" + std::to_string(i) + ".so";
    makeParents(path);
    writeFile(path, std::string(static_cast<std::size_t>(20000 + i), 'z'));
    table += recordFor(path);
  }
  krvtest::loadTable(dir, table);
  expectPasses(runCaptured([&] {
    limitDescriptors(2);
    removePlaintextPerl(tree.c_str());
  }));
}

int threadsNow() {
  std::string status = krvtest::readFile("/proc/self/status");
  std::size_t at = status.find("Threads:");
  return at == std::string::npos ? -1 : std::atoi(status.c_str() + at + 8);
}

// The application runs in the launcher's process right after the sweep: no
// worker may be left, not even one the kernel still counts.
TEST(Sweep, LeavesOneThreadBehind) {
  if (affinityProcessorCount() < 2) GTEST_SKIP() << "one processor: the sweep starts one worker";
  TempDir dir;
  std::string tree = dir / "lib64";
  std::string table;
  // Few small files: the workers end just as the verdicts do.
  for (int i = 0; i < 4; ++i) {
    std::string path = tree + "/m" + std::to_string(i) + ".pm";
    makeParents(path);
    writeFile(path, std::string(static_cast<std::size_t>(i * 100), 'x'));
    table += recordFor(path);
  }
  krvtest::loadTable(dir, table);
  Captured run = runCaptured([&] {
    int most = 0;
    for (int round = 0; round < 300; ++round) {
      removePlaintextPerl(tree.c_str());
      most = std::max(most, threadsNow());
    }
    std::printf("%d", most);
  });
  EXPECT_TRUE(run.returned());
  EXPECT_EQ(run.out, "1");
}

TEST(Sweep, ThePerEntryRoutineDecidesOneEntryOnTheSpot) {
  TempDir dir;
  std::string listed = dir / "ok.so", other = dir / "bad.pm";
  writeFile(listed, "listed");
  writeFile(other, "1;");
  krvtest::loadTable(dir, recordFor(listed));
  auto decide = [](const std::string &path, int type) {
    return [path, type] {
      struct stat status;
      lstat(path.c_str(), &status);
      std::printf("%d", removePhoneyFiles(path.c_str(), &status, type, nullptr));
    };
  };
  Captured run = runCaptured(decide(listed, FTW_F));
  EXPECT_TRUE(run.returned());
  EXPECT_EQ(run.out, "0");
  run = runCaptured(decide(other, FTW_SL));
  EXPECT_EQ(run.out, "0");
  expectVerdict(runCaptured(decide(other, FTW_F)), unlisted(other));
}

}  // namespace
