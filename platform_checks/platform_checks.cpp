// SPDX-License-Identifier: ISC
// FIPS-mode adjustment and display check.
#include "platform_checks/platform_checks.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/common.h"
#include "platform_checks/messages.h"

namespace {

constexpr char kFipsIndicator[] = "/proc/sys/crypto/fips_enabled";
// Room for the digit and line feed the kernel gives; the buffer is never terminated, so searches
// in it must be bounded by the count read.
constexpr std::size_t kIndicatorBytes = 4;

void removeBundledLibrary(const char *libPath, const char *name) {
  char *path = nullptr;
  const char *pieces[] = {libPath, name, nullptr};
  stringCat(&path, pieces);
  unlink(path);  // a missing or fixed library changes nothing
  std::free(path);
}

}  // namespace

// Returns 1 only when the indicator reads as enabled, after deleting the bundled OpenSSL files
// from libPath. The deletion lasts: a later run with the mode off does not put them back.
int checkIfFipsModeAt(const char *indicatorPath, const char *libPath) {
  std::FILE *indicator = std::fopen(indicatorPath, "r");
  if (indicator == nullptr) {
    if (debugEnabled) {
      std::fputs(kTraceNoFipsIndicator, stdout);
    }
    return 0;
  }
  char *buffer = static_cast<char *>(std::malloc(kIndicatorBytes));
  if (buffer == nullptr) {
    writeStatus(kStatusFipsOutOfMemory);
    std::fputs(kFipsOutOfMemory, stdout);
    std::exit(1);
  }
  std::size_t got = std::fread(buffer, 1, kIndicatorBytes, indicator);
  std::fclose(indicator);
  // "1\n" gives got = 2 and a match; "0\n" gives none. An empty or failed read leaves got at 0,
  // which counts as disabled.
  bool enabled = std::memchr(buffer, '1', got) != nullptr;
  std::free(buffer);
  if (!enabled) {
    if (debugEnabled) std::fputs(kTraceFipsDisabled, stdout);
    return 0;
  }
  std::fputs(kFipsNote, stdout);
  if (debugEnabled) {
    std::fputs(kTraceFipsRemoving, stdout);
  }
  removeBundledLibrary(libPath, "/libcrypto.so.1.1");
  removeBundledLibrary(libPath, "/libssl.so.1.1");
  return 1;
}

int checkIfFipsMode(const char *libPath) { return checkIfFipsModeAt(kFipsIndicator, libPath); }

// No display is contacted: the answer is 0 every time.
int checkXserver() {
  std::fputs(kGuiUnsupported, stdout);
  return 0;
}
