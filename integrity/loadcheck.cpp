// The check behind verified loading, exported from the launcher so that the
// runtime library can reach it by name: the runtime hands over sealed bytes,
// the key stays here.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "integrity/integrity.h"
#include "integrity/internal.h"
#include "krv_settings.h"
#include "status/status.h"

namespace {

// Large pieces: a module tree of some MB passes through here at every start.
constexpr std::size_t kLoadReadPiece = 128 * 1024;

[[noreturn]] void exitLoadRefused(void (*beforeExit)(), const char *status, const char *path,
                                  const char *why) {
  // Output the application wrote before the refusal comes first.
  if (beforeExit != nullptr) beforeExit();
  writeStatus(status);
  std::printf("KRV Error: wrapper - verified load: %s %s. Please reinstall KRV. Exiting.\n", path,
              why);
  std::fflush(nullptr);
  // At once: no atexit handler or destructor of the application runs after a refusal.
  _exit(1);
}

}  // namespace

extern "C" int krvverifyloaded(const char *path, int fd, long offset, void (*beforeExit)()) {
  if (fd < 0) {
    exitLoadRefused(beforeExit, "wrapper:Error verified load - file unreadable.\n", path,
                    "cannot be read");
  }
  // A description of its own, so that the caller's offset is left alone.
  char procPath[32];
  std::snprintf(procPath, sizeof procPath, "/proc/self/fd/%d", fd);
  int own = open(procPath, O_RDONLY | O_CLOEXEC);
  if (own < 0 || lseek(own, offset, SEEK_SET) != offset) {
    exitLoadRefused(beforeExit, "wrapper:Error verified load - file unreadable.\n", path,
                    "cannot be read");
  }
  auto *buffer = static_cast<unsigned char *>(std::malloc(kLoadReadPiece));
  if (buffer == nullptr) {
    exitLoadRefused(beforeExit, "wrapper:Error verified load - error allocating memory.\n", path,
                    "cannot be checked (out of memory)");
  }
  char keyText[kKeyTextSize];
  deriveInstallationKey(KRV_KEY_CONSTANT, KRV_KEY_MASK, keyText);
  HashOutcome outcome = hashOpenFile(own, {}, keyText, std::span(buffer, kLoadReadPiece), {});
  std::free(buffer);
  if (outcome.status != HashStatus::hashed) {
    exitLoadRefused(beforeExit, "wrapper:Error verified load - error computing signature.\n",
                    path, "cannot be checked (no signature)");
  }
  if (lookupSignature(krvsigtable, outcome.signature) != Lookup::listed) {
    exitLoadRefused(beforeExit, "wrapper:Error verified load - signature not in table.\n", path,
                    "is not signed by this installation (signature not found in table)");
  }
  return 1;
}
