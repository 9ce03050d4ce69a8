// SPDX-License-Identifier: ISC
// The AVX-512 Keccak against libgcrypt's, its oracle: which one the
// descriptor runs on which processor, FIPS 202's examples on both, and equal
// digests over every length up to three blocks and one, and over megabytes
// cut into odd pieces, hashed plainly and under the HMAC.
#include <gtest/gtest.h>
#include <tomcrypt.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "integrity/integrity.h"
#include "tests/integrity/capture.h"

namespace {

using krvtest::hex;

constexpr std::size_t kRate = 136;

// What the processor reports, by the kernel's account rather than ours; a
// run under an emulator, whose processor is not the one /proc describes,
// names the permutation it expects in KRVTEST_SHA3_EXPECT, and a run that
// holds the descriptor to libgcrypt expects libgcrypt's.
std::string expectedPermutation() {
  if (const char *expected = std::getenv("KRVTEST_SHA3_EXPECT")) return expected;
  if (std::getenv("KRVTEST_SHA3_HOLD") != nullptr) return "libgcrypt";
  std::ifstream cpuinfo("/proc/cpuinfo");
  for (std::string line; std::getline(cpuinfo, line);) {
    if (line.rfind("flags", 0) != 0) continue;
    std::istringstream words(line);
    bool f = false, vl = false;
    for (std::string word; words >> word;) {
      f = f || word == "avx512f";
      vl = vl || word == "avx512vl";
    }
    return f && vl ? "avx512" : "libgcrypt";
  }
  return "libgcrypt";
}

// The digest of data under the hash at index, whole or, with pieces, in
// pieces of those sizes taken in turn (a size 0 is an empty update).
std::string digestOf(int hash, const std::string &data,
                     const std::vector<std::size_t> &pieces = {}) {
  const ltc_hash_descriptor &descriptor = hash_descriptor[hash];
  const auto *bytes = reinterpret_cast<const unsigned char *>(data.data());
  hash_state state{};
  EXPECT_EQ(descriptor.init(&state), CRYPT_OK);
  std::size_t at = 0;
  for (std::size_t turn = 0; !pieces.empty() && at < data.size(); ++turn) {
    std::size_t piece = std::min(pieces[turn % pieces.size()], data.size() - at);
    EXPECT_EQ(descriptor.process(&state, bytes + at, piece), CRYPT_OK);
    at += piece;
  }
  EXPECT_EQ(descriptor.process(&state, bytes + at, data.size() - at), CRYPT_OK);
  unsigned char out[kSignatureSize];
  EXPECT_EQ(descriptor.done(&state, out), CRYPT_OK);
  return hex(out, sizeof out);
}

std::string hmacOf(int hash, const std::string &key, const std::string &data,
                   const std::vector<std::size_t> &pieces = {}) {
  const auto *bytes = reinterpret_cast<const unsigned char *>(data.data());
  hmac_state hmac{};
  EXPECT_EQ(hmac_init(&hmac, hash, reinterpret_cast<const unsigned char *>(key.data()), key.size()),
            CRYPT_OK);
  std::size_t at = 0;
  for (std::size_t turn = 0; !pieces.empty() && at < data.size(); ++turn) {
    std::size_t piece = std::min(pieces[turn % pieces.size()], data.size() - at);
    EXPECT_EQ(hmac_process(&hmac, bytes + at, piece), CRYPT_OK);
    at += piece;
  }
  EXPECT_EQ(hmac_process(&hmac, bytes + at, data.size() - at), CRYPT_OK);
  unsigned char out[kSignatureSize];
  unsigned long length = sizeof out;
  EXPECT_EQ(hmac_done(&hmac, out, &length), CRYPT_OK);
  return hex(out, sizeof out);
}

std::string randomBytes(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char &c : bytes) c = static_cast<char>(random());
  return bytes;
}

struct Both {
  int avx512, libgcrypt;
};

// Both registered; skips the test where this processor cannot run the AVX-512 one.
#define REGISTER_BOTH_OR_SKIP(both)                                                           \
  Both both{registerSha3(Sha3Permutation::avx512), registerSha3(Sha3Permutation::libgcrypt)}; \
  ASSERT_GE(both.libgcrypt, 0);                                                               \
  if (both.avx512 < 0) GTEST_SKIP() << "this processor cannot run the AVX-512 permutation";   \
  ASSERT_NE(both.avx512, both.libgcrypt)

TEST(Keccak, TheDescriptorRunsAvx512ExactlyWhereTheProcessorHasItsFAndVl) {
  std::string expected = expectedPermutation();
  EXPECT_STREQ(sha3PermutationName(sha3Permutation()), expected.c_str());
  int registered = registerGcryptSha3();
  ASSERT_GE(registered, 0);
  EXPECT_EQ(registered, registerSha3(sha3Permutation()));
  EXPECT_EQ(find_hash("sha3-256"), registered);
  // Held to libgcrypt, the processor may still run the other one.
  if (std::getenv("KRVTEST_SHA3_HOLD") == nullptr) {
    EXPECT_EQ(registerSha3(Sha3Permutation::avx512) >= 0, expected == "avx512");
  }
}

TEST(Keccak, BothPassFips202sExamples) {
  struct Example {
    std::string message, digest;
  } examples[] = {
      {"", "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a"},
      {"abc", "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "41c0dba2a9d6240849100376a8235e2c82e1b9998a999e21db32dd97496d3376"},
      // 1600 bits of 0xA3: more than one block.
      {std::string(200, '\xa3'),
       "79f38adec5c20307a98ef76e8324afbfd46cfd81b22e3973c65fa1bd9de31787"},
  };
  for (Sha3Permutation permutation : {Sha3Permutation::avx512, Sha3Permutation::libgcrypt}) {
    int hash = registerSha3(permutation);
    if (hash < 0) {
      ASSERT_EQ(permutation, Sha3Permutation::avx512);
      std::printf("not run here: the AVX-512 permutation\n");
      continue;
    }
    SCOPED_TRACE(sha3PermutationName(permutation));
    EXPECT_EQ(hash_descriptor[hash].test(), CRYPT_OK);
    for (const Example &example : examples) {
      EXPECT_EQ(digestOf(hash, example.message), example.digest);
      EXPECT_EQ(digestOf(hash, example.message, {1}), example.digest);
    }
  }
}

TEST(Keccak, AgreesWithLibgcryptOnEveryLengthUpToThreeBlocksAndOne) {
  REGISTER_BOTH_OR_SKIP(both);
  const std::string data = randomBytes(3 * kRate + 1, 28);
  const std::string key = randomBytes(64, 1);
  for (std::size_t length = 0; length <= data.size(); ++length) {
    SCOPED_TRACE("length " + std::to_string(length));
    std::string message = data.substr(0, length);
    EXPECT_EQ(digestOf(both.avx512, message), digestOf(both.libgcrypt, message));
    EXPECT_EQ(hmacOf(both.avx512, key, message), hmacOf(both.libgcrypt, key, message));
  }
}

TEST(Keccak, AgreesWithLibgcryptOnMegabytesInOddPieces) {
  REGISTER_BOTH_OR_SKIP(both);
  const std::string data = randomBytes(5 * 1024 * 1024 + 17, 202);
  const std::string key = randomBytes(64, 2);
  const std::string whole = digestOf(both.libgcrypt, data);
  const std::string hmacWhole = hmacOf(both.libgcrypt, key, data);
  const std::vector<std::vector<std::size_t>> cuts = {
      {1, 135, 0, 137, 4099}, {65537, 7}, {kRate}, {3 * kRate - 1, 2 * kRate + 1}, {1 << 20}};
  for (const auto &pieces : cuts) {
    SCOPED_TRACE("cut after " + std::to_string(pieces.front()) + " bytes first");
    EXPECT_EQ(digestOf(both.avx512, data, pieces), whole);
    EXPECT_EQ(hmacOf(both.avx512, key, data, pieces), hmacWhole);
  }
  EXPECT_EQ(digestOf(both.avx512, data), whole);
}

// After done the state is wiped and takes nothing more, as libgcrypt's
// closed handle does: a caller that used it again would get a failure, not
// a digest of something else.
TEST(Keccak, AStateAfterDoneTakesNothingMore) {
  for (Sha3Permutation permutation : {Sha3Permutation::avx512, Sha3Permutation::libgcrypt}) {
    int hash = registerSha3(permutation);
    if (hash < 0) continue;
    SCOPED_TRACE(sha3PermutationName(permutation));
    const ltc_hash_descriptor &descriptor = hash_descriptor[hash];
    hash_state state{};
    unsigned char out[kSignatureSize];
    ASSERT_EQ(descriptor.init(&state), CRYPT_OK);
    ASSERT_EQ(descriptor.done(&state, out), CRYPT_OK);
    EXPECT_EQ(descriptor.process(&state, out, 1), CRYPT_INVALID_ARG);
    EXPECT_EQ(descriptor.done(&state, out), CRYPT_INVALID_ARG);
    EXPECT_EQ(descriptor.process(nullptr, out, 1), CRYPT_INVALID_ARG);
  }
}

}  // namespace
