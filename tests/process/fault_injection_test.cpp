// Allocation and hashing failures made to happen inside the real launcher,
// through the preloaded fault library (the product carries no hook): each
// must end the run with its message, its status message and its exit status.
#include <string>
#include <vector>

#include <gtest/gtest.h>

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

const std::string kStartUp = "Wrapper: start up.\n";
const std::string kVerify = "Wrapper: verify file signatures.\n";
const std::string kUpdated = "Wrapper: env and argv updated.\n";
const std::string kJoinStatus = "wrapper:Error stringCat - malloc failed.\n";
const std::string kJoinMessage =
    "KRV Error: wrapper memory allocation (stringCat) failed -- cannot continue ABORTING.\n";

// The status file after the initial line and then each message over it.
std::string statusAfter(const std::vector<std::string> &messages) {
  std::string file = kInitialStatusLine;
  for (const std::string &message : messages) file = overwrite(file, message);
  return file;
}

struct Fault {
  std::vector<std::string> variables;  // KRVFAULT_... entries
};

Fault failAllocation(std::size_t size, long skip = 0) {
  return {{"KRVFAULT_MALLOC_SIZE=" + std::to_string(size),
           "KRVFAULT_MALLOC_SKIP=" + std::to_string(skip)}};
}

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
  // The caller's entries: PATH, the filler, LD_PRELOAD, two fault variables
  // and the record variable, then enough others to give the list a size of
  // its own.
  std::vector<std::string> caller = {path, filler};
  for (int i = 0; i < 30; ++i) caller.push_back("KRVTEST_E" + std::to_string(i) + "=1");
  const std::size_t entries = caller.size() + 4;
  const std::vector<std::string> args = {"--unpriv", "-rs", "--startUpUserName=" + userValue,
                                         argument};
  const std::size_t argc = args.size() + 1;
  const std::string envList = "KRV Error:  wrapper - failed to allocate memory for myenv[]. Exiting.\n";
  const std::string envEntry = "KRV Error: wrapper - failed to allocate memory for myenv[]. Exiting.\n";

  const std::vector<Case> cases = {
      {"the user name's copy", failAllocation(userValue.size() + 1),
       "KRV Error: wrapper - malloc failed (startUpUserName). Exiting.\n", 1, {}, true},
      {"the installation base path", failAllocation(base + 1), "", 1, {kStartUp}},
      {"myResolvedPath", failAllocation(250),
       "KRV Error: wrapper - malloc failed (myResolvedPath). Exiting.\n", 1, {kStartUp}},
      {"libPath, joined", failAllocation(resolved + 5 + 1), kJoinMessage, 1,
       {kStartUp, kJoinStatus}},
      {"binPath, joined", failAllocation(resolved + 4 + 1), kJoinMessage, 1,
       {kStartUp, kJoinStatus}},
      {"the signature file's path, joined", failAllocation(resolved + 8 + 1), kJoinMessage, 1,
       {kStartUp, kVerify, kJoinStatus}},
      {"the child environment's list", failAllocation((entries + 11) * sizeof(char *)), envList,
       255, {kStartUp, kVerify}},
      {"the child environment's PATH entry, joined", failAllocation(48 + path.size() - 5 + 1),
       kJoinMessage, 1, {kStartUp, kVerify, kJoinStatus}},
      {"a copied caller entry", failAllocation(filler.size() + 1), envEntry, 255,
       {kStartUp, kVerify}},
      {"the launch token's signature file path, joined", failAllocation(resolved + 8 + 1, 1),
       kJoinMessage, 1, {kStartUp, kVerify, kUpdated, kJoinStatus}},
      {"the application argument list", failAllocation((argc + 11) * sizeof(char *)),
       "KRV Error: wrapper - failed to allocate memory for myargv[]. Exiting.\n", 1,
       {kStartUp, kVerify, kUpdated}},
      {"a caller argument's filtered copy", failAllocation(argument.size() + 1),
       "KRV Error: wrapper - failed to allocate memory for a command line arg. Exiting.\n", 1,
       {kStartUp, kVerify, kUpdated}},
      {"a caller argument's entry, joined", failAllocation(argument.size() + 1, 1), kJoinMessage,
       1, {kStartUp, kVerify, kUpdated, kJoinStatus}},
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

}  // namespace
