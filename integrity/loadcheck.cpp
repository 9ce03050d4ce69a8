// The check behind verified loading, exported from the launcher so that the
// runtime library can reach it by name: the runtime hands over sealed bytes,
// the key stays here.
#include <fcntl.h>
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

[[noreturn]] void exitLoadRefused(void (*beforeExit)(), const char *status, const char *format,
                                  const char *path) {
  // Output the application wrote before the refusal comes first.
  if (beforeExit != nullptr) beforeExit();
  writeStatus(status);
  printRefusal(format, path);
  // At once: no atexit handler or destructor of the application runs after a refusal.
  exitRefusedAtOnce();
}

}  // namespace

extern "C" int krvverifyloaded(const char *path, int fd, long offset, void (*beforeExit)()) {
  struct stat status;
  if (fd < 0 || fstat(fd, &status) != 0 || status.st_size < offset) {
    exitLoadRefused(beforeExit, kStatusLoadUnreadable, kLoadUnreadable, path);
  }
  // The sealed bytes are hashed where they lie: mapped, not read again.
  std::size_t size = static_cast<std::size_t>(status.st_size - offset);
  void *mapped = nullptr;
  if (status.st_size > 0) {
    mapped = mmap(nullptr, static_cast<std::size_t>(status.st_size), PROT_READ,
                  MAP_SHARED | MAP_POPULATE, fd, 0);
  }
  // The file's hashing closes the descriptor it is given and, told that the
  // bytes handed to it are the whole file, reads nothing from it.
  int handedOver = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (mapped == MAP_FAILED || handedOver < 0) {
    exitLoadRefused(beforeExit, kStatusLoadUnreadable, kLoadUnreadable, path);
  }
  std::span<const unsigned char> bytes;
  if (mapped != nullptr) bytes = {static_cast<const unsigned char *>(mapped) + offset, size};
  char keyText[kKeyTextSize];
  deriveInstallationKey(KRV_KEY_CONSTANT, KRV_KEY_MASK, keyText);
  unsigned char unused[1];
  HashOutcome outcome = hashOpenFile(handedOver, bytes, size, keyText, unused, {});
  if (mapped != nullptr) munmap(mapped, static_cast<std::size_t>(status.st_size));
  if (outcome.status != HashStatus::hashed) {
    exitLoadRefused(beforeExit, kStatusLoadUnsignable, kLoadUnsignable, path);
  }
  if (lookupSignature(krvsigtable, outcome.signature) != Lookup::listed) {
    exitLoadRefused(beforeExit, kStatusLoadNotListed, kLoadNotListed, path);
  }
  return 1;
}
