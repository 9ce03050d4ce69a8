// SPDX-License-Identifier: ISC
// Hashing the walk's files on the pool's threads, with progress on a
// terminal, and why a file's signature could not be had.
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "krv_settings.h"
#include "tools/krv-sign/krv_sign.h"
#include "tools/krv-sign/messages.h"

namespace {

// Hashes entries on a pool of threads and collects the outcomes by index, so outcome i always
// belongs to entry i. hashAll does this for the kinds as given; everyRegularFile takes its result,
// hashes whole what that pass left undecided, and lays the new outcomes over the old at the same
// indexes. Progress goes to standard error, apart from the report's lines. failureReason then
// turns a single outcome into words for the check.
constexpr int kProgressMilliseconds = 100;

void showProgress(const HashProgress &progress, std::size_t files, std::uint64_t bytes) {
  std::fprintf(stderr, kProgress, progress.files, files,
               static_cast<double>(progress.bytes) / 1e6, static_cast<double>(bytes) / 1e6);
  std::fflush(stderr);
}

}  // namespace

std::vector<HashOutcome> hashAll(const std::vector<SweepEntry> &entries, unsigned jobs) {
  HashPool *pool = startHashing(entries, KRV_KEY_CONSTANT, jobs);
  // exitUnusable does not return, so pool is never null below.
  if (pool == nullptr) exitUnusable(kHashing, ENOMEM, "");
  bool progress = isatty(STDERR_FILENO) == 1;
  std::uint64_t totalBytes = 0;
  for (const SweepEntry &entry : entries) {
    // Kinds that need no check count among the files shown but add nothing to the byte total.
    if (entryClass(entry.kind).mustCheck) totalBytes += entry.size;
  }
  std::vector<HashOutcome> outcomes;
  outcomes.reserve(entries.size());
  bool shown = false;
  auto lastShown = std::chrono::steady_clock::now();
  auto show = [&] {
    showProgress(hashingProgress(pool), entries.size(), totalBytes);
    shown = true;
    lastShown = std::chrono::steady_clock::now();
  };
  const auto every = std::chrono::milliseconds(kProgressMilliseconds);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const HashOutcome *outcome;
    // On a terminal the wait comes back null after 100 ms, so the display moves even while one
    // large file holds up index i; otherwise -1 is passed.
    while ((outcome = awaitOutcomeFor(pool, i, progress ? kProgressMilliseconds : -1)) == nullptr) {
      show();
    }
    // Outcomes that are already there never make the wait time out, so the display is also redrawn
    // by the clock.
    if (progress && std::chrono::steady_clock::now() - lastShown > every) show();
    outcomes.push_back(*outcome);
  }
  // A run quick enough never to have shown progress leaves no line behind, not even an empty one.
  if (shown) {
    showProgress(hashingProgress(pool), entries.size(), totalBytes);
    std::fputs("\n", stderr);
  }
  finishHashing(pool);
  return outcomes;
}

std::vector<HashOutcome> everyRegularFile(const std::vector<SweepEntry> &entries,
                                          const std::vector<HashOutcome> &outcomes,
                                          unsigned jobs) {
  std::vector<HashOutcome> listed = outcomes;
  std::vector<SweepEntry> rest;
  // where[k] is the index in entries of rest[k]: if only entries 1 and 4 are picked, where is {1,
  // 4} and more[1] replaces listed[4].
  std::vector<std::size_t> where;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    bool other = entries[i].kind == EntryKind::otherFile;
    bool encrypted = outcomes[i].status == HashStatus::encrypted;
    if (!entries[i].regular || (!other && !encrypted)) continue;
    SweepEntry whole = entries[i];
    whole.kind = EntryKind::sharedObject;  // hashed whole, no marker test
    rest.push_back(whole);
    where.push_back(i);
  }
  // With nothing left to hash, no second pool is started.
  if (rest.empty()) return listed;
  std::vector<HashOutcome> more = hashAll(rest, jobs);
  for (std::size_t k = 0; k < rest.size(); ++k) listed[where[k]] = more[k];
  return listed;
}

std::string failureReason(const HashOutcome &outcome) {
  switch (outcome.status) {
    case HashStatus::hashed:
    case HashStatus::encrypted:
    // A file that was not hashed is no failure, so it gives no reason either.
    case HashStatus::notHashed:
      return {};
    case HashStatus::unopenable:
      return formatted(kUnreadable, std::strerror(outcome.error));
    case HashStatus::outOfMemory:
      return kUnreadableOutOfMemory;
    default:
      return kCannotBeHashed;
  }
}
