// SPDX-License-Identifier: ISC
// Test-only fault injection, preloaded into the launcher with LD_PRELOAD so
// that the product carries no hook. Reads, once at load time:
//   KRVFAULT_MALLOC_SIZE=N   fail an allocation of exactly N bytes (malloc, calloc)
//   KRVFAULT_MALLOC_SKIP=K   ... letting the first K of that size succeed (default 0)
//   KRVFAULT_MALLOC_TIMES=T  ... and the T - 1 of that size after it fail too (default 1)
//   KRVFAULT_MALLOC_FROM=LIB only allocations that the library whose file
//                            name holds LIB makes count; with no size given,
//                            of any size
//   KRVFAULT_READ_SIZE=N     fail one read of exactly N bytes with EIO ...
//   KRVFAULT_READ_SKIP=K     ... letting the first K of that size succeed (default 0)
//   KRVFAULT_ONE_CPU=1       hold the process to one processor from the start
//   KRVFAULT_REPORT=PATH     at exit, write "gcrypt handles open: N" to PATH,
//                            N being the libgcrypt hash handles opened and
//                            never closed
//   KRVFAULT_HMAC_PROCESS=1  make every hmac_process call fail
//   KRVFAULT_ARM_PATH=TAIL   hold every fault back until a path that ends in
//                            TAIL has been opened (fopen, open, openat) ...
//   KRVFAULT_ARM_COUNT=C     ... C times (default 1); the count of allocations
//                            to skip starts then
//   KRVFAULT_SHA3_HOLD=1     hash on libgcrypt's Keccak even where the
//                            processor runs the AVX-512 one, whose state
//                            holds no handle and makes no allocation
// Safe to use from several threads: the counters are atomic.
#include <dlfcn.h>
#include <fcntl.h>
#include <gcrypt.h>
#include <link.h>
#include <sched.h>
#include <tomcrypt.h>
#include <unistd.h>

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
// The text of the library named by KRVFAULT_MALLOC_FROM: [from, to).
std::uintptr_t callerFrom = 0, callerTo = 0;
bool callerWanted = false;
std::atomic<std::size_t> readFailSize{0};
std::atomic<long> readSkip{0};
const char *reportPath = nullptr;
std::atomic<long> openHandles{0};

int findLibrary(struct dl_phdr_info *info, std::size_t, void *name) {
  if (info->dlpi_name == nullptr || std::strstr(info->dlpi_name, static_cast<const char *>(name)) == nullptr) {
    return 0;
  }
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr) &segment = info->dlpi_phdr[i];
    if (segment.p_type != PT_LOAD || (segment.p_flags & PF_X) == 0) continue;
    callerFrom = info->dlpi_addr + segment.p_vaddr;
    callerTo = callerFrom + segment.p_memsz;
    return 1;
  }
  return 0;
}

void holdToOneCpu() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return;
  int first = 0;
  while (first < CPU_SETSIZE && !CPU_ISSET(first, &set)) ++first;
  CPU_ZERO(&set);
  CPU_SET(first, &set);
  (void)sched_setaffinity(0, sizeof set, &set);
}

__attribute__((constructor)) void readFaults() {
  if (const char *from = std::getenv("KRVFAULT_MALLOC_FROM")) {
    callerWanted = true;
    dl_iterate_phdr(findLibrary, const_cast<char *>(from));
  }
  if (const char *size = std::getenv("KRVFAULT_READ_SIZE"))
    readFailSize = std::strtoul(size, nullptr, 10);
  if (const char *skip = std::getenv("KRVFAULT_READ_SKIP"))
    readSkip = std::strtol(skip, nullptr, 10);
  if (std::getenv("KRVFAULT_ONE_CPU") != nullptr) holdToOneCpu();
  reportPath = std::getenv("KRVFAULT_REPORT");
  if (const char *size = std::getenv("KRVFAULT_MALLOC_SIZE"))
    failSize = std::strtoul(size, nullptr, 10);
  if (const char *skip = std::getenv("KRVFAULT_MALLOC_SKIP"))
    skipCount = std::strtol(skip, nullptr, 10);
  if (const char *times = std::getenv("KRVFAULT_MALLOC_TIMES"))
    failuresLeft = std::strtol(times, nullptr, 10);
  failHmacProcess = std::getenv("KRVFAULT_HMAC_PROCESS") != nullptr;
  if (std::getenv("KRVFAULT_SHA3_HOLD") != nullptr) {
    // The launcher exports it; this runs before its first hash.
    if (auto hold = reinterpret_cast<void (*)()>(dlsym(RTLD_DEFAULT, "holdSha3ToLibgcrypt")))
      hold();
  }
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

__attribute__((destructor)) void report() {
  if (reportPath == nullptr) return;
  using Real = std::FILE *(*)(const char *, const char *);
  static Real next = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "fopen"));
  if (std::FILE *file = next(reportPath, "we")) {
    std::fprintf(file, "gcrypt handles open: %ld", openHandles.load());
    std::fclose(file);
  }
}

bool failNow(std::size_t size, const void *caller) {
  if (!armed || size == 0) return false;
  if (callerWanted) {
    auto at = reinterpret_cast<std::uintptr_t>(caller);
    if (at < callerFrom || at >= callerTo) return false;
    if (failSize.load() != 0 && failSize.load() != size) return false;
  } else if (failSize.load() != size) {
    return false;
  }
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
  if (failNow(size, __builtin_return_address(0))) {
    errno = ENOMEM;
    return nullptr;
  }
  return __libc_malloc(size);
}

extern "C" void *calloc(std::size_t count, std::size_t size) {
  if (count != 0 && failNow(count * size, __builtin_return_address(0))) {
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

extern "C" gcry_error_t gcry_md_open(gcry_md_hd_t *handle, int algorithm, unsigned flags) {
  using Real = gcry_error_t (*)(gcry_md_hd_t *, int, unsigned);
  static Real next = real<Real>("gcry_md_open");
  gcry_error_t error = next(handle, algorithm, flags);
  if (error == 0) ++openHandles;
  return error;
}

extern "C" void gcry_md_close(gcry_md_hd_t handle) {
  using Real = void (*)(gcry_md_hd_t);
  static Real next = real<Real>("gcry_md_close");
  if (handle != nullptr) --openHandles;
  next(handle);
}

extern "C" ssize_t read(int fd, void *into, std::size_t count) {
  using Real = ssize_t (*)(int, void *, std::size_t);
  static Real next = real<Real>("read");
  if (armed && readFailSize.load() != 0 && count == readFailSize.load() &&
      readSkip.fetch_sub(1) == 0) {
    errno = EIO;
    return -1;
  }
  return next(fd, into, count);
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
