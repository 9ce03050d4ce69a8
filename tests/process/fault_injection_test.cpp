// SPDX-License-Identifier: ISC
// Allocation and hashing failures made to happen inside the real launcher,
// through the preloaded fault library (the product carries no hook): each
// must end the run with its message, its status message and its exit status.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "integrity/messages.h"
#include "tests/process/handoff_support.h"
#include "tests/process/sequence.h"
#include "tests/support/harness.h"

namespace {

using namespace krvtest;

#ifdef KRV_SANITIZE
#define REQUIRE_PRELOAD() \
  GTEST_SKIP() << "the fault library cannot be preloaded ahead of AddressSanitizer"
#else
#define REQUIRE_PRELOAD() static_cast<void>(0)
#endif

// A node of the signature table: 32 signature bytes and the link.
constexpr std::size_t kSignatureNodeSize = 32 + sizeof(void *);

const std::string kStartUp = kStatusStartUp;
const std::string kVerify = kStatusVerifySignatures;
const std::string kUpdated = kStatusEnvironmentReady;
const std::string kJoinStatus = kStatusJoinOutOfMemory;
const std::string kJoinMessage = kJoinOutOfMemory;

// The status file after the initial line and then each message over it.
std::string statusAfter(const std::vector<std::string> &messages) {
  std::string file = kInitialStatusLine;
  for (const std::string &message : messages) file = overwrite(file, message);
  return file;
}

struct Fault {
  std::vector<std::string> variables;  // KRVFAULT_... entries
};

Fault failAllocation(std::size_t size, long skip = 0, long times = 1) {
  return {{"KRVFAULT_MALLOC_SIZE=" + std::to_string(size),
           "KRVFAULT_MALLOC_SKIP=" + std::to_string(skip),
           "KRVFAULT_MALLOC_TIMES=" + std::to_string(times)}};
}

// The fault held back until the signature file has been opened `opens`
// times. The loader opens it once; the launch token is derived from the
// bytes it read.
Fault afterSignatureFileOpened(Fault fault, int opens) {
  fault.variables.push_back("KRVFAULT_ARM_PATH=//krv.sig");
  fault.variables.push_back("KRVFAULT_ARM_COUNT=" + std::to_string(opens));
  return fault;
}

// Its failure in the sweep has a test of its own with the sweep's.
const Fault kHmacProcessFails = {{"KRVFAULT_HMAC_PROCESS=1"}};

struct Case {
  const char *what;
  Fault fault;
  std::string out;  // after the privilege warning, if the run got that far
  int exitCode;
  std::vector<std::string> statusMessages;
  bool duringOptionScan = false;  // ends before the privilege check
};

// A run with status reporting on, the fault library preloaded and the
// caller's own entries; returns what it did.
RunResult runWithFault(const Installation &installation, const Fault &fault,
                       const std::vector<std::string> &callerEnvironment,
                       const std::vector<std::string> &args) {
  makeStatusFile(installation.root, "old content\n");
  std::vector<std::string> env = callerEnvironment;
  env.push_back(std::string("LD_PRELOAD=") + KRV_FAULTS_LIBRARY);
  env.insert(env.end(), fault.variables.begin(), fault.variables.end());
  return runLauncher(installation, {.args = args, .env = env});
}

void expectEnding(const Installation &installation, const RunResult &result, const Case &c) {
  EXPECT_EQ(result.out, (c.duringOptionScan ? "" : privilegeWarning()) + c.out);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.exitCode, c.exitCode);
  EXPECT_EQ(readFile(statusFilePath(installation.root)), statusAfter(c.statusMessages));
  EXPECT_FALSE(readRecord(installation)) << "the application must not start";
}

TEST(FaultInjection, EveryAllocationFailureOfTheStartUpEndsTheRunWithItsMessage) {
  REQUIRE_PRELOAD();
  // A long installation folder makes the sizes of the paths joined under it
  // stand out from the C library's own allocations.
  auto installation = makeInstallation({.dirName = "inst-" + std::string(90, 'i')});
  const std::size_t base = installation.dir.size() + 1;  // the invocation path less 12
  const std::size_t resolved = installationDir(installation).size();
  const std::string userValue(77, 'u');
  const std::string argument(600, 'a');
  const std::string filler = "KRVTEST_FILLER=" + std::string(300, 'f');
  const std::string path = "PATH=/usr/bin:/bin:/opt/" + std::string(200, 'p');
  // The caller's entries: PATH, the filler and enough others to give the
  // list a size of its own, then LD_PRELOAD, the fault variables and the
  // record variable.
  std::vector<std::string> caller = {path, filler};
  for (int i = 0; i < 30; ++i) caller.push_back("KRVTEST_E" + std::to_string(i) + "=1");
  const std::size_t entries = caller.size() + 1 + failAllocation(0).variables.size() + 1;
  const std::vector<std::string> args = {"--unpriv", "-rs", "--startUpUserName=" + userValue,
                                         argument};
  const std::size_t argc = args.size() + 1;
  const std::string envList = kEnvironmentListOutOfMemory;
  const std::string envEntry = kEnvironmentEntryOutOfMemory;

  const std::vector<Case> cases = {
      {"the user name's copy",
       failAllocation(userValue.size() + 1),
       kUserNameOutOfMemory,
       1,
       {},
       true},
      {"the installation base path", failAllocation(base + 1), "", 1, {kStartUp}},
      {"myResolvedPath",
       failAllocation(250),
       kResolvedPathOutOfMemory,
       1,
       {kStartUp}},
      {"libPath, joined",
       failAllocation(resolved + 5 + 1),
       kJoinMessage,
       1,
       {kStartUp, kJoinStatus}},
      {"binPath, joined",
       failAllocation(resolved + 4 + 1),
       kJoinMessage,
       1,
       {kStartUp, kJoinStatus}},
      {"the signature file's path, joined",
       failAllocation(resolved + 8 + 1),
       kJoinMessage,
       1,
       {kStartUp, kVerify, kJoinStatus}},
      {"the child environment's list",
       failAllocation((entries + 11) * sizeof(char *)),
       envList,
       255,
       {kStartUp, kVerify}},
      {"the child environment's PATH entry, joined",
       failAllocation(48 + path.size() - 5 + 1),
       kJoinMessage,
       1,
       {kStartUp, kVerify, kJoinStatus}},
      {"a copied caller entry",
       failAllocation(filler.size() + 1),
       envEntry,
       255,
       {kStartUp, kVerify}},
      {"the application argument list",
       failAllocation((argc + 11) * sizeof(char *)),
       kArgumentListOutOfMemory,
       1,
       {kStartUp, kVerify, kUpdated}},
      {"a caller argument's filtered copy",
       failAllocation(argument.size() + 1),
       kArgumentCopyOutOfMemory,
       1,
       {kStartUp, kVerify, kUpdated}},
      {"a caller argument's entry, joined",
       failAllocation(argument.size() + 1, 1),
       kJoinMessage,
       1,
       {kStartUp, kVerify, kUpdated, kJoinStatus}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    auto result = runWithFault(installation, c.fault, caller, args);
    expectEnding(installation, result, c);
  }

  // The same run without a fault goes through: the failures above are the
  // injected ones.
  auto clean = runWithFault(installation, {}, caller, args);
  EXPECT_EQ(clean.out, privilegeWarning());
  EXPECT_EQ(clean.exitCode, 0);
  EXPECT_TRUE(readRecord(installation));
}

const std::string kSigningStatus = kStatusSigningOutOfMemory;
const std::string kSigningMessage = kSigningOutOfMemory;
const std::string kHmacStatus = kStatusHmacProcess;
const std::string kHmacMessage = formatted(kHmacProcess, "Error reading the PRNG.");

TEST(FaultInjection, SignatureTableAndSigningFailuresEndTheRunWithTheirMessages) {
  REQUIRE_PRELOAD();
  auto installation = makeInstallation();
  const std::vector<std::string> caller = {"PATH=/usr/bin:/bin"};
  const std::vector<std::string> args = {"--unpriv", "-rs"};
  // The worker threads hash through 64 KiB buffers, and the caller takes one
  // of its own when none could start: both must fail for the sweep to lack one.
  const std::size_t sweepBuffer = 64 * 1024;
  const std::vector<Case> cases = {
      {"a signature node",
       afterSignatureFileOpened(failAllocation(kSignatureNodeSize, 1), 1),
       kSignatureTableOutOfMemory,
       1,
       {kStartUp, kVerify, kStatusSignatureTableOutOfMemory}},
      {"the sweep's read buffers",
       afterSignatureFileOpened(failAllocation(sweepBuffer, 0, 2), 1),
       kSigningMessage,
       1,
       {kStartUp, kVerify, kSigningStatus}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    auto result = runWithFault(installation, c.fault, caller, args);
    expectEnding(installation, result, c);
  }
}

// A signed installation whose library tree holds no shared object: its
// runtime library is a link to one outside, which the walk passes over.
Installation makeInstallationWithLinkedRuntime(const std::string &entryScript) {
  auto installation =
      makeInstallation({.runtime = Runtime::none, .sign = false, .entryScript = entryScript});
  makeDirectories(installation.root + "/runtime");
  writeFile(installation.root + "/runtime/libkrv.so", readFile(recordingRuntime()), 0755);
  if (symlink("../../runtime/libkrv.so", (installation.dir + "/lib64/libkrv.so").c_str()) != 0) {
    ADD_FAILURE() << "symlink: " << std::strerror(errno);
  }
  sign(installation);
  return installation;
}

// Without a fault such a run gets through every stage to the hand-off, which
// checks the runtime library's own bytes and refuses the unlisted link.
std::string linkedRuntimeRefusal(const Installation &installation) {
  return formatted(kLoadNotListed, realPath(installation.dir) + "/lib64/libkrv.so");
}

// A Perl source whose marker buffer cannot be had ends the launch without a
// word.
TEST(FaultInjection, APerlSourceWithoutItsBufferEndsTheRunSilently) {
  REQUIRE_PRELOAD();
  auto installation = makeInstallationWithLinkedRuntime("1;\n");
  const Case c = {"the sweep's read buffers",
                  afterSignatureFileOpened(failAllocation(64 * 1024, 0, 2), 1),
                  "",
                  1,
                  {kStartUp, kVerify}};
  auto result = runWithFault(installation, c.fault, {"PATH=/usr/bin:/bin"}, {"--unpriv", "-rs"});
  expectEnding(installation, result, c);

  auto clean = runWithFault(installation, {}, {"PATH=/usr/bin:/bin"}, {"--unpriv", "-rs"});
  EXPECT_EQ(clean.out, privilegeWarning() + linkedRuntimeRefusal(installation));
  EXPECT_EQ(clean.exitCode, 1);
}

// The launch token is the one HMAC of a run whose sweep hashes nothing: the
// runtime library is a link the walk passes over and the entry script is
// encrypted. Its failure ends the run after the environment is ready.
TEST(FaultInjection, TheLaunchTokensHmacFailureEndsTheRunWithItsMessage) {
  REQUIRE_PRELOAD();
  auto installation = makeInstallationWithLinkedRuntime("use Filter::Crypto::Decrypt;\n");
  const Case c = {"hmac_process for the launch token",
                  kHmacProcessFails,
                  kHmacMessage,
                  1,
                  {kStartUp, kVerify, kUpdated, kHmacStatus}};
  auto result = runWithFault(installation, c.fault, {"PATH=/usr/bin:/bin"}, {"--unpriv", "-rs"});
  expectEnding(installation, result, c);

  // Held back until krv.sig has been opened once, the fault still meets the
  // token; held back until a second open, never: the token takes the bytes
  // the table was loaded from and does not open the file again.
  result = runWithFault(installation, afterSignatureFileOpened(kHmacProcessFails, 1),
                        {"PATH=/usr/bin:/bin"}, {"--unpriv", "-rs"});
  expectEnding(installation, result, c);
  result = runWithFault(installation, afterSignatureFileOpened(kHmacProcessFails, 2),
                        {"PATH=/usr/bin:/bin"}, {"--unpriv", "-rs"});
  EXPECT_EQ(result.out, privilegeWarning() + linkedRuntimeRefusal(installation));
  EXPECT_EQ(result.exitCode, 1);
}

// ---- libgcrypt's hash handles

const std::string kOutOfMemoryText = "Out of memory.";
// What the fault library finds at exit when every handle was closed.
const std::string kNoHandleOpen = "gcrypt handles open: 0";

Fault with(Fault fault, const std::vector<std::string> &more) {
  fault.variables.insert(fault.variables.end(), more.begin(), more.end());
  return fault;
}

// Allocations of the library whose file name holds library, from the
// opening of a path ending in armedBy on, the first skip of them passing.
Fault failAllocationsOf(const std::string &library, const std::string &armedBy, long skip = 0,
                        std::size_t size = 0) {
  Fault fault = failAllocation(size, skip);
  fault.variables.push_back("KRVFAULT_MALLOC_FROM=" + library);
  fault.variables.push_back("KRVFAULT_ARM_PATH=" + armedBy);
  return fault;
}

// Every way a hash can end early must close libgcrypt's handle for it: an
// allocation that fails while libgcrypt initialises, opens a handle or
// LibTomCrypt finishes the HMAC, an hmac_process that fails, and a read that
// fails midway. One processor, so that the allocations come in one order.
TEST(FaultInjection, EveryHashThatEndsEarlyClosesItsHandleAndEndsWithItsMessage) {
  REQUIRE_PRELOAD();
  auto installation = makeInstallation({.sign = false});
  const std::string big = "lib64/big.so";
  std::string content(1 << 20, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 % 253);
  putFile(installation.dir, big, content);
  sign(installation);
  const std::vector<std::string> caller = {"PATH=/usr/bin:/bin"};
  const std::vector<std::string> args = {"--unpriv", "-rs"};
  const std::string report = installation.root + "/handles";
  // libgcrypt's Keccak, whose handles these cases watch, on any processor.
  const std::vector<std::string> watched = {"KRVFAULT_ONE_CPU=1", "KRVFAULT_REPORT=" + report,
                                            "KRVFAULT_SHA3_HOLD=1"};
  const std::string setup = formatted(kHmacSetup, kOutOfMemoryText);
  const std::string done = formatted(kHmacDone, kOutOfMemoryText);
  const std::string doneStatus = kStatusHmacDone;
  // The largest file is hashed first: its opening comes after libgcrypt's
  // initialisation, and its handles are the first ones opened.
  const std::vector<Case> cases = {
      {"an allocation of libgcrypt's initialisation",
       afterSignatureFileOpened(with(failAllocation(0), {"KRVFAULT_MALLOC_FROM=libgcrypt"}), 1),
       kSigningMessage,
       1,
       {kStartUp, kVerify, kSigningStatus}},
      {"the inner hash's handle", failAllocationsOf("libgcrypt", "/big.so"), setup, 1,
       {kStartUp, kVerify}},
      // libgcrypt 1.10 makes two allocations for a handle. The outer hash
      // takes the handle the inner one gave back, so the next handle opened
      // is the launch token's, on the launcher's own thread.
      {"the next handle opened, the launch token's", failAllocationsOf("libgcrypt", "/big.so", 2),
       setup, 1, {kStartUp, kVerify, kUpdated}},
      // Its key and a pad in hmac_init, then the pad of hmac_done: the inner
      // handle is still open when it fails.
      {"hmac_done's own buffer", failAllocationsOf("libtomcrypt", "/big.so", 2, 136), done, 1,
       {kStartUp, kVerify, doneStatus}},
      {"hmac_process in the sweep", afterSignatureFileOpened(kHmacProcessFails, 1), kHmacMessage,
       1, {kStartUp, kVerify, kHmacStatus}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    unlink(report.c_str());
    auto result = runWithFault(installation, with(c.fault, watched), caller, args);
    expectEnding(installation, result, c);
    EXPECT_EQ(readFile(report), kNoHandleOpen);
  }

  // A read that fails after the first 64 KiB ends the file's data there:
  // its signature is then not the listed one.
  unlink(report.c_str());
  auto midway = runWithFault(
      installation,
      with({{"KRVFAULT_READ_SIZE=65536", "KRVFAULT_READ_SKIP=1", "KRVFAULT_ARM_PATH=/big.so"}},
           watched),
      caller, args);
  EXPECT_EQ(midway.exitCode, 1);
  EXPECT_NE(midway.out.find(launcherPath(installation, big) + "  hash."), std::string::npos)
      << midway.out;
  EXPECT_FALSE(readRecord(installation));
  EXPECT_EQ(readFile(report), kNoHandleOpen);

  unlink(report.c_str());
  auto clean = runWithFault(installation, {watched}, caller, args);
  EXPECT_EQ(clean.exitCode, 0) << clean.out;
  EXPECT_TRUE(readRecord(installation));
  EXPECT_EQ(readFile(report), kNoHandleOpen);
}

// The first failing file in walk order stops the workers still hashing the
// large ones: each closes its handle before the launch ends.
TEST(FaultInjection, WorkersStoppedMidwayCloseTheirHandles) {
  REQUIRE_PRELOAD();
  if (sysconf(_SC_NPROCESSORS_ONLN) < 3) GTEST_SKIP() << "needs three processors for the workers";
  auto installation = makeInstallation({.sign = false});
  std::string content(24 << 20, 'x');
  for (int i = 0; i < 3; ++i) putFile(installation.dir, "lib64/big" + std::to_string(i) + ".so", content);
  sign(installation);
  // The first file in walk order, made small and unlisted: hashed beside
  // the large ones and decided before them.
  // (Not the runtime library: the launcher's loader needs it whole.)
  for (const std::string &path : walkOrder(installation.dir + "/lib64")) {
    if (path.ends_with("/libkrv.so")) continue;
    writeFile(path, "changed");
    break;
  }
  const std::string report = installation.root + "/handles";
  auto result = runWithFault(installation, {{"KRVFAULT_REPORT=" + report}}, {"PATH=/usr/bin:/bin"},
                             {"--unpriv"});
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_NE(result.out.find("  hash."), std::string::npos) << result.out;
  EXPECT_FALSE(readRecord(installation));
  EXPECT_EQ(readFile(report), kNoHandleOpen);
}

}  // namespace
