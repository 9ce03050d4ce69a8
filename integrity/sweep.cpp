// SPDX-License-Identifier: ISC
// The installation sweep: every shared object and plain Perl source of the
// trees must be listed. The workers hash the files in parallel as the walk
// reports them; the verdicts come on this thread in walk order once the walk
// is done, so the output is the same as deciding each entry as the walk
// reports it.
#include <ftw.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "integrity/integrity.h"
#include "integrity/internal.h"
#include "integrity/messages.h"
#include "krv_settings.h"
#include "common/common.h"

namespace {

// The stored key constant, held by the sweep; the mask stays with the key's
// derivation.
constexpr char kStoredKeyConstant[] = KRV_KEY_CONSTANT;
static_assert(sizeof kStoredKeyConstant - 1 == 2 * kSignatureSize);

constexpr std::size_t kSequentialReadPiece = 512;

[[noreturn]] void exitPerlSourceUnopenable(const char *path, int error) {
  writeStatus(kStatusPerlSourceUnopenable);
  char shown[kVisibleNameSize];
  printRefusal(kPerlSourceUnopenable, visibleName(path, shown));
  if (debugEnabled) std::printf(kTraceSystemError, error, std::strerror(error));
  exitRefused();
}

// The marker buffer of a Perl source could not be had: the launch ends
// without a word.
[[noreturn]] void exitPerlBufferUnavailable() {
  noteRefusal("out of memory for a Perl source's marker");
  exitRefused();
}

[[noreturn]] void exitWalkFailed(const char *directory, int error) {
  std::fflush(stdout);
  errno = error;
  std::perror(kWalkFailed);
  noteRefusal(kWalkFailed);
  noteRefusal("%s: %s", directory, std::strerror(error));
  char shown[kVisibleNameSize];
  if (debugEnabled) std::printf(kTraceWalkFailedPath, visibleName(directory, shown));
  writeStatus(kStatusWalkFailed);
  exitRefused();
}

// Reports an entry that verdict refuses as the walk's per-entry routine
// would, and exits: a Perl source that cannot be opened, or has no marker
// buffer, ends the launch in words of its own.
[[noreturn]] void exitEntryRefused(const SweepEntry &entry, const HashOutcome &outcome,
                                   FileVerdict verdict) {
  const char *path = entry.path.c_str();
  if (entryClass(entry.kind).perlSource) {
    if (verdict == FileVerdict::unopenable) exitPerlSourceUnopenable(path, outcome.error);
    if (verdict == FileVerdict::outOfMemory) exitPerlBufferUnavailable();
  }
  exitFileRefused(path, outcome, verdict);
}

int clockSeconds() {
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<int>(now.tv_sec);
}

int startTree(const char *directory) {
  if (!debugEnabled) return 0;
  int started = clockSeconds();
  char shown[kVisibleNameSize];
  std::printf(kTraceTreeStart, visibleName(directory, shown));
  return started;
}

void endTree(const char *directory, int started) {
  if (!debugEnabled) return;
  char shown[kVisibleNameSize];
  std::printf(kTraceTreeDone, visibleName(directory, shown), clockSeconds() - started);
}

struct TreeWalk {
  const char *directory;
  std::size_t first, end;  // its entries in the common list
  WalkResult result;
  int error;
};

// The entries of the walks: in the pool, or, when memory for one ran out,
// here to be hashed one by one without a buffer.
struct Walked {
  HashPool *pool;
  std::vector<SweepEntry> unpooled;

  std::size_t count() { return pool != nullptr ? hashingCount(pool) : unpooled.size(); }
  const SweepEntry &entry(std::size_t i) {
    return pool != nullptr ? hashingEntry(pool, i) : unpooled[i];
  }
  HashOutcome outcome(std::size_t i) {
    // Without a pool there is no memory for a buffer either.
    return pool != nullptr ? awaitOutcome(pool, i) : hashEntry(unpooled[i], kStoredKeyConstant, {}, {});
  }
};

// Ends the launch on the first entry of the tree that fails, or on its walk's
// failure once every entry it reported has passed.
void decideTree(const TreeWalk &tree, Walked &walked) {
  for (std::size_t i = tree.first; i < tree.end; ++i) {
    HashOutcome outcome = walked.outcome(i);
    FileVerdict verdict = fileVerdict(outcome, krvsigtable);
    if (verdict == FileVerdict::passes) continue;
    // Every worker ends before the report, so that nothing runs beside exit.
    if (walked.pool != nullptr) stopHashing(walked.pool);
    exitEntryRefused(walked.entry(i), outcome, verdict);
  }
  if (tree.result == WalkResult::failed) {
    if (walked.pool != nullptr) stopHashing(walked.pool);
    exitWalkFailed(tree.directory, tree.error);
  }
}

}  // namespace

void sweepTrees(std::span<const char *const> directories) {
  Walked walked{openHashing(kStoredKeyConstant, affinityProcessorCount()), {}};
  std::vector<TreeWalk> trees;
  int firstStarted = directories.empty() ? 0 : startTree(directories[0]);
  // A later tree is walked only when the earlier ones were walked whole: a
  // failed walk ends the launch once its entries are decided.
  for (const char *directory : directories) {
    TreeWalk tree{directory, walked.count(), 0, WalkResult::complete, 0};
    tree.result = walked.pool != nullptr
                      ? walkIntoHashing(directory, WalkScope::mustCheck, walked.pool, &tree.error)
                      : walkTree(directory, WalkScope::mustCheck, walked.unpooled, &tree.error);
    tree.end = walked.count();
    trees.push_back(tree);
    if (tree.result == WalkResult::failed) break;
  }
  if (walked.pool != nullptr) closeHashing(walked.pool);
  for (std::size_t t = 0; t < trees.size(); ++t) {
    int started = t == 0 ? firstStarted : startTree(trees[t].directory);
    decideTree(trees[t], walked);
    endTree(trees[t].directory, started);
  }
  if (walked.pool != nullptr) finishHashing(walked.pool);
}

int removePlaintextPerl(const char *directory) {
  const char *const trees[] = {directory};
  sweepTrees(trees);
  return 0;
}

int removePhoneyFiles(const char *path, const struct stat *status, int typeflag, struct FTW *) {
  EntryKind kind = classifyEntry(path, typeflag);
  if (!entryClass(kind).mustCheck) return 0;
  SweepEntry entry{path, kind, status == nullptr || S_ISREG(status->st_mode),
                   status == nullptr ? 0 : static_cast<std::uint64_t>(status->st_size)};
  unsigned char buffer[kSequentialReadPiece];
  HashOutcome outcome = hashEntry(entry, kStoredKeyConstant, buffer, {});
  FileVerdict verdict = fileVerdict(outcome, krvsigtable);
  if (verdict != FileVerdict::passes) exitEntryRefused(entry, outcome, verdict);
  return 0;
}
