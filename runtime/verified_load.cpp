// SPDX-License-Identifier: ISC
// Verified loading's entry points. The sweep checks the installation's files
// by name before the application starts; Perl and the dynamic loader would
// open them again by path later, when they may have changed. The doors that
// close that gap, and what holds across them, are in verified_load.h.
#include "runtime/verified_load.h"

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>

#include "krv_settings.h"
#include "runtime/verified_internal.h"

namespace verifiedload {

LoadedFileCheck *loadCheck = nullptr;
LoadedBytesCheck *loadBytesCheck = nullptr;
SweptSourceLookup *sweptSourceLookup = nullptr;
const char *installationDir = nullptr;
std::size_t installationDirLength = 0;
loadfolder::LaunchFolder *launchFolder = nullptr;

}  // namespace verifiedload

namespace {

bool verifiedLoadingOn() {
  if (!KRV_VERIFIED_LOADING) return false;
  if (verifiedload::loadCheck != nullptr) return true;
  // Only the launcher exports these: under any other caller, nothing changes.
  void *check = dlsym(RTLD_DEFAULT, exports::kLoadedFileCheck);
  void *bytesCheck = dlsym(RTLD_DEFAULT, exports::kLoadedBytesCheck);
  auto **dir = static_cast<char **>(dlsym(RTLD_DEFAULT, exports::kInstallationDir));
  void *folder = dlsym(RTLD_DEFAULT, exports::kLaunchFolder);
  if (check == nullptr || bytesCheck == nullptr || dir == nullptr || *dir == nullptr ||
      **dir != '/' || folder == nullptr) {
    return false;
  }
  verifiedload::installationDir = *dir;
  verifiedload::installationDirLength = std::strlen(*dir);
  verifiedload::loadCheck = reinterpret_cast<LoadedFileCheck *>(check);
  verifiedload::loadBytesCheck = reinterpret_cast<LoadedBytesCheck *>(bytesCheck);
  verifiedload::sweptSourceLookup =
      reinterpret_cast<SweptSourceLookup *>(dlsym(RTLD_DEFAULT, exports::kSweptSourceLookup));
  verifiedload::launchFolder = static_cast<loadfolder::LaunchFolder *>(folder);
  verifiedload::rememberInstallation();
  return true;
}

}  // namespace

char **verifiedArguments(int argc, char **argv) {
  auto **arguments = static_cast<char **>(std::malloc((argc + 1) * sizeof(char *)));
  if (arguments == nullptr) return nullptr;
  std::memcpy(arguments, argv, argc * sizeof(char *));
  arguments[argc] = nullptr;
  if (verifiedLoadingOn()) {
    arguments[1] = const_cast<char *>(verifiedload::verifiedEntryScript(argv[1]));
  }
  return arguments;
}

void installVerifiedLoading(pTHX) {
  if (!verifiedLoadingOn()) return;
  verifiedload::installPerlDoors(aTHX);
  verifiedload::installXsDoor(aTHX);
  verifiedload::installFolderRelease(aTHX);
}
