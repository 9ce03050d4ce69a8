// SPDX-License-Identifier: ISC
// Test-only, preloaded through the loader: gives the process a real user id
// other than 0 while its effective user id stays 0, after the loader has
// loaded everything in its ordinary mode and before main runs.
#include <unistd.h>

#include "tests/support/harness.h"

namespace {

__attribute__((constructor)) void becomeRealUnprivileged() {
  // 121 as the harness's own failures to take an identity.
  if (setresuid(krvtest::kUnprivilegedUid, 0, 0) != 0) _exit(121);
}

}  // namespace
