// SPDX-License-Identifier: ISC
// Linked into the hashing tests: with KRVTEST_SHA3_HOLD set, they run on
// libgcrypt's permutation even where the processor has AVX-512, so that one
// test run keeps the fallback covered on such machines too.
#include <cstdlib>

#include "integrity/integrity.h"

namespace {

const bool held = [] {
  if (std::getenv("KRVTEST_SHA3_HOLD") == nullptr) return false;
  holdSha3ToLibgcrypt();
  return true;
}();

}  // namespace
