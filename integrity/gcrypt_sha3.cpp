// SPDX-License-Identifier: ISC
// LibTomCrypt's "sha3-256" descriptor with a faster Keccak behind it:
// libgcrypt's, which runs several times as fast per core as LibTomCrypt's,
// or on processors with AVX-512 the project's own, faster again (one file's
// hash cannot be split across cores). LibTomCrypt keeps the HMAC and the
// registry.
#include <gcrypt.h>
#include <tomcrypt.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "integrity/integrity.h"
#include "integrity/internal.h"

namespace {

// libgcrypt's state is a handle it allocates. The hash_state union that
// LibTomCrypt's HMAC holds and hands to the descriptor carries only that
// handle, or null while none is open: done closes it, so an HMAC that ends
// leaves nothing behind, and releaseHashState closes one that did not end.
static_assert(sizeof(gcry_md_hd_t) <= sizeof(hash_state));
static_assert(alignof(gcry_md_hd_t) <= alignof(hash_state));

constexpr int kAlgorithm = GCRY_MD_SHA3_256;
// The sizes the HMAC pads to and gives out: LibTomCrypt's own.
constexpr unsigned long kBlockSize = 136;

gcry_md_hd_t &handleOf(hash_state *state) { return *reinterpret_cast<gcry_md_hd_t *>(state); }

// One handle a thread keeps between hashes, reset: opening and closing one
// per hash (an HMAC takes two) costs as much as hashing a small file.
struct SpareHandle {
  gcry_md_hd_t handle = nullptr;
  ~SpareHandle() {
    if (handle != nullptr) gcry_md_close(handle);
  }
};
thread_local SpareHandle spare;

int gcryptInit(hash_state *state) {
  if (state == nullptr) return CRYPT_INVALID_ARG;
  handleOf(state) = nullptr;
  if (spare.handle != nullptr) {
    handleOf(state) = spare.handle;
    spare.handle = nullptr;
    return CRYPT_OK;
  }
  gcry_md_hd_t handle = nullptr;
  gcry_error_t error = gcry_md_open(&handle, kAlgorithm, 0);
  if (error != 0) {
    // Out of memory is what the messages of the HMAC already name.
    return gcry_err_code(error) == GPG_ERR_ENOMEM ? CRYPT_MEM : CRYPT_ERROR;
  }
  handleOf(state) = handle;
  return CRYPT_OK;
}

int gcryptProcess(hash_state *state, const unsigned char *in, unsigned long length) {
  if (state == nullptr || handleOf(state) == nullptr || (in == nullptr && length != 0)) {
    return CRYPT_INVALID_ARG;
  }
  gcry_md_write(handleOf(state), in, length);
  return CRYPT_OK;
}

int gcryptDone(hash_state *state, unsigned char *out) {
  if (state == nullptr || handleOf(state) == nullptr) return CRYPT_INVALID_ARG;
  gcry_md_hd_t handle = handleOf(state);
  handleOf(state) = nullptr;
  const unsigned char *digest = out == nullptr ? nullptr : gcry_md_read(handle, kAlgorithm);
  if (digest != nullptr) std::memcpy(out, digest, kSignatureSize);
  if (spare.handle == nullptr) {
    gcry_md_reset(handle);
    spare.handle = handle;
  } else {
    gcry_md_close(handle);
  }
  return digest != nullptr ? CRYPT_OK : CRYPT_INVALID_ARG;
}

using InitEntry = int (*)(hash_state *);
using ProcessEntry = int (*)(hash_state *, const unsigned char *, unsigned long);
using DoneEntry = int (*)(hash_state *, unsigned char *);

// SHA3-256 of "" and of "abc" (FIPS 202 examples) through a descriptor's
// own entries.
int knownAnswersPass(InitEntry init, ProcessEntry process, DoneEntry done) {
  struct KnownAnswer {
    const char *message;
    unsigned char digest[kSignatureSize];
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
    unsigned char digest[kSignatureSize];
    int code = init(&state);
    if (code != CRYPT_OK) return code;
    if (process(&state, reinterpret_cast<const unsigned char *>(answer.message),
                std::strlen(answer.message)) != CRYPT_OK ||
        done(&state, digest) != CRYPT_OK ||
        std::memcmp(digest, answer.digest, sizeof digest) != 0) {
      if (init == gcryptInit && handleOf(&state) != nullptr) gcry_md_close(handleOf(&state));
      return CRYPT_FAIL_TESTVECTOR;
    }
  }
  return CRYPT_OK;
}

int gcryptTest() { return knownAnswersPass(gcryptInit, gcryptProcess, gcryptDone); }
int keccakTest() { return knownAnswersPass(keccakInit, keccakProcess, keccakDone); }

// LibTomCrypt's entry with the three hashing entries and the test replaced:
// name, ID, sizes and OID stay letter for letter.
ltc_hash_descriptor descriptorWith(InitEntry init, ProcessEntry process, DoneEntry done,
                                   int (*test)()) {
  ltc_hash_descriptor descriptor = sha3_256_desc;
  descriptor.init = init;
  descriptor.process = process;
  descriptor.done = done;
  descriptor.test = test;
  descriptor.hmac_block = nullptr;
  return descriptor;
}

// libgcrypt ends the process itself when an allocation of its own
// initialisation fails (a "fatal error" that it writes to standard error
// before it aborts). While it initialises, here on the thread that starts the
// hashing and before any worker, such an end is the launcher's own report of
// memory that ran out while signing; any other fatal error stays libgcrypt's.
void endInitialisation(void *, int code, const char *text) {
  if (code == GPG_ERR_ENOMEM) {
    HashOutcome outcome;
    outcome.status = HashStatus::outOfMemory;
    exitUnsignable(outcome, "");
  }
  std::fprintf(stderr, "\nFatal error: %s\n", text != nullptr ? text : gcry_strerror(code));
  std::abort();
}

// What libgcrypt's manual asks of a library user before anything else, once
// and before a second thread may call it: the version check that initialises
// it, no secure memory (nothing here is a secret kept in it, and its pool
// would need locked pages), and the end of the initialisation.
bool initialiseGcrypt() {
  gcry_set_fatalerror_handler(endInitialisation, nullptr);
  bool initialised = gcry_check_version(GCRYPT_VERSION) != nullptr &&
                     gcry_control(GCRYCTL_DISABLE_SECMEM, 0) == 0 &&
                     gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0) == 0 &&
                     gcry_md_get_algo_dlen(kAlgorithm) == kSignatureSize;
  gcry_set_fatalerror_handler(nullptr, nullptr);
  return initialised;
}

// Set only by the tests, before any registration.
bool heldToLibgcrypt = false;

// The HMAC pads to LibTomCrypt's block size and gives out its digest size: a
// LibTomCrypt that differed would give other signatures, so no descriptor is
// then registered at all.
bool libTomCryptSizesMatch() {
  return sha3_256_desc.blocksize == kBlockSize && sha3_256_desc.hashsize == kSignatureSize;
}

// The descriptor on permutation, or null when it cannot run here: the
// AVX-512 one without those instructions, libgcrypt's when it cannot be had.
const ltc_hash_descriptor *descriptorOn(Sha3Permutation permutation) {
  if (!libTomCryptSizesMatch()) return nullptr;
  if (permutation == Sha3Permutation::avx512) {
    static const ltc_hash_descriptor keccak =
        descriptorWith(keccakInit, keccakProcess, keccakDone, keccakTest);
    return keccakAvx512Usable() ? &keccak : nullptr;
  }
  static const bool gcryptUsable = initialiseGcrypt();
  static const ltc_hash_descriptor gcrypt =
      descriptorWith(gcryptInit, gcryptProcess, gcryptDone, gcryptTest);
  return gcryptUsable ? &gcrypt : nullptr;
}

}  // namespace

Sha3Permutation sha3Permutation() {
  static const Sha3Permutation chosen = !heldToLibgcrypt && keccakAvx512Usable()
                                            ? Sha3Permutation::avx512
                                            : Sha3Permutation::libgcrypt;
  return chosen;
}

const char *sha3PermutationName(Sha3Permutation permutation) {
  return permutation == Sha3Permutation::avx512 ? "avx512" : "libgcrypt";
}

void holdSha3ToLibgcrypt() { heldToLibgcrypt = true; }

int registerSha3(Sha3Permutation permutation) {
  const ltc_hash_descriptor *descriptor = descriptorOn(permutation);
  return descriptor != nullptr ? register_hash(descriptor) : -1;
}

int registerGcryptSha3() { return registerSha3(sha3Permutation()); }

void releaseHashState(hmac_state *hmac) {
  int hash = hmac->hash;
  if (hash < 0 || hash >= TAB_SIZE || hash_descriptor[hash].init != gcryptInit) return;
  gcry_md_hd_t &handle = handleOf(&hmac->md);
  if (handle != nullptr) gcry_md_close(handle);
  handle = nullptr;
}
