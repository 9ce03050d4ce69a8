// Test-only fault injection, preloaded into the launcher with LD_PRELOAD so
// that the product carries no hook. Reads, once at load time:
//   KRVFAULT_MALLOC_SIZE=N   fail an allocation of exactly N bytes (malloc, calloc)
//   KRVFAULT_MALLOC_SKIP=K   ... letting the first K of that size succeed (default 0)
//   KRVFAULT_MALLOC_TIMES=T  ... and the T - 1 of that size after it fail too (default 1)
//   KRVFAULT_HMAC_PROCESS=1  make every hmac_process call fail
//   KRVFAULT_ARM_PATH=TAIL   hold every fault back until a path that ends in
//                            TAIL has been opened (fopen, open, openat) ...
//   KRVFAULT_ARM_COUNT=C     ... C times (default 1); the count of allocations
//                            to skip starts then
// Safe to use from several threads: the counters are atomic.
#include <dlfcn.h>
#include <fcntl.h>
#include <tomcrypt.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {
void *__libc_malloc(std::size_t size);
void *__libc_calloc(std::size_t count, std::size_t size);
}

namespace {

std::atomic<std::size_t> failSize{0};
std::atomic<long> skipCount{0};
std::atomic<long> failuresLeft{1};
bool failHmacProcess = false;
const char *armPath = nullptr;
std::size_t armPathLength = 0;
std::atomic<long> opensBeforeArmed{0};
std::atomic<bool> armed{true};

__attribute__((constructor)) void readFaults() {
  if (const char *size = std::getenv("KRVFAULT_MALLOC_SIZE"))
    failSize = std::strtoul(size, nullptr, 10);
  if (const char *skip = std::getenv("KRVFAULT_MALLOC_SKIP"))
    skipCount = std::strtol(skip, nullptr, 10);
  if (const char *times = std::getenv("KRVFAULT_MALLOC_TIMES"))
    failuresLeft = std::strtol(times, nullptr, 10);
  failHmacProcess = std::getenv("KRVFAULT_HMAC_PROCESS") != nullptr;
  armPath = std::getenv("KRVFAULT_ARM_PATH");
  if (armPath != nullptr) {
    armPathLength = std::strlen(armPath);
    const char *count = std::getenv("KRVFAULT_ARM_COUNT");
    opensBeforeArmed = count != nullptr ? std::strtol(count, nullptr, 10) : 1;
    armed = false;
  }
}

void noteOpen(const char *path) {
  if (armed || path == nullptr) return;
  std::size_t length = std::strlen(path);
  if (length < armPathLength || std::strcmp(path + length - armPathLength, armPath) != 0) return;
  if (--opensBeforeArmed <= 0) armed = true;
}

bool failNow(std::size_t size) {
  if (!armed || size == 0 || failSize.load() != size) return false;
  if (skipCount.fetch_sub(1) > 0) return false;
  // A bounded number of failures per run: the failure path itself may allocate.
  return failuresLeft.fetch_sub(1) > 0;
}

template <class Function>
Function real(const char *name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" void *malloc(std::size_t size) {
  if (failNow(size)) {
    errno = ENOMEM;
    return nullptr;
  }
  return __libc_malloc(size);
}

extern "C" void *calloc(std::size_t count, std::size_t size) {
  if (count != 0 && failNow(count * size)) {
    errno = ENOMEM;
    return nullptr;
  }
  return __libc_calloc(count, size);
}

extern "C" int hmac_process(hmac_state *hmac, const unsigned char *in, unsigned long inlen) {
  if (failHmacProcess && armed) return CRYPT_ERROR_READPRNG;
  using Real = int (*)(hmac_state *, const unsigned char *, unsigned long);
  static Real next = real<Real>("hmac_process");
  return next(hmac, in, inlen);
}

extern "C" std::FILE *fopen(const char *path, const char *mode) {
  using Real = std::FILE *(*)(const char *, const char *);
  static Real next = real<Real>("fopen");
  noteOpen(path);
  return next(path, mode);
}

extern "C" std::FILE *fopen64(const char *path, const char *mode) {
  using Real = std::FILE *(*)(const char *, const char *);
  static Real next = real<Real>("fopen64");
  noteOpen(path);
  return next(path, mode);
}

// open and openat take a mode only when they may create the file.
#define KRVFAULT_MODE_ARGUMENT(flags)                        \
  mode_t mode = 0;                                           \
  if ((flags) & (O_CREAT | O_TMPFILE)) {                     \
    std::va_list arguments;                                  \
    va_start(arguments, flags);                              \
    mode = static_cast<mode_t>(va_arg(arguments, unsigned)); \
    va_end(arguments);                                       \
  }

extern "C" int open(const char *path, int flags, ...) {
  KRVFAULT_MODE_ARGUMENT(flags)
  using Real = int (*)(const char *, int, ...);
  static Real next = real<Real>("open");
  noteOpen(path);
  return next(path, flags, mode);
}

extern "C" int open64(const char *path, int flags, ...) {
  KRVFAULT_MODE_ARGUMENT(flags)
  using Real = int (*)(const char *, int, ...);
  static Real next = real<Real>("open64");
  noteOpen(path);
  return next(path, flags, mode);
}

extern "C" int openat(int folder, const char *path, int flags, ...) {
  KRVFAULT_MODE_ARGUMENT(flags)
  using Real = int (*)(int, const char *, int, ...);
  static Real next = real<Real>("openat");
  noteOpen(path);
  return next(folder, path, flags, mode);
}
