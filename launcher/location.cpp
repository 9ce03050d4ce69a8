// SPDX-License-Identifier: ISC
// The invocation directory, the installation directory and the paths under it.
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/common.h"
#include "launcher/launcher.h"
#include "launcher/messages.h"

namespace {

// The launcher's own path relative to the installation directory.
constexpr std::size_t kLauncherNameLength = 12;
// Room for the resolved path, the added "/" and the NUL.
constexpr std::size_t kResolvedPathMax = kResolvedPathSize - 2;

// Copies the invocation path less the launcher's name; ends with "/".
char *installationBasePath(const char *invocationPath) {
  // A path too short to name a directory (a bare command name found through
  // PATH, say) gives the rule nothing to examine before the start of the text.
  std::size_t length = invocationPath ? std::strlen(invocationPath) : 0;
  if (length <= kLauncherNameLength || invocationPath[length - kLauncherNameLength - 1] != '/') {
    exitRefused<kRefusalUnknownInstallation>();
  }
  std::size_t baseLength = length - kLauncherNameLength;
  char *basePath = static_cast<char *>(std::malloc(baseLength + 1));
  if (basePath == nullptr) exitRefused<kRefusalBasePathOutOfMemory>();
  std::memcpy(basePath, invocationPath, baseLength);
  basePath[baseLength] = '\0';
  char shown[kVisibleNameSize];
  if (debugEnabled) std::printf(kTraceBasePath, visibleName(basePath, shown));
  return basePath;
}

// Resolves basePath into myResolvedPath and adds the "/". A path that cannot
// be resolved, or one too long for the buffer, is refused rather than used
// half-made.
void resolveInstallation(char *basePath) {
  myResolvedPath = static_cast<char *>(std::malloc(kResolvedPathSize));
  if (myResolvedPath == nullptr) exitRefused<kRefusalResolvedPathOutOfMemory>();
  // Empty until resolved: a refusal before then names no half-made directory.
  myResolvedPath[0] = '\0';
  char *resolved = realpath(basePath, nullptr);
  if (resolved == nullptr) {
    int error = errno;
    char shown[kVisibleNameSize];
    exitRefused<kRefusalUnresolvableInstallation>(visibleName(basePath, shown),
                                                  std::strerror(error));
  }
  std::size_t length = std::strlen(resolved);
  if (length > kResolvedPathMax) {
    char shown[kVisibleNameSize];
    exitRefused<kRefusalInstallationPathTooLong>(visibleName(resolved, shown), kResolvedPathMax);
  }
  std::free(basePath);
  std::memcpy(myResolvedPath, resolved, length);
  std::free(resolved);
  myResolvedPath[length] = '/';
  myResolvedPath[length + 1] = '\0';
}

void refuseSpaces() {
  if (std::strchr(myResolvedPath, ' ') == nullptr) return;
  char shown[kVisibleNameSize];
  exitRefused<kRefusalSpaces>(visibleName(myResolvedPath, shown));
}

}  // namespace

void readInvocationDirectory(char *localCmdDir) {
  if (getcwd(localCmdDir, kLocalCmdDirSize) == nullptr) exitRefused<kRefusalNoCurrentDirectory>();
  char shown[kVisibleNameSize];
  if (debugEnabled) std::printf(kTraceLocalCmdDir, visibleName(localCmdDir, shown));
}

void locateInstallation(const char *invocationPath) {
  resolveInstallation(installationBasePath(invocationPath));
  refuseSpaces();
  char shown[kVisibleNameSize];
  if (debugEnabled) std::printf(kTraceResolvedPath, visibleName(myResolvedPath, shown));
}

void deriveTreePaths(char **libPath, char **binPath) {
  const char *libPieces[] = {myResolvedPath, "lib", "64", nullptr};
  stringCat(libPath, libPieces);
  const char *binPieces[] = {myResolvedPath, "/bin", nullptr};
  stringCat(binPath, binPieces);
  char shownLib[kVisibleNameSize], shownBin[kVisibleNameSize];
  if (debugEnabled) {
    std::printf(kTraceTreePaths, visibleName(*libPath, shownLib), visibleName(*binPath, shownBin));
  }
}

char *signatureFilePath() {
  char *path = nullptr;
  const char *pieces[] = {myResolvedPath, "/", kSignatureFileName, nullptr};
  stringCat(&path, pieces);
  return path;
}
