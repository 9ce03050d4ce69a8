// SPDX-License-Identifier: ISC
// The AVX-512 Keccak held to libgcrypt's: the same message, plain or under
// an HMAC key, fed to it in any cuts of update calls and to libgcrypt's
// whole, must give the same digest. Where this processor cannot run the
// AVX-512 one, libgcrypt's is held to LibTomCrypt's own the same way.
//
// Input: a control byte (bit 0: HMAC; bits 1 to 3: how many cut sizes);
// with HMAC, a byte one less than the key's length and the key; the cut sizes, two
// bytes each, little-endian (0 is an empty update), taken in turn and over
// again; the rest is the message.
#include <tomcrypt.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/support.h"
#include "integrity/integrity.h"

namespace {

struct Input {
  bool hmac = false;
  std::vector<unsigned char> key;
  std::vector<std::size_t> cuts;
  const std::uint8_t *message = nullptr;
  std::size_t length = 0;
};

Input parse(const std::uint8_t *data, std::size_t size) {
  Input input;
  const std::uint8_t *end = data + size;
  if (data == end) return input;
  unsigned control = *data++;
  input.hmac = (control & 1) != 0 && end - data >= 2;
  if (input.hmac) {
    // LibTomCrypt takes no empty key.
    std::size_t keyLength = std::size_t{*data++} + 1;
    keyLength = std::min<std::size_t>(keyLength, end - data);
    input.key.assign(data, data + keyLength);
    data += keyLength;
  }
  for (unsigned n = (control >> 1) & 7; n > 0 && end - data >= 2; --n, data += 2) {
    input.cuts.push_back(data[0] | std::size_t{data[1]} << 8);
  }
  input.message = data;
  input.length = static_cast<std::size_t>(end - data);
  return input;
}

// The digest through the hash at index, the message in input's cuts (whole
// when cut is false), plainly or under the HMAC.
std::string digestOf(int hash, const Input &input, bool cut) {
  const ltc_hash_descriptor &descriptor = hash_descriptor[hash];
  hmac_state hmac{};
  hash_state state{};
  int code = input.hmac ? hmac_init(&hmac, hash, input.key.data(), input.key.size())
                        : descriptor.init(&state);
  FUZZ_CHECK(code == CRYPT_OK, error_to_string(code));
  auto update = [&](const unsigned char *bytes, std::size_t length) {
    int updated =
        input.hmac ? hmac_process(&hmac, bytes, length) : descriptor.process(&state, bytes, length);
    FUZZ_CHECK(updated == CRYPT_OK, error_to_string(updated));
  };
  // Cuts that are all empty updates are each made once, then the rest.
  const bool advances =
      std::any_of(input.cuts.begin(), input.cuts.end(), [](std::size_t size) { return size > 0; });
  std::size_t at = 0;
  for (std::size_t turn = 0;
       cut && !input.cuts.empty() && at < input.length && (advances || turn < input.cuts.size());
       ++turn) {
    std::size_t piece = std::min(input.cuts[turn % input.cuts.size()], input.length - at);
    update(input.message + at, piece);
    at += piece;
  }
  update(input.message + at, input.length - at);
  unsigned char digest[kSignatureSize];
  unsigned long length = sizeof digest;
  code = input.hmac ? hmac_done(&hmac, digest, &length) : descriptor.done(&state, digest);
  FUZZ_CHECK(code == CRYPT_OK && length == kSignatureSize, error_to_string(code));
  return std::string(reinterpret_cast<const char *>(digest), sizeof digest);
}

std::string hex(const std::string &bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (unsigned char c : bytes) text += {digits[c >> 4], digits[c & 15]};
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  static const int libgcrypt = registerSha3(Sha3Permutation::libgcrypt);
  static const int avx512 = registerSha3(Sha3Permutation::avx512);
  static const int libtomcrypt = register_hash(&sha3_256_desc);
  FUZZ_CHECK(libgcrypt >= 0 && libtomcrypt >= 0, "the reference descriptors register");
  const int tested = avx512 >= 0 ? avx512 : libgcrypt;
  const int reference = avx512 >= 0 ? libgcrypt : libtomcrypt;

  Input input = parse(data, size);
  std::string got = digestOf(tested, input, true), expected = digestOf(reference, input, false);
  FUZZ_CHECK(got == expected, std::string(input.hmac ? "hmac" : "plain") + " of " +
                                  std::to_string(input.length) + " bytes in " +
                                  std::to_string(input.cuts.size()) + " cut sizes: " + hex(got) +
                                  ", expected " + hex(expected));
  return 0;
}
