// Lets a test run the code under test out of memory. Include this header in
// exactly one source of a test executable linked with -Wl,--wrap=malloc: the
// malloc calls of the objects linked into it then pass through here, while
// the C and C++ libraries' own allocations do not.
#pragma once

#include <cstddef>

extern "C" void *__real_malloc(std::size_t size);

namespace krvtest {
// After this many further successful calls malloc returns null; -1 is never.
inline int mallocsBeforeFailure = -1;
}  // namespace krvtest

extern "C" void *__wrap_malloc(std::size_t size) {
  if (krvtest::mallocsBeforeFailure == 0) return nullptr;
  if (krvtest::mallocsBeforeFailure > 0) --krvtest::mallocsBeforeFailure;
  return __real_malloc(size);
}
