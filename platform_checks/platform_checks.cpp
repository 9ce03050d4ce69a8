// FIPS-mode adjustment and display check.
#include "platform_checks/platform_checks.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/common.h"
#include "status/status.h"

namespace {

constexpr char kFipsIndicator[] = "/proc/sys/crypto/fips_enabled";
constexpr std::size_t kIndicatorBytes = 4;

void removeBundledLibrary(const char *libPath, const char *name) {
  char *path = nullptr;
  const char *pieces[] = {libPath, name, nullptr};
  stringCat(&path, pieces);
  unlink(path);  // a missing or fixed library changes nothing
  std::free(path);
}

}  // namespace

int checkIfFipsModeAt(const char *indicatorPath, const char *libPath) {
  std::FILE *indicator = std::fopen(indicatorPath, "r");
  if (indicator == nullptr) {
    if (debugEnabled) {
      std::puts(
          "!wrapper: Warning could not open 'fips_mode' file -- assuming FIPS mode is not "
          "present.");
    }
    return 0;
  }
  char *buffer = static_cast<char *>(std::malloc(kIndicatorBytes));
  if (buffer == nullptr) {
    writeStatus("wrapper:Error checkFips malloc failed.\n");
    std::puts("!wrapper fatal error unable to allocate mem for buffer (1041)- Exiting.");
    std::exit(1);
  }
  std::size_t got = std::fread(buffer, 1, kIndicatorBytes, indicator);
  std::fclose(indicator);
  bool enabled = std::memchr(buffer, '1', got) != nullptr;
  std::free(buffer);
  if (!enabled) {
    if (debugEnabled) std::puts("!wrapper: fips mode not enabled.");
    return 0;
  }
  std::puts(
      "KRV -note to user: fips mode is enabled on this system, therefore KRV will use system "
      "openssl libraries.\n If your openssl library version is not compatable KRV will fail.\n "
      "Please update your system openssl libraries.  If your system is up to date, please contact "
      "KRV developement team (see manual.)");
  if (debugEnabled) {
    std::puts("!wrapper: FIPS mode detected removing libcrypto and libssl from KRV libXX.");
  }
  removeBundledLibrary(libPath, "/libcrypto.so.1.1");
  removeBundledLibrary(libPath, "/libssl.so.1.1");
  return 1;
}

int checkIfFipsMode(const char *libPath) { return checkIfFipsModeAt(kFipsIndicator, libPath); }

int checkXserver() {
  std::puts("KRV Error: GUI is not supported on this platform.");
  return 0;
}
