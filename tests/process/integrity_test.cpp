// SPDX-License-Identifier: ISC
// The integrity proof from end to end: installations signed by krv-sign,
// then changed, run through the real launcher. Expected signatures come from
// openssl, an implementation of its own.
#include <ftw.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/messages.h"
#include "integrity/messages.h"
#include "krv_settings.h"
#include "launcher/messages.h"
#include "tests/support/harness.h"
#include "tests/support/not_listed.h"

namespace {

using krvtest::formatted;
using krvtest::Installation;
using krvtest::launcherPath;
using krvtest::opensslSignature;
using krvtest::walkOrder;
using krvtest::makeInstallation;
using krvtest::runLauncher;
using krvtest::RunOptions;
using krvtest::RunResult;
using krvtest::writeFile;

const std::string kWarning = kUnprivilegedWarning;

// What every run prints before the sweep: nothing as root, the warning otherwise.
std::string before(const RunOptions &options = {}) {
  bool root = krvtest::runningAsRoot() && options.identity == krvtest::Identity::invoker;
  return root ? "" : kWarning;
}

RunOptions withArguments(std::vector<std::string> args, bool mergeStreams = false) {
  RunOptions options;
  options.args = std::move(args);
  options.mergeStreams = mergeStreams;
  return options;
}

using krvtest::Verdict;

Verdict unlisted(const Installation &installation, const std::string &relative,
                 std::string (*signatureOf)(const std::string &) = opensslSignature) {
  return krvtest::notListed(launcherPath(installation, relative),
                            signatureOf(installation.dir + "/" + relative),
                            krvtest::readFile(installation.dir + "/krv.sig"));
}

// A run with status reporting on, checked against a verdict exactly.
void expectStopped(const Installation &installation, const Verdict &verdict,
                   RunOptions options = {}) {
  krvtest::makeStatusFile(installation.root);
  chmod(krvtest::statusFilePath(installation.root).c_str(), 0666);  // for unprivileged runs too
  options.args.insert(options.args.begin(), {"--unpriv", "-rs"});
  RunResult result = runLauncher(installation, options);
  EXPECT_EQ(result.out, before(options) + verdict.out);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.exitCode, 1);
  std::string status = krvtest::readFile(krvtest::statusFilePath(installation.root));
  EXPECT_EQ(status.substr(0, verdict.status.size()), verdict.status);
  EXPECT_FALSE(krvtest::readRecord(installation).has_value()) << "the application was started";
}

void expectLaunches(const Installation &installation, RunOptions options = {}) {
  options.args.insert(options.args.begin(), "--unpriv");
  RunResult result = runLauncher(installation, options);
  EXPECT_EQ(result.out, before(options));
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.exitCode, 0);
}

// Files of every kind, so that signing and the sweep meet each one.
Installation makeRichInstallation() {
  Installation installation = makeInstallation({.sign = false});
  const std::string &dir = installation.dir;
  krvtest::makeDirectories(dir + "/lib64/perl/KRV");
  krvtest::makeDirectories(dir + "/lib64/auto/x.so");
  writeFile(dir + "/lib64/perl/KRV/Module.pm", "package KRV::Module;\n1;\n");
  writeFile(dir + "/lib64/perl/KRV/Enc.pm", "use Filter::Crypto::Decrypt;\n\x01\x02\x03");
  writeFile(dir + "/lib64/libfoo.so.1", std::string(70000, 'e'));
  writeFile(dir + "/lib64/auto/x.so/README", "inside a folder named like a shared object\n");
  writeFile(dir + "/lib64/README", "never opened\n");
  writeFile(dir + "/bin/tool.pl", "#!/usr/bin/perl\n1;\n");
  writeFile(dir + "/bin/notes.txt", "never opened\n");
  krvtest::sign(installation);
  return installation;
}

TEST(Integrity, ASignedInstallationLaunches) {
  Installation installation = makeRichInstallation();
  expectLaunches(installation);
}

TEST(Integrity, TheApplicationRunsOnOneThreadAfterTheSweep) {
  Installation installation = makeRichInstallation();
  expectLaunches(installation);
  if (auto record = krvtest::readRecord(installation)) {
    EXPECT_EQ(record->threads, 1);
  } else {
    GTEST_SKIP() << "the launch passed the sweep; this build's hand-off does not call RunPerl, "
                    "so the thread count it sees was not checked";
  }
}

TEST(Integrity, ChangingOneByteOfAListedFileStopsTheLaunch) {
  for (const char *relative : {"lib64/libkrv.so", "lib64/perl/KRV/Module.pm", "lib64/libfoo.so.1",
                               "lib64/auto/x.so/README", "bin/KRV.pm", "bin/tool.pl"}) {
    SCOPED_TRACE(relative);
    Installation installation = makeRichInstallation();
    std::string path = installation.dir + "/" + relative;
    std::string content = krvtest::readFile(path);
    // The last byte: of a shared object, that is in its section headers, which
    // loading libkrv.so never reads.
    content.back() ^= 0x01;
    writeFile(path, content, 0755);
    expectStopped(installation, unlisted(installation, relative));
  }
}

TEST(Integrity, AnUnlistedFileAnywhereStopsTheLaunch) {
  struct Case {
    const char *relative, *content;
  } cases[] = {
      {"lib64/new.so", "ELF"},          {"lib64/deep/er/x.pm", "1;"},
      {"lib64/perl/KRV/Extra.pmc", ""}, {"bin/new.pl", "print 1;"},
      {"bin/sub/libbar.so.2", "ELF"},   {"lib64/perl/Enc.pm", " use Filter::Crypto::Decrypt;"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.relative);
    Installation installation = makeRichInstallation();
    std::string path = installation.dir + "/" + c.relative;
    krvtest::makeDirectories(path.substr(0, path.rfind('/')));
    writeFile(path, c.content);
    expectStopped(installation, unlisted(installation, c.relative));
  }
}

// A file name is the installer's to choose: its control bytes reach the
// terminal escaped, as the log record shows them, and the message's own text
// and every other byte of a name stay as they are.
TEST(Integrity, ControlBytesInTheNameOfARefusedFileAreShownEscaped) {
  const struct {
    const char *relative, *shown;
  } cases[] = {
      {"lib64/\x1b]0;owned\x07\x1b[2K.so", "lib64/\\033]0;owned\\007\\033[2K.so"},
      {"bin/a\nb\r.pl", "bin/a\\012b\\015.pl"},
      {"lib64/caf\xc3\xa9 \\.so", "lib64/caf\xc3\xa9 \\.so"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.shown);
    Installation installation = makeRichInstallation();
    writeFile(installation.dir + "/" + c.relative, "added\n");
    // The signature is the content's: openssl is handed a plain name.
    writeFile(installation.root + "/content", "added\n");
    std::string signature = opensslSignature(installation.root + "/content");
    std::string signatures = krvtest::readFile(installation.dir + "/krv.sig");
    Verdict verdict =
        krvtest::notListed(launcherPath(installation, c.shown), signature, signatures);
    expectStopped(installation, verdict);
    // The escaped and the raw form differ exactly where the name has control bytes.
    Verdict raw = krvtest::notListed(launcherPath(installation, c.relative), signature, signatures);
    EXPECT_EQ(raw.out == verdict.out, std::string(c.relative) == c.shown);
  }
}

// Every signature file made so far holds the signatures of LibTomCrypt's own
// SHA3: it still vouches for its installation, and a changed file is reported
// in the same bytes as before the hashing moved to a faster Keccak. Sizes on
// both sides of the hash's 136-byte block and of the 64 KiB read buffer.
TEST(Integrity, SignaturesOfLibTomCryptsOwnHashStillVerifyAndAChangeReadsTheSame) {
  Installation installation = makeInstallation({.sign = false});
  std::vector<std::string> listed = {"lib64/libkrv.so", "bin/KRV.pm"};
  for (std::size_t size : {0, 135, 136, 137, 65535, 65536, 65537, 1048713}) {
    std::string content(size, '\0');
    for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>((131 * i + size) % 251);
    for (const char *name : {"lib64/p", "bin/lib/p"}) {
      listed.push_back(name + std::to_string(size) + (name[0] == 'l' ? ".so" : ".pm"));
      krvtest::putFile(installation.dir, listed.back(), content);
    }
  }
  std::string table;
  for (const std::string &relative : listed) {
    table += krvtest::libtomcryptSignature(installation.dir + "/" + relative) + "\n";
  }
  writeFile(installation.dir + "/krv.sig", table);
  expectLaunches(installation);

  for (const char *relative : {"lib64/p137.so", "lib64/p1048713.so", "bin/lib/p65537.pm"}) {
    SCOPED_TRACE(relative);
    std::string path = installation.dir + "/" + relative;
    std::string content = krvtest::readFile(path);
    content[content.size() / 2] ^= 0x20;
    writeFile(path, content);
    expectStopped(installation, unlisted(installation, relative, krvtest::libtomcryptSignature));
    content[content.size() / 2] ^= 0x20;
    writeFile(path, content);
  }
}

TEST(Integrity, FilesOfNoKindAndEncryptedSourcesNeedNoSignature) {
  Installation installation = makeRichInstallation();
  writeFile(installation.dir + "/lib64/added.txt", "x");
  writeFile(installation.dir + "/bin/added.h", "x");
  writeFile(installation.dir + "/lib64/perl/Added.pm", "use Filter::Crypto::Decrypt;");
  ASSERT_EQ(symlink("/etc/hostname", (installation.dir + "/lib64/liblink.so").c_str()), 0);
  expectLaunches(installation);
}

// An unreadable file of no kind is never opened, so it changes nothing; an
// unreadable Perl source stops the launch.
TEST(Integrity, UnreadableFilesMatterOnlyWhenTheyNeedASignature) {
  RunOptions options;
  if (krvtest::runningAsRoot()) options.identity = krvtest::Identity::unprivileged;
  Installation installation = makeRichInstallation();
  chmod((installation.dir + "/lib64/README").c_str(), 0);
  chmod((installation.dir + "/bin/notes.txt").c_str(), 0);
  expectLaunches(installation, options);

  chmod((installation.dir + "/lib64/perl/KRV/Enc.pm").c_str(), 0);
  std::string path = launcherPath(installation, "lib64/perl/KRV/Enc.pm");
  expectStopped(installation,
                {formatted(kPerlSourceUnopenable, path, ""), kStatusPerlSourceUnopenable}, options);
}

// The fault library replaces malloc, which AddressSanitizer must own.
#ifdef KRV_SANITIZE
#define SKIP_WITHOUT_FAULTS() \
  GTEST_SKIP() << "the fault library cannot be preloaded under the sanitizers"
#else
#define SKIP_WITHOUT_FAULTS() static_cast<void>(0)
#endif

// Runs with the test-only fault library preloaded and the given faults set.
RunOptions withFaults(std::vector<std::string> faults) {
  RunOptions options;
  options.env = std::vector<std::string>{"PATH=/usr/local/bin:/usr/bin:/bin",
                                         std::string("LD_PRELOAD=") + KRV_FAULTS_LIBRARY};
  options.env->insert(options.env->end(), faults.begin(), faults.end());
  return options;
}

// Holds this process, and the launchers it starts, to one processor.
struct OneProcessor {
  cpu_set_t saved;
  OneProcessor() {
    sched_getaffinity(0, sizeof saved, &saved);
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &saved)) {
        CPU_SET(cpu, &one);
        break;
      }
    }
    sched_setaffinity(0, sizeof one, &one);
  }
  ~OneProcessor() { sched_setaffinity(0, sizeof saved, &saved); }
};

// Clock readings differ from run to run; nothing else may.
std::string maskedClock(std::string out) {
  for (const std::string marker : {"time: ", "time = ", "startup: "}) {
    for (std::size_t at = out.find(marker); at != std::string::npos;
         at = out.find(marker, at + 1)) {
      std::size_t digits = at + marker.size(), end = digits;
      while (end < out.size() && std::isdigit(static_cast<unsigned char>(out[end]))) ++end;
      out.replace(digits, end - digits, "N");
    }
  }
  return out;
}

// The output up to the end of the sweep; what later stages print (such as
// the launch token, which follows the clock) is theirs to test.
std::string throughSweep(const std::string &out) {
  const std::string end = kTraceSweepDone;
  std::size_t at = out.find(end);
  return at == std::string::npos ? out : out.substr(0, at + end.size());
}

// Every byte of both streams and the status file, at every debug level, is
// the same on one processor as on all of them.
TEST(Integrity, OneProcessorOrManyGiveTheSameOutputAtEveryDebugLevel) {
  struct Case {
    const char *name;
    void (*damage)(const Installation &);
  } cases[] = {
      {"intact", [](const Installation &) {}},
      {"many unlisted files in the library tree",
       [](const Installation &installation) {
         for (int i = 0; i < 30; ++i) {
           std::string folder = installation.dir + "/lib64/p" + std::to_string(i % 4);
           krvtest::makeDirectories(folder);
           writeFile(folder + "/m" + std::to_string(i) + (i % 3 ? ".pm" : ".so"),
                     std::string(static_cast<std::size_t>((i * 7717) % 50000), 'x'));
         }
       }},
      {"an unlisted file in the script tree",
       [](const Installation &installation) { writeFile(installation.dir + "/bin/x.pl", "1;"); }},
      {"no script tree",
       [](const Installation &installation) { krvtest::removeTree(installation.dir + "/bin"); }},
  };
  for (const Case &c : cases) {
    Installation installation = makeRichInstallation();
    c.damage(installation);
    for (const char *level : {"", "-d", "-dd"}) {
      SCOPED_TRACE(std::string(c.name) + " " + level);
      krvtest::makeStatusFile(installation.root);
      RunOptions options = withArguments({"--unpriv", "-rs"}, true);
      if (*level) options.args.push_back(level);
      RunResult many = runLauncher(installation, options);
      std::string manyStatus = krvtest::readFile(krvtest::statusFilePath(installation.root));
      krvtest::makeStatusFile(installation.root);
      RunResult one;
      {
        OneProcessor pinned;
        one = runLauncher(installation, options);
      }
      EXPECT_EQ(maskedClock(throughSweep(one.out)), maskedClock(throughSweep(many.out)));
      EXPECT_EQ(one.exitCode, many.exitCode);
      EXPECT_EQ(krvtest::readFile(krvtest::statusFilePath(installation.root)), manyStatus);
    }
  }
}

TEST(Integrity, OnlyTheFirstFailingFileInWalkOrderIsReported) {
  Installation installation = makeRichInstallation();
  std::vector<std::string> added;
  for (int i = 0; i < 24; ++i) {
    std::string relative = "lib64/q" + std::to_string(i % 3) + "/f" + std::to_string(i) + ".pm";
    krvtest::makeDirectories(installation.dir + "/" + relative.substr(0, relative.rfind('/')));
    // Sizes that make the hashing finish in another order than the walk's.
    writeFile(installation.dir + "/" + relative,
              std::string(static_cast<std::size_t>(100000 - 4000 * i), 'a' + i));
  }
  std::string lib = launcherPath(installation, "lib64");
  std::string first;
  for (const std::string &path : walkOrder(lib)) {
    if (path.find("/q") != std::string::npos) {
      first = path.substr(lib.size() - 5);
      break;
    }
  }
  ASSERT_FALSE(first.empty());
  Verdict verdict = unlisted(installation, first);
  expectStopped(installation, verdict);
  OneProcessor pinned;
  expectStopped(installation, verdict);
}

TEST(Integrity, AFailingHmacStopsTheLaunchOnTheFirstFileHashed) {
  SKIP_WITHOUT_FAULTS();
  Installation installation = makeRichInstallation();
  Verdict verdict{formatted(kHmacProcess, "Error reading the PRNG."), kStatusHmacProcess};
  expectStopped(installation, verdict, withFaults({"KRVFAULT_HMAC_PROCESS=1"}));
  OneProcessor pinned;
  expectStopped(installation, verdict, withFaults({"KRVFAULT_HMAC_PROCESS=1"}));
}

// A hashing buffer that cannot be had costs a worker, never a verdict: on
// one processor as on many, the launch goes on as if nothing had happened.
TEST(Integrity, AWorkerWithoutItsBufferChangesNothing) {
  SKIP_WITHOUT_FAULTS();
  Installation installation = makeRichInstallation();
  RunOptions options = withFaults({"KRVFAULT_MALLOC_SIZE=65536"});
  expectLaunches(installation, options);
  OneProcessor pinned;
  expectLaunches(installation, options);
}

TEST(Integrity, AMissingScriptTreeIsReportedOnStandardErrorAfterTheLibraryTree) {
  Installation installation = makeRichInstallation();
  krvtest::removeTree(installation.dir + "/bin");
  krvtest::makeStatusFile(installation.root);
  std::string bin = launcherPath(installation, "bin");
  RunResult result = runLauncher(installation, withArguments({"--unpriv", "-rs"}));
  EXPECT_EQ(result.out, before());
  const std::string walkFailed = std::string(kWalkFailed) + ": No such file or directory\n";
  EXPECT_EQ(result.err, walkFailed);
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(krvtest::readFile(krvtest::statusFilePath(installation.root)).substr(0, 53),
            kStatusWalkFailed);

  // In one stream: the library tree's lines, the system's error, the trace.
  result = runLauncher(installation, withArguments({"--unpriv", "-d"}, true));
  std::string lib = launcherPath(installation, "lib64");
  std::string expected =
      formatted(kTraceTreeStart, lib) + krvtest::withMarks(kTraceTreeDone, {lib, "N"}) +
      formatted(kTraceTreeStart, bin) + walkFailed + formatted(kTraceWalkFailedPath, bin);
  std::string out = maskedClock(result.out);
  ASSERT_GE(out.size(), expected.size());
  EXPECT_EQ(out.substr(out.size() - expected.size()), expected);
}

}  // namespace
