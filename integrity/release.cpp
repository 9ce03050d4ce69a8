// SPDX-License-Identifier: ISC
// The release signature: a detached minisign signature of krv.sig, made with
// the vendor's secret key and verified here with libsodium against the public
// keys built in, as minisign -V verifies it.
#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "integrity/integrity.h"
#include "integrity/internal.h"
#include "integrity/messages.h"

namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
constexpr std::string_view kKeyCommentPrefix = "untrusted comment:";
constexpr unsigned char kLegacyAlgorithm[2] = {'E', 'd'};
constexpr unsigned char kPrehashedAlgorithm[2] = {'E', 'D'};
constexpr std::size_t kAlgorithmSize = 2;
constexpr std::size_t kKeyFileMaxSize = 65536;
static_assert(kReleasePublicKeySize == crypto_sign_PUBLICKEYBYTES);
static_assert(kEd25519SignatureSize == crypto_sign_BYTES);
static_assert(crypto_generichash_BYTES_MAX == 64);

// Takes the next line off rest, without its line feed and a carriage return
// before it; false when rest holds no line feed. The last line of a file may
// go without one when lastLine says so.
bool takeLine(std::string_view &rest, std::string_view *line, bool lastLine = false) {
  std::size_t end = rest.find('\n');
  if (end == std::string_view::npos) {
    if (!lastLine || rest.empty()) return false;
    end = rest.size();
  }
  *line = rest.substr(0, end);
  rest.remove_prefix(end < rest.size() ? end + 1 : end);
  if (!line->empty() && line->back() == '\r') line->remove_suffix(1);
  return true;
}

// Standard base64 with padding, the whole text, exactly size bytes.
bool decodeBase64(std::string_view text, unsigned char *bytes, std::size_t size) {
  std::size_t length = 0;
  const char *end = nullptr;
  return sodium_base642bin(bytes, size, text.data(), text.size(), nullptr, &length, &end,
                           sodium_base64_VARIANT_ORIGINAL) == 0 &&
         length == size && end == text.data() + text.size();
}

// minisign's four lines, each ending in a line feed; the last may end the file instead.
const char *parseSignatureLines(std::string_view rest, ReleaseSignature *signature) {
  std::string_view line;
  if (!takeLine(rest, &line) || !line.starts_with(kUntrustedPrefix)) {
    return kReleaseNoUntrustedComment;
  }
  unsigned char packed[kAlgorithmSize + kReleaseKeyIdSize + kEd25519SignatureSize];
  if (!takeLine(rest, &line) || !decodeBase64(line, packed, sizeof packed)) {
    return kReleaseBadSignatureLine;
  }
  if (std::memcmp(packed, kPrehashedAlgorithm, kAlgorithmSize) == 0) {
    signature->prehashed = true;
  } else if (std::memcmp(packed, kLegacyAlgorithm, kAlgorithmSize) == 0) {
    signature->prehashed = false;
  } else {
    return kReleaseUnknownAlgorithm;
  }
  std::memcpy(signature->keyId, packed + kAlgorithmSize, kReleaseKeyIdSize);
  std::memcpy(signature->signature, packed + kAlgorithmSize + kReleaseKeyIdSize,
              kEd25519SignatureSize);
  if (!takeLine(rest, &line) || !line.starts_with(kTrustedPrefix)) {
    return kReleaseNoTrustedComment;
  }
  signature->trustedComment = line.substr(kTrustedPrefix.size());
  // What follows the global signature is not covered by anything; minisign
  // ignores it too.
  if (!takeLine(rest, &line, true) ||
      !decodeBase64(line, signature->globalSignature, kEd25519SignatureSize)) {
    return kReleaseBadGlobalSignature;
  }
  return nullptr;
}

const ReleaseKey *findKey(std::span<const ReleaseKey> keys, const unsigned char *keyId) {
  for (const ReleaseKey &key : keys) {
    if (std::memcmp(key.keyId, keyId, kReleaseKeyIdSize) == 0) return &key;
  }
  return nullptr;
}

ReleaseVerdict verify(const ReleaseSignature &signature, const ReleaseKey &key,
                      std::span<const unsigned char> signedBytes) {
  unsigned char digest[crypto_generichash_BYTES_MAX];
  std::span<const unsigned char> message = signedBytes;
  if (signature.prehashed) {
    crypto_generichash(digest, sizeof digest, signedBytes.data(), signedBytes.size(), nullptr, 0);
    message = std::span<const unsigned char>(digest, sizeof digest);
  }
  if (crypto_sign_verify_detached(signature.signature, message.data(), message.size(),
                                  key.publicKey) != 0) {
    return ReleaseVerdict::contentChanged;
  }
  std::string global(reinterpret_cast<const char *>(signature.signature), kEd25519SignatureSize);
  global += signature.trustedComment;
  if (crypto_sign_verify_detached(signature.globalSignature,
                                  reinterpret_cast<const unsigned char *>(global.data()),
                                  global.size(), key.publicKey) != 0) {
    return ReleaseVerdict::commentChanged;
  }
  return ReleaseVerdict::valid;
}

// Reads at most limit bytes of the regular file at path; a larger one is
// refused by its size at the open, or by what a read gave past the limit.
bool readBounded(const char *path, std::size_t limit, std::string &bytes, int *error,
                 bool *tooLarge) {
  std::uint64_t size = 0;
  int fd = openForReading(path, error, &size);
  if (fd < 0) return false;
  *tooLarge = size > limit;
  bytes.assign(limit + 1, '\0');
  std::size_t done = 0;
  while (!*tooLarge && done < bytes.size()) {
    ssize_t got = read(fd, bytes.data() + done, bytes.size() - done);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      *error = errno;
      close(fd);
      return false;
    }
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  close(fd);
  bytes.resize(done);
  *tooLarge = *tooLarge || done > limit;
  return true;
}

[[noreturn]] void exitReleaseSignatureRefused(const char *path, const char *signatureFile,
                                              const ReleaseCheck &check) {
  std::string keyId = releaseKeyIdText(check.signature.keyId);
  char shownPath[kVisibleNameSize], shownFile[kVisibleNameSize];
  path = visibleName(path, shownPath);
  signatureFile = visibleName(signatureFile, shownFile);
  switch (check.verdict) {
    case ReleaseVerdict::unreadable:
      exitRefused<kRefusalReleaseSignatureUnreadable>(path, std::strerror(check.error));
    case ReleaseVerdict::malformed:
      exitRefused<kRefusalReleaseSignatureMalformed>(path, check.problem);
    case ReleaseVerdict::unknownKey:
      exitRefused<kRefusalReleaseKeyUnknown>(path, keyId.c_str());
    case ReleaseVerdict::contentChanged:
      exitRefused<kRefusalReleaseContentChanged>(path, signatureFile);
    case ReleaseVerdict::commentChanged:
    case ReleaseVerdict::valid:
      break;
  }
  exitRefused<kRefusalReleaseCommentChanged>(path);
}

}  // namespace

bool decodeReleaseKey(std::string_view line, ReleaseKey *key) {
  unsigned char packed[kAlgorithmSize + kReleaseKeyIdSize + kReleasePublicKeySize];
  if (!decodeBase64(line, packed, sizeof packed) ||
      std::memcmp(packed, kLegacyAlgorithm, kAlgorithmSize) != 0) {
    return false;
  }
  std::memcpy(key->keyId, packed + kAlgorithmSize, kReleaseKeyIdSize);
  std::memcpy(key->publicKey, packed + kAlgorithmSize + kReleaseKeyIdSize, kReleasePublicKeySize);
  return true;
}

const char *parseReleaseKeys(std::string_view text, std::vector<ReleaseKey> &keys) {
  std::size_t before = keys.size();
  std::string_view line;
  while (takeLine(text, &line, true)) {
    if (line.empty()) continue;  // between the keys of files put one after another
    if (!line.starts_with(kKeyCommentPrefix)) return kReleaseKeyNoComment;
    ReleaseKey key;
    if (!takeLine(text, &line, true) || !decodeReleaseKey(line, &key)) return kReleaseKeyBadLine;
    keys.push_back(key);
  }
  return keys.size() > before ? nullptr : kReleaseKeyNone;
}

std::string loadReleaseKeys(const char *path, std::vector<ReleaseKey> &keys) {
  std::string text;
  int error = 0;
  bool tooLarge = false;
  if (!readBounded(path, kKeyFileMaxSize, text, &error, &tooLarge)) return std::strerror(error);
  if (tooLarge) return std::strerror(EFBIG);
  const char *problem = parseReleaseKeys(text, keys);
  return problem == nullptr ? "" : problem;
}

const char *parseReleaseSignature(std::span<const unsigned char> bytes,
                                  ReleaseSignature *signature) {
  if (bytes.size() > kReleaseSignatureMaxSize) return kReleaseTooLarge;
  return parseSignatureLines(
      std::string_view(reinterpret_cast<const char *>(bytes.data()), bytes.size()), signature);
}

std::span<const ReleaseKey> builtInReleaseKeys() {
  // The lines were checked when the build was configured; one that would not
  // decode only leaves its signatures unverifiable.
  static const std::vector<ReleaseKey> keys = [] {
    std::vector<ReleaseKey> decoded;
    for (const char *line : builtInReleaseKeyLines()) {
      ReleaseKey key;
      if (decodeReleaseKey(line, &key)) decoded.push_back(key);
    }
    return decoded;
  }();
  return keys;
}

ReleaseCheck checkReleaseSignature(const char *path, std::span<const unsigned char> signedBytes,
                                   std::span<const ReleaseKey> keys) {
  ReleaseCheck check;
  std::string bytes;
  bool tooLarge = false;
  if (!readBounded(path, kReleaseSignatureMaxSize, bytes, &check.error, &tooLarge)) return check;
  check.verdict = ReleaseVerdict::malformed;
  check.problem =
      tooLarge ? kReleaseTooLarge
               : parseReleaseSignature(
                     std::span(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size()),
                     &check.signature);
  if (check.problem != nullptr) return check;
  const ReleaseKey *key = findKey(keys, check.signature.keyId);
  if (key == nullptr) {
    check.verdict = ReleaseVerdict::unknownKey;
    return check;
  }
  // Without libsodium started nothing can be verified: refused, never passed.
  if (sodium_init() < 0) {
    check.verdict = ReleaseVerdict::unreadable;
    check.error = ENOSYS;
    return check;
  }
  check.verdict = verify(check.signature, *key, signedBytes);
  return check;
}

std::string releaseKeyIdText(const unsigned char keyId[kReleaseKeyIdSize]) {
  // minisign reads the id as a little-endian number.
  std::uint64_t value = 0;
  for (std::size_t i = kReleaseKeyIdSize; i-- > 0;) value = value << 8 | keyId[i];
  char text[2 * kReleaseKeyIdSize + 1];
  std::snprintf(text, sizeof text, "%016" PRIX64, value);
  return text;
}

void requireReleaseSignature(const char *signatureFile, std::span<const unsigned char> bytes) {
  if (builtInReleaseKeyLines().empty()) return;
  char *path = nullptr;
  const char *pieces[] = {signatureFile, kReleaseSignatureSuffix, nullptr};
  stringCat(&path, pieces);
  ReleaseCheck check = checkReleaseSignature(path, bytes, builtInReleaseKeys());
  if (check.verdict != ReleaseVerdict::valid) {
    exitReleaseSignatureRefused(path, signatureFile, check);
  }
  std::free(path);
}
