// SPDX-License-Identifier: ISC
// The sha3-256 descriptor, on libgcrypt's Keccak and on the AVX-512 one where
// it runs, through LibTomCrypt's HMAC: the known answers in every piece size,
// agreement with LibTomCrypt's own descriptor, many threads at once, and its
// place ahead of LibTomCrypt's in the registry wherever the launcher and
// krv-sign hash.
#include <ftw.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <tomcrypt.h>

#include <cstring>
#include <functional>
#include <random>
#include <thread>
#include <vector>

#include "krv_settings.h"
#include "tests/integrity/capture.h"

namespace {

using krvtest::hex;
using krvtest::pattern;
using krvtest::runCaptured;
using krvtest::TempDir;
using krvtest::vectorRows;

struct Descriptors {
  int gcrypt, libtomcrypt;  // registry indices
};

// Both registered, libgcrypt's first, as the sweep registers them.
Descriptors registerBoth() {
  Descriptors both{registerGcryptSha3(), register_hash(&sha3_256_desc)};
  EXPECT_GE(both.gcrypt, 0);
  EXPECT_GE(both.libtomcrypt, 0);
  EXPECT_NE(both.gcrypt, both.libtomcrypt);
  return both;
}

// The registry index of the descriptor on each permutation this processor
// runs, with its name.
std::vector<std::pair<std::string, int>> permutationsHere() {
  std::vector<std::pair<std::string, int>> here;
  for (Sha3Permutation permutation : {Sha3Permutation::libgcrypt, Sha3Permutation::avx512}) {
    int hash = registerSha3(permutation);
    if (hash >= 0) here.emplace_back(sha3PermutationName(permutation), hash);
  }
  EXPECT_FALSE(here.empty());
  return here;
}

// HMAC of data under key with the hash at index, passing data to hmac_process
// in pieces of the given sizes, taken in turn and over again; whole when empty.
std::string hmacOf(int hash, const std::string &key, const std::string &data,
                   const std::vector<std::size_t> &pieces) {
  const auto *bytes = reinterpret_cast<const unsigned char *>(data.data());
  hmac_state hmac;
  EXPECT_EQ(hmac_init(&hmac, hash, reinterpret_cast<const unsigned char *>(key.data()), key.size()),
            CRYPT_OK);
  for (std::size_t at = 0, turn = 0; at < data.size(); ++turn) {
    std::size_t piece = pieces.empty() ? data.size() : pieces[turn % pieces.size()];
    piece = std::min(piece, data.size() - at);
    EXPECT_EQ(hmac_process(&hmac, bytes + at, piece), CRYPT_OK);
    at += piece;
  }
  unsigned char out[kSignatureSize];
  unsigned long length = sizeof out;
  EXPECT_EQ(hmac_done(&hmac, out, &length), CRYPT_OK);
  EXPECT_EQ(length, kSignatureSize);
  return hex(out, sizeof out);
}

std::string vectorData(const std::string &name) {
  if (name == "empty") return "";
  if (name == "abc") return "abc";
  EXPECT_EQ(name.rfind("pattern(", 0), 0u) << name;
  return pattern(std::stoul(name.substr(8)));
}

// A key column: the text itself, or bytes(HEX) for the bytes HEX spells.
std::string vectorKey(const std::string &column) {
  if (column.rfind("bytes(", 0) != 0) return column;
  std::string digits = column.substr(6, column.size() - 7), bytes;
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
    bytes += static_cast<char>(std::stoul(digits.substr(i, 2), nullptr, 16));
  }
  return bytes;
}

TEST(GcryptSha3, HasLibTomCryptsNameSizesAndOidAndPassesItsOwnTest) {
  (void)registerBoth();
  for (const auto &[name, hash] : permutationsHere()) {
    SCOPED_TRACE(name);
    const ltc_hash_descriptor &descriptor = hash_descriptor[hash];
    EXPECT_STREQ(descriptor.name, "sha3-256");
    EXPECT_EQ(descriptor.ID, sha3_256_desc.ID);
    EXPECT_EQ(descriptor.hashsize, 32u);
    EXPECT_EQ(descriptor.blocksize, 136u);
    EXPECT_EQ(descriptor.blocksize, sha3_256_desc.blocksize);
    ASSERT_EQ(descriptor.OIDlen, sha3_256_desc.OIDlen);
    for (unsigned long i = 0; i < descriptor.OIDlen; ++i)
      EXPECT_EQ(descriptor.OID[i], sha3_256_desc.OID[i]);
    EXPECT_NE(descriptor.process, sha3_256_desc.process) << "LibTomCrypt's own Keccak";
    EXPECT_EQ(descriptor.test(), CRYPT_OK);
  }
}

TEST(GcryptSha3, ReproducesEveryKnownAnswerInEveryPieceSize) {
  (void)registerBoth();
  for (const auto &[name, hash] : permutationsHere()) {
    int checked = 0;
    for (const auto &row : vectorRows("hmac-sha3-256.txt")) {
      ASSERT_EQ(row.size(), 3u);
      std::string key = vectorKey(row[0]), data = vectorData(row[1]);
      for (std::size_t piece : {1, 135, 136, 137, 65536, 0}) {
        SCOPED_TRACE(name + ": " + row[0] + " " + row[1] + " in pieces of " +
                     std::to_string(piece));
        std::vector<std::size_t> pieces;
        if (piece != 0) pieces.push_back(piece);
        EXPECT_EQ(hmacOf(hash, key, data, pieces), row[2]);
      }
      ++checked;
    }
    EXPECT_EQ(checked, 7);
  }
}

// Random data, keys (longer than a block too: the HMAC hashes those first)
// and cuts, with a fixed seed so that a failure can be repeated.
struct RandomCase {
  std::string key, data;
  std::vector<std::size_t> pieces;
};

std::vector<RandomCase> randomCases(unsigned seed, int count) {
  std::mt19937 random(seed);
  auto upTo = [&](std::size_t most) {
    return std::uniform_int_distribution<std::size_t>(0, most)(random);
  };
  auto bytes = [&](std::size_t size) {
    std::string text(size, '\0');
    for (char &c : text) c = static_cast<char>(random());
    return text;
  };
  std::vector<RandomCase> cases;
  for (int i = 0; i < count; ++i) {
    RandomCase c;
    c.key = bytes(1 + upTo(i % 4 == 0 ? 400 : 135));
    c.data = bytes(i % 10 == 0 ? upTo(300000) : upTo(1000));
    for (std::size_t n = 1 + upTo(6); n > 0; --n) c.pieces.push_back(1 + upTo(i % 3 ? 300 : 70000));
    cases.push_back(std::move(c));
  }
  return cases;
}

TEST(GcryptSha3, AgreesWithLibTomCryptsOwnOverRandomLengthsPiecesAndKeys) {
  Descriptors both = registerBoth();
  std::vector<RandomCase> cases = randomCases(20261221, 400);
  std::vector<std::pair<std::string, int>> here = permutationsHere();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const RandomCase &c = cases[i];
    std::string expected = hmacOf(both.libtomcrypt, c.key, c.data, {});
    for (const auto &[name, hash] : here) {
      SCOPED_TRACE(name + ", case " + std::to_string(i) + ": key " + std::to_string(c.key.size()) +
                   " bytes, data " + std::to_string(c.data.size()));
      EXPECT_EQ(hmacOf(hash, c.key, c.data, c.pieces), expected);
    }
  }
}

TEST(GcryptSha3, ManyThreadsAtOnceGiveLibTomCryptsAnswers) {
  Descriptors both = registerBoth();
  constexpr int kThreads = 16;
  std::vector<RandomCase> cases = randomCases(7, 160);
  std::vector<std::string> expected, got(cases.size());
  for (const RandomCase &c : cases) expected.push_back(hmacOf(both.libtomcrypt, c.key, c.data, {}));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (std::size_t i = t; i < cases.size(); i += kThreads) {
        got[i] = hmacOf(both.gcrypt, cases[i].key, cases[i].data, cases[i].pieces);
      }
    });
  }
  for (std::thread &thread : threads) thread.join();
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(got[i], expected[i]) << "case " << i;
}

// Empties the registry of every "sha3-256" descriptor, so that the order in
// which the code under test registers them shows.
void unregisterSha3() {
  for (int index; (index = find_hash("sha3-256")) != -1;) {
    ltc_hash_descriptor registered = hash_descriptor[index];
    ASSERT_EQ(unregister_hash(&registered), CRYPT_OK);
  }
}

// Where find_hash leads and whether LibTomCrypt's own stands behind it.
std::string registryOrder() {
  int found = find_hash("sha3-256");
  if (found == -1) return "none";
  std::string order = found == registerGcryptSha3() ? "gcrypt" : "libtomcrypt";
  for (int i = found + 1; i < TAB_SIZE; ++i) {
    if (std::memcmp(&hash_descriptor[i], &sha3_256_desc, sizeof sha3_256_desc) == 0) {
      return order + " first, libtomcrypt behind";
    }
  }
  return order + " alone";
}

TEST(GcryptSha3, EveryWayIntoHashingRegistersItAheadOfLibTomCryptsOwn) {
  TempDir dir;
  std::string path = dir / "libx.so";
  krvtest::writeFile(path, "abc");
  char keyText[kKeyTextSize];
  deriveInstallationKey(KRV_KEY_CONSTANT, KRV_KEY_MASK, keyText);
  krvtest::loadTable(dir, hmacOf(register_hash(&sha3_256_desc), keyText, "abc", {}) + "\n");
  SweepEntry entry{path, EntryKind::sharedObject, true, 3};
  struct Case {
    const char *name;
    std::function<void()> hash;
  } cases[] = {
      {"a file signature",
       [&] {
         unsigned char signature[kSignatureSize];
         (void)krvgetfilesig(path.c_str(), keyText, signature);
       }},
      {"the worker pool",
       [&] {
         HashPool *pool = startHashing(std::span(&entry, 1), KRV_KEY_CONSTANT, 2);
         if (pool == nullptr) return;
         EXPECT_EQ(awaitOutcome(pool, 0).status, HashStatus::hashed);
         finishHashing(pool);
       }},
      {"the per-entry routine",
       [&] {
         struct stat status;
         ASSERT_EQ(stat(path.c_str(), &status), 0);
         (void)removePhoneyFiles(path.c_str(), &status, FTW_F, nullptr);
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    krvtest::Captured run = runCaptured([&] {
      unregisterSha3();
      c.hash();
      std::printf("%s\n", registryOrder().c_str());
    });
    EXPECT_TRUE(run.returned());
    EXPECT_EQ(run.out, "gcrypt first, libtomcrypt behind\n");
  }
}

}  // namespace
