// SPDX-License-Identifier: ISC
// Any bytes as krv.sig.minisig, checked over a fixed message with a fixed key:
// the verdict is malformed exactly when the parser refuses the bytes; what it
// parses writes back in minisign's form and parses to the same fields; and
// only the seeds' own signatures, with their own trusted comments, are valid.
#include <sodium.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/support.h"
#include "integrity/integrity.h"

namespace {

// The public key of a pair made once for these seeds, its secret key thrown
// away; the seeds corpus/release/prehashed and legacy are its signatures of
// kMessage.
constexpr char kPublicKey[] = "RWTIksEFlUlOZNvMMwD9OqAz+17cV4G1xPKXgjKfrQkujRy1MBfKTH/a";
constexpr char kMessage[] = "the message the fuzz target checks signatures over\n";
constexpr const char *kSignedComments[] = {"fuzz seed", "fuzz seed, legacy"};

std::string base64(const unsigned char *bytes, std::size_t size) {
  std::string text(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), bytes, size, sodium_base64_VARIANT_ORIGINAL);
  text.resize(std::strlen(text.c_str()));
  return text;
}

// The fields in minisign's four lines; a trusted comment that ends in a
// carriage return keeps it behind one more.
std::string written(const ReleaseSignature &signature) {
  unsigned char packed[2 + kReleaseKeyIdSize + kEd25519SignatureSize];
  packed[0] = 'E';
  packed[1] = signature.prehashed ? 'D' : 'd';
  std::memcpy(packed + 2, signature.keyId, kReleaseKeyIdSize);
  std::memcpy(packed + 2 + kReleaseKeyIdSize, signature.signature, kEd25519SignatureSize);
  return "untrusted comment: again\n" + base64(packed, sizeof packed) +
         "\ntrusted comment: " + signature.trustedComment + "\r\n" +
         base64(signature.globalSignature, kEd25519SignatureSize) + "\n";
}

bool sameFields(const ReleaseSignature &a, const ReleaseSignature &b) {
  return a.prehashed == b.prehashed && std::memcmp(a.keyId, b.keyId, kReleaseKeyIdSize) == 0 &&
         std::memcmp(a.signature, b.signature, kEd25519SignatureSize) == 0 &&
         a.trustedComment == b.trustedComment &&
         std::memcmp(a.globalSignature, b.globalSignature, kEd25519SignatureSize) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  static ReleaseKey key;
  static const bool keyDecoded = decodeReleaseKey(kPublicKey, &key);
  FUZZ_CHECK(keyDecoded, "the target's own key decodes");

  ReleaseSignature parsed;
  const char *problem = parseReleaseSignature({data, size}, &parsed);

  const std::string file = krvfuzz::inMemoryFile("krv.sig.minisig", data, size);
  const char *path = file.c_str();
  const std::span<const unsigned char> message(reinterpret_cast<const unsigned char *>(kMessage),
                                               sizeof kMessage - 1);
  ReleaseCheck check = checkReleaseSignature(path, message, std::span(&key, 1));

  FUZZ_CHECK((check.verdict == ReleaseVerdict::malformed) == (problem != nullptr),
             problem ? problem : "parsed, yet checked as malformed");
  if (problem != nullptr) return 0;
  FUZZ_CHECK(sameFields(check.signature, parsed), "the check parses as the parser does");

  std::string again = written(parsed);
  ReleaseSignature reparsed;
  const char *problemAgain = parseReleaseSignature(
      {reinterpret_cast<const unsigned char *>(again.data()), again.size()}, &reparsed);
  FUZZ_CHECK(problemAgain == nullptr || again.size() > kReleaseSignatureMaxSize,
             problemAgain ? problemAgain : "");
  if (problemAgain == nullptr) FUZZ_CHECK(sameFields(parsed, reparsed), again);

  bool ourKey = std::memcmp(parsed.keyId, key.keyId, kReleaseKeyIdSize) == 0;
  FUZZ_CHECK((check.verdict == ReleaseVerdict::unknownKey) == !ourKey, "the key id decides");
  if (check.verdict == ReleaseVerdict::valid) {
    bool seedComment = false;
    for (const char *comment : kSignedComments) seedComment |= parsed.trustedComment == comment;
    FUZZ_CHECK(seedComment, "valid with a trusted comment nobody signed: " + parsed.trustedComment);
  }
  return 0;
}
