// SPDX-License-Identifier: ISC
// The checks behind verified loading, exported from the launcher so that the
// runtime library can reach them by name: the runtime hands over a sealed
// file or the bytes it read, and the key stays here.
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/common.h"
#include "integrity/integrity.h"
#include "integrity/internal.h"
#include "integrity/messages.h"
#include "krv_settings.h"

namespace {

template <const Refusal &refusal>
[[noreturn]] void exitLoadRefused(void (*beforeExit)(), const char *path) {
  // Output the application wrote before the refusal comes first.
  if (beforeExit != nullptr) beforeExit();
  char shown[kVisibleNameSize];
  // At once: no atexit handler or destructor of the application runs after a refusal.
  exitRefusedAtOnce<refusal>(visibleName(path, shown));
}

// Returns only when bytes are listed under the installation key.
void requireLoadListed(const char *path, std::span<const unsigned char> bytes,
                       void (*beforeExit)()) {
  // Derived once for all the loads: it is the build's own, and a load's
  // check should cost its hash alone.
  struct KeyText {
    char text[kKeyTextSize];
  };
  static const KeyText key = [] {
    KeyText derived;
    deriveInstallationKey(KRV_KEY_CONSTANT, KRV_KEY_MASK, derived.text);
    return derived;
  }();
  HashOutcome outcome = hashBytes(bytes, key.text);
  // Loaded bytes are code whatever they begin with: only a hashed, listed
  // file passes, never one the sweep would pass over.
  FileVerdict verdict = outcome.status == HashStatus::hashed ? fileVerdict(outcome, krvsigtable)
                                                             : FileVerdict::unsignable;
  if (verdict == FileVerdict::passes) return;
  if (verdict == FileVerdict::indexMissing || verdict == FileVerdict::notListed) {
    exitLoadRefused<kRefusalLoadNotListed>(beforeExit, path);
  }
  exitLoadRefused<kRefusalLoadUnsignable>(beforeExit, path);
}

}  // namespace

extern "C" int krvverifyloaded(const char *path, int fd, void (*beforeExit)()) {
  struct stat status;
  if (fd < 0 || fstat(fd, &status) != 0) {
    exitLoadRefused<kRefusalLoadUnreadable>(beforeExit, path);
  }
  // The sealed bytes are hashed where they lie: mapped, not read again.
  void *mapped = nullptr;
  if (status.st_size > 0) {
    mapped = mmap(nullptr, static_cast<std::size_t>(status.st_size), PROT_READ,
                  MAP_SHARED | MAP_POPULATE, fd, 0);
    if (mapped == MAP_FAILED) {
      exitLoadRefused<kRefusalLoadUnreadable>(beforeExit, path);
    }
  }
  std::span<const unsigned char> bytes;
  if (mapped != nullptr) {
    bytes = {static_cast<const unsigned char *>(mapped), static_cast<std::size_t>(status.st_size)};
  }
  requireLoadListed(path, bytes, beforeExit);
  if (mapped != nullptr) munmap(mapped, static_cast<std::size_t>(status.st_size));
  return 1;
}

extern "C" int krvverifyloadedbytes(const char *path, const unsigned char *bytes, std::size_t size,
                                    void (*beforeExit)()) {
  if (bytes == nullptr && size > 0) {
    exitLoadRefused<kRefusalLoadUnreadable>(beforeExit, path);
  }
  requireLoadListed(path, {bytes, size}, beforeExit);
  return 1;
}

extern "C" int krvsweptsource(const char *path, const unsigned char **bytes, std::size_t *size) {
  std::span<const unsigned char> kept = sweptSource(path);
  if (kept.data() == nullptr) return 0;
  *bytes = kept.data();
  *size = kept.size();
  return 1;
}
