// Test-only fault injection, preloaded into the launcher with LD_PRELOAD so
// that the product carries no hook. Reads, once at load time:
//   KRVFAULT_MALLOC_SIZE=N   fail an allocation of exactly N bytes (malloc, calloc)
//   KRVFAULT_MALLOC_SKIP=K   ... letting the first K of that size succeed (default 0)
//   KRVFAULT_HMAC_PROCESS=1  make every hmac_process call fail
#include <dlfcn.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>

#include <tomcrypt.h>

extern "C" {
void *__libc_malloc(std::size_t size);
void *__libc_calloc(std::size_t count, std::size_t size);
}

namespace {

std::size_t failSize = 0;
long skipCount = 0;
bool failHmacProcess = false;

__attribute__((constructor)) void readFaults() {
  if (const char *size = std::getenv("KRVFAULT_MALLOC_SIZE")) failSize = std::strtoul(size, nullptr, 10);
  if (const char *skip = std::getenv("KRVFAULT_MALLOC_SKIP")) skipCount = std::strtol(skip, nullptr, 10);
  failHmacProcess = std::getenv("KRVFAULT_HMAC_PROCESS") != nullptr;
}

bool failNow(std::size_t size) {
  if (failSize == 0 || size != failSize) return false;
  if (skipCount-- > 0) return false;
  failSize = 0;  // one failure per run: the failure path itself may allocate
  return true;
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
  if (failHmacProcess) return CRYPT_ERROR_READPRNG;
  using Real = int (*)(hmac_state *, const unsigned char *, unsigned long);
  static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "hmac_process"));
  return real(hmac, in, inlen);
}
