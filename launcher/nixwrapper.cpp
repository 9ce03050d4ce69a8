// SPDX-License-Identifier: ISC
// The launcher's entry: the start-up sequence, stage by stage.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "common/common.h"
#include "integrity/integrity.h"
#include "launcher/launcher.h"
#include "launcher/messages.h"
#include "token/token.h"

// The signature file's path lives as long as the process; held here so that
// it stays reachable, as everything else the stages keep.
char *signatureFile = nullptr;

#ifdef KRV_LAUNCHER_AUDITOR
// The auditor this launcher's dynamic section names, for the runtime library
// (exports::kLoaderAuditor): one runtime library serves launchers built to
// name it in different places (the build's, the tools package's).
extern "C" const char krvloaderauditor[];
extern "C" const char krvloaderauditor[] = KRV_LAUNCHER_AUDITOR;
#endif

namespace {

// A standard descriptor closed at start would be the next file the launcher
// opens: the status file on fd 2 is closed again by the hand-off's redirection
// of standard error, and on fd 1 it would receive the application's output.
// Each closed one is held by /dev/null instead.
void openClosedStandardDescriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free descriptor, which is this one: the lower ones are open.
    if (open("/dev/null", O_RDWR) != fd) exitRefused<kRefusalStandardDescriptorUnavailable>();
  }
}

// The bytes the table came from: the launch token is derived from them.
std::span<const unsigned char> loadSignatureTable() {
  signatureFile = signatureFilePath();
  std::span<const unsigned char> bytes;
  initkrvsigtable(signatureFile, &bytes);
  return bytes;
}

void sweepInstallation(const char *libPath, const char *binPath) {
  if (debugEnabled) {
    char shownLib[kVisibleNameSize], shownBin[kVisibleNameSize];
    std::printf(kTraceSweepStart, visibleName(libPath, shownLib), visibleName(binPath, shownBin));
  }
  // As removePlaintextPerl over libPath and then binPath, with the hashing
  // of both trees spread over the processors.
  const char *const trees[] = {libPath, binPath};
  sweepTrees(trees);
  if (debugEnabled) std::fputs(kTraceSweepDone, stdout);
}

}  // namespace

int main(int argc, char **argv) {
  openClosedStandardDescriptors();
  refuseSecureExecution();
  bool unprivilegedAllowed = scanOptions(argc, argv);
  checkPrivilege(unprivilegedAllowed);

  printTimingLine(kTimingStartUp);
  writeStatus(kStatusStartUp);

  char localCmdDir[kLocalCmdDirSize];
  readInvocationDirectory(localCmdDir);
  locateInstallation(argv[0]);
  char *libPath = nullptr;
  char *binPath = nullptr;
  deriveTreePaths(&libPath, &binPath);

  printTimingLine(kTimingSignatureLoad);
  writeStatus(kStatusVerifySignatures);
  std::span<const unsigned char> signatureBytes = loadSignatureTable();
  printTimingLine(kTimingSignaturesChecked);

  sweepInstallation(libPath, binPath);
  printTimingLine(kTimingSweepDone);

  char **myenv = buildChildEnvironment();
  writeStatus(kStatusEnvironmentReady);

  int startTime = 0;
  char launchToken[kLaunchTokenSize];
  makeLaunchToken(signatureBytes, &startTime, launchToken);

  int myargc = 0;
  char **myargv =
      buildApplicationArguments(argc, argv, binPath, localCmdDir, startTime, launchToken, &myargc);
  handOffToApplication(myargc, myargv, myenv, libPath, binPath);
}
