// SPDX-License-Identifier: ISC
// The launch token: the keyed signature of krv.sig under a key derived from
// the start time, which the application can recompute from what it is given.
#include "token/token.h"

#include <tomcrypt.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "integrity/integrity.h"
#include "krv_settings.h"
#include "common/common.h"
#include "token/messages.h"

namespace {

constexpr std::size_t kDigestSize = 32;
static_assert(sizeof KRV_TOKEN_WORD1 - 1 == 11 && sizeof KRV_TOKEN_WORD2 - 1 == 8);
// Three places of at most 8 hex digits and the two words fit with room to spare.
static_assert(3 * 8 + 11 + 8 < kTokenTextSize);
static_assert(kTokenKeySize == 2 * kDigestSize + 1 && kLaunchTokenSize == 2 * kSignatureSize + 1);

// Writes the bytes as lowercase hexadecimal digits, first byte first, and a NUL.
void writeHex(const unsigned char *bytes, std::size_t count, char *text) {
  for (std::size_t i = 0; i < count; ++i) {
    std::snprintf(text + 2 * i, 3, "%02x", bytes[i]);
  }
}

}  // namespace

int startTimeFromSeconds(long long seconds) { return static_cast<int>(seconds & 0x7fffffff); }

void writeTokenText(int startTime, char *text) {
  std::snprintf(text, kTokenTextSize, "%x%s%x%s%x", static_cast<unsigned>(startTime),
                KRV_TOKEN_WORD1, static_cast<unsigned>(startTime), KRV_TOKEN_WORD2,
                static_cast<unsigned>(startTime));
}

void writeTokenKey(const char *tokenText, char *tokenKey) {
  hash_state state;
  unsigned char digest[kDigestSize];
  int error = sha3_256_init(&state);
  if (error == CRYPT_OK) {
    error = sha3_process(&state, reinterpret_cast<const unsigned char *>(tokenText),
                         std::strlen(tokenText));
  }
  if (error == CRYPT_OK) error = sha3_done(&state, digest);
  if (error != CRYPT_OK) exitRefused<kRefusalTokenHashFailed>(error_to_string(error));
  writeHex(digest, sizeof digest, tokenKey);
}

void deriveLaunchToken(std::span<const unsigned char> signatureFile, int startTime,
                       char *launchToken) {
  char tokenText[kTokenTextSize];
  writeTokenText(startTime, tokenText);
  char tokenKey[kTokenKeySize];
  writeTokenKey(tokenText, tokenKey);

  unsigned char signature[kSignatureSize];
  // Returns only with a complete signature; its failures end the launcher.
  static_cast<void>(krvgetbytessig(signatureFile, tokenKey, signature));
  writeHex(signature, sizeof signature, launchToken);
}

void makeLaunchToken(std::span<const unsigned char> signatureFile, int *startTime,
                     char *launchToken) {
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  *startTime = startTimeFromSeconds(now.tv_sec);
  if (debugEnabled) std::printf(kTraceStartTime, *startTime);
  deriveLaunchToken(signatureFile, *startTime, launchToken);
}
