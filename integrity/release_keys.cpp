// SPDX-License-Identifier: ISC
// The release keys built in: a translation unit of its own, so that the one
// generated header it includes decides them (a test build links another copy).
#include <iterator>

#include "integrity/integrity.h"
#include "krv_release_keys.h"

std::span<const char *const> builtInReleaseKeyLines() {
  static constexpr const char *kLines[] = {KRV_RELEASE_KEYS nullptr};
  return std::span<const char *const>(kLines, std::size(kLines) - 1);
}
