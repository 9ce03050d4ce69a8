// LibTomCrypt's "sha3-256" descriptor with Nettle's Keccak behind it: Nettle's
// permutation runs about twice as fast per core, and one file's hash cannot be
// split across cores. LibTomCrypt keeps the HMAC and the registry.
#include <tomcrypt.h>

// Both libraries name their Keccak state struct sha3_state; Nettle's is
// renamed in this file only. Its functions are C, so the name never reaches
// the linker.
#define sha3_state nettle_sha3_state
#include <nettle/sha3.h>
#undef sha3_state

#include <cstring>

#include "integrity/integrity.h"

namespace {

// Nettle's context lives in the hash_state union that LibTomCrypt's HMAC
// holds and hands to the descriptor; only Nettle reads or writes it there.
static_assert(sizeof(sha3_256_ctx) <= sizeof(hash_state));
static_assert(alignof(sha3_256_ctx) <= alignof(hash_state));
static_assert(SHA3_256_DIGEST_SIZE == kSignatureSize);

sha3_256_ctx *contextOf(hash_state *state) { return reinterpret_cast<sha3_256_ctx *>(state); }

// Nettle's own names are spelled out: nettle/sha3.h maps sha3_256_init onto
// them by a macro, while LibTomCrypt has a function of that name.
int nettleInit(hash_state *state) {
  if (state == nullptr) return CRYPT_INVALID_ARG;
  nettle_sha3_256_init(contextOf(state));
  return CRYPT_OK;
}

int nettleProcess(hash_state *state, const unsigned char *in, unsigned long length) {
  if (state == nullptr || (in == nullptr && length != 0)) return CRYPT_INVALID_ARG;
  nettle_sha3_256_update(contextOf(state), length, in);
  return CRYPT_OK;
}

int nettleDone(hash_state *state, unsigned char *out) {
  if (state == nullptr || out == nullptr) return CRYPT_INVALID_ARG;
  nettle_sha3_256_digest(contextOf(state), SHA3_256_DIGEST_SIZE, out);
  return CRYPT_OK;
}

// SHA3-256 of "" and of "abc" (FIPS 202 examples) through the descriptor's
// own entries.
int nettleTest() {
  struct KnownAnswer {
    const char *message;
    unsigned char digest[SHA3_256_DIGEST_SIZE];
  };
  static const KnownAnswer answers[] = {
      {"", {0xa7, 0xff, 0xc6, 0xf8, 0xbf, 0x1e, 0xd7, 0x66, 0x51, 0xc1, 0x47,
            0x56, 0xa0, 0x61, 0xd6, 0x62, 0xf5, 0x80, 0xff, 0x4d, 0xe4, 0x3b,
            0x49, 0xfa, 0x82, 0xd8, 0x0a, 0x4b, 0x80, 0xf8, 0x43, 0x4a}},
      {"abc", {0x3a, 0x98, 0x5d, 0xa7, 0x4f, 0xe2, 0x25, 0xb2, 0x04, 0x5c, 0x17,
               0x2d, 0x6b, 0xd3, 0x90, 0xbd, 0x85, 0x5f, 0x08, 0x6e, 0x3e, 0x9d,
               0x52, 0x5b, 0x46, 0xbf, 0xe2, 0x45, 0x11, 0x43, 0x15, 0x32}},
  };
  for (const KnownAnswer &answer : answers) {
    hash_state state;
    unsigned char digest[SHA3_256_DIGEST_SIZE];
    if (nettleInit(&state) != CRYPT_OK ||
        nettleProcess(&state, reinterpret_cast<const unsigned char *>(answer.message),
                      std::strlen(answer.message)) != CRYPT_OK ||
        nettleDone(&state, digest) != CRYPT_OK) {
      return CRYPT_FAIL_TESTVECTOR;
    }
    if (std::memcmp(digest, answer.digest, sizeof digest) != 0) return CRYPT_FAIL_TESTVECTOR;
  }
  return CRYPT_OK;
}

// LibTomCrypt's entry with the three hashing entries and the test replaced:
// name, ID, sizes and OID stay letter for letter.
ltc_hash_descriptor nettleDescriptor() {
  ltc_hash_descriptor descriptor = sha3_256_desc;
  descriptor.init = nettleInit;
  descriptor.process = nettleProcess;
  descriptor.done = nettleDone;
  descriptor.test = nettleTest;
  descriptor.hmac_block = nullptr;
  return descriptor;
}

}  // namespace

int registerNettleSha3() {
  // The HMAC pads to LibTomCrypt's block size: a Nettle that differed in it
  // would give other signatures, so it is then not registered at all.
  if (sha3_256_desc.blocksize != SHA3_256_BLOCK_SIZE ||
      sha3_256_desc.hashsize != SHA3_256_DIGEST_SIZE) {
    return -1;
  }
  static const ltc_hash_descriptor descriptor = nettleDescriptor();
  return register_hash(&descriptor);
}
