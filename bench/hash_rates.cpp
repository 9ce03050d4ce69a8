// SPDX-License-Identifier: ISC
// The hashing rates beside the start: the launcher's pool on the largest file
// with every worker busy and alone (the bound's two rates), each Keccak
// permutation this processor runs through its own descriptor, and
// LibTomCrypt's own SHA3-256 once.
#include <fcntl.h>
#include <tomcrypt.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench.h"
#include "integrity/integrity.h"
#include "krv_settings.h"

std::string installationKey() {
  char key[kKeyTextSize];
  deriveInstallationKey(KRV_KEY_CONSTANT, KRV_KEY_MASK, key);
  return key;
}

// One copy of the file per worker, all at once: the per-thread rate with as
// many threads busy as the launcher would have.
double poolRate(const std::string &path, std::uint64_t size, unsigned threads) {
  std::vector<SweepEntry> entries(threads, SweepEntry{path, EntryKind::sharedObject, true, size});
  auto start = std::chrono::steady_clock::now();
  HashPool *pool = startHashing(entries, KRV_KEY_CONSTANT, threads);
  for (std::size_t i = 0; pool != nullptr && i < entries.size(); ++i) {
    if (awaitOutcome(pool, i).status != HashStatus::hashed) pool = nullptr;
  }
  if (pool == nullptr) {
    std::fprintf(stderr, "hashing %s failed\n", path.c_str());
    std::exit(1);
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  finishHashing(pool);
  return static_cast<double>(size) / seconds;
}

// Through 64 KiB reads: the per-core rate of one descriptor.
double descriptorRate(int hash, const std::string &path, std::uint64_t size) {
  std::string key = installationKey();
  std::vector<unsigned char> buffer(64 * 1024);
  auto start = std::chrono::steady_clock::now();
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  hmac_state hmac{};
  bool ok = fd >= 0 && hash >= 0 &&
            hmac_init(&hmac, hash, reinterpret_cast<const unsigned char *>(key.data()),
                      key.size()) == CRYPT_OK;
  for (ssize_t got; ok && (got = read(fd, buffer.data(), buffer.size())) > 0;) {
    ok = hmac_process(&hmac, buffer.data(), static_cast<unsigned long>(got)) == CRYPT_OK;
  }
  unsigned char signature[kSignatureSize];
  unsigned long length = sizeof signature;
  ok = ok && hmac_done(&hmac, signature, &length) == CRYPT_OK;
  if (fd >= 0) close(fd);
  if (!ok) {
    std::fprintf(stderr, "hashing %s with descriptor %d failed\n", path.c_str(), hash);
    std::exit(1);
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return static_cast<double>(size) / seconds / 1e6;
}

double descriptorRateBusy(int hash, const std::string &path, std::uint64_t size, unsigned threads) {
  std::vector<double> rates(threads);
  std::vector<std::thread> workers;
  for (unsigned t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] { rates[t] = descriptorRate(hash, path, size); });
  }
  for (std::thread &worker : workers) worker.join();
  double sum = 0;
  for (double rate : rates) sum += rate;
  return sum / threads;
}

// Far behind either permutation: measured once, not in the rounds.
double libTomCryptRate(const std::string &path, std::uint64_t size) {
  return descriptorRate(register_hash(&sha3_256_desc), path, size);
}

std::vector<PermutationRates> permutationsHere() {
  std::vector<PermutationRates> here;
  for (Sha3Permutation permutation : {Sha3Permutation::avx512, Sha3Permutation::libgcrypt}) {
    int hash = registerSha3(permutation);
    if (hash >= 0) here.push_back({permutation, hash, {}, {}});
  }
  return here;
}
