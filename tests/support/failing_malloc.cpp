// SPDX-License-Identifier: ISC
#include "tests/support/failing_malloc.h"

#include <cstdlib>

extern "C" void *__real_malloc(std::size_t size);

namespace {
int failCountdown = 0;
long calls = 0;
std::size_t lastSize = 0;
}  // namespace

extern "C" void *__wrap_malloc(std::size_t size) {
  ++calls;
  lastSize = size;
  // From 2, the first call lowers the countdown to 1 and succeeds; the second reaches 0 and fails.
  // It then stays 0, so later calls succeed.
  if (failCountdown > 0 && --failCountdown == 0) return nullptr;
  return __real_malloc(size);
}

namespace krvtest {

void failNthMalloc(int count) { failCountdown = count; }
long mallocCalls() { return calls; }
std::size_t lastMallocSize() { return lastSize; }

}  // namespace krvtest
