// SPDX-License-Identifier: ISC
// Allocation failures on demand, for tests linked with -Wl,--wrap=malloc:
// every malloc call compiled into the test executable (the launcher's own
// code included) passes through here; the C library's inner calls do not.
#pragma once

#include <cstddef>

namespace krvtest {

// Makes the count-th malloc call from now return null (1: the next one);
// 0 disarms.
void failNthMalloc(int count);

// Number of malloc calls so far, and the size the latest one asked for.
long mallocCalls();
std::size_t lastMallocSize();

}  // namespace krvtest
