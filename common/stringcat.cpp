// SPDX-License-Identifier: ISC
// String joining under the launcher's length limit.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/common.h"
#include "common/messages.h"

namespace {

[[noreturn]] void exitJoinTooLong(std::size_t length) {
  exitRefused<kRefusalJoinTooLong>(length, kJoinLimit);
}

}  // namespace

void stringCat(char **slot, const char *const pieces[]) {
  if (pieces[0] == nullptr) {
    *slot = nullptr;
    return;
  }
  std::size_t length = 0;
  for (std::size_t i = 0; pieces[i] != nullptr; ++i) length += std::strlen(pieces[i]);
  // The limit also bounds what the caller's PATH and arguments may bring in.
  if (length > kJoinLimit) exitJoinTooLong(length);
  char *joined = static_cast<char *>(std::malloc(length + 1));
  if (joined == nullptr) exitRefused<kRefusalJoinOutOfMemory>();
  *slot = joined;
  for (std::size_t i = 0; pieces[i] != nullptr; ++i) {
    std::size_t pieceLength = std::strlen(pieces[i]);
    std::memcpy(joined, pieces[i], pieceLength);
    joined += pieceLength;
  }
  *joined = '\0';
}
