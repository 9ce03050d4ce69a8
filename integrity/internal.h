// SPDX-License-Identifier: ISC
// Pieces that the files of integrity/ share among themselves only.
#pragma once

#include <tomcrypt.h>

#include <atomic>
#include <span>

#include "integrity/integrity.h"

// The folders a walk holds open at most.
inline constexpr int kWalkDescriptors = 30;

inline constexpr char kEncryptedSourceMarker[] = "use Filter::Crypto::Decrypt;";
static_assert(sizeof kEncryptedSourceMarker - 1 == kMarkerSize);

// What a hashing job may share with the others hashing beside it.
struct HashContext {
  const std::atomic<bool> *stop = nullptr;  // set: give up at the next piece
  std::atomic<int> *openFiles = nullptr;    // files the pool holds open now
  // Bytes of Perl sources that may still be kept in memory as hashed; none
  // are kept without it.
  std::atomic<std::uint64_t> *keepLeft = nullptr;
};

/// Opens path for reading without blocking on it or making it a controlling
/// terminal, and refuses anything but a regular file (EINVAL), checked on the
/// open descriptor. Returns the descriptor and, when size is given, the size
/// the descriptor's status gives; or -1 with *error set.
[[nodiscard]] int openForReading(const char *path, int *error, std::uint64_t *size = nullptr);

/// Hashes the open file fd, size bytes in all at most, through buffer: first
/// head, which holds the bytes already read from its start, then the rest.
/// Closes fd; a negative fd reads nothing beyond head.
[[nodiscard]] HashOutcome hashOpenFile(int fd, std::span<const unsigned char> head,
                                       std::uint64_t size, const char *keyText,
                                       std::span<unsigned char> buffer, const HashContext &context);

/// Hashes bytes, the whole of a file already in memory, under keyText.
[[nodiscard]] HashOutcome hashBytes(std::span<const unsigned char> bytes, const char *keyText);

/// Opens, tests and hashes one entry of a walk under the installation key of
/// keyConstant, as the launcher's decision on it needs. With kept given and
/// the context's budget not spent, a plain Perl source is read whole and
/// hashed from memory, and *kept gets those bytes (released with std::free)
/// when it was hashed.
[[nodiscard]] HashOutcome hashEntry(const SweepEntry &entry, const char *keyConstant,
                                    std::span<unsigned char> buffer, const HashContext &context,
                                    std::span<unsigned char> *kept = nullptr);

/// Reports a file whose signature could not be computed and exits with status 1.
[[noreturn]] void exitUnsignable(const HashOutcome &outcome, const char *path);

/// Returns when signature is in krvsigtable; otherwise reports the file at
/// path and exits with status 1.
void requireListed(const char *path, const unsigned char *signature);

/// Reports the file at path that verdict (anything but passes) refuses, as
/// verification does: its signature not listed, or not computed. Exits with status 1.
[[noreturn]] void exitFileRefused(const char *path, const HashOutcome &outcome,
                                  FileVerdict verdict);

/// Closes the hash state that hmac still holds open, if its hash is the
/// registered libgcrypt descriptor: an HMAC that failed before its end (its
/// own allocations in hmac_done) would otherwise keep libgcrypt's handle.
/// hmac must have been zeroed before hmac_init.
void releaseHashState(hmac_state *hmac);

/// Whether this processor and its kernel run AVX-512F and VL code (the
/// AVX-512 Keccak below), asked of the processor once.
[[nodiscard]] bool keccakAvx512Usable();

/// The AVX-512 Keccak's SHA3-256 as a LibTomCrypt descriptor's hashing
/// entries; only when keccakAvx512Usable(). The state needs no release: done
/// wipes it, and after done the state takes nothing more (CRYPT_INVALID_ARG).
[[nodiscard]] int keccakInit(hash_state *state);
[[nodiscard]] int keccakProcess(hash_state *state, const unsigned char *in, unsigned long length);
[[nodiscard]] int keccakDone(hash_state *state, unsigned char *out);

/// Stops the work not yet begun and joins every worker, as finishHashing
/// does, but keeps the pool's entries to be read; finishHashing releases it.
void stopHashing(HashPool *pool);
