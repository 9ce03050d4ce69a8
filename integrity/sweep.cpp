// SPDX-License-Identifier: ISC
// The installation sweep: every shared object and plain Perl source of the
// trees must be listed. The workers hash the files in parallel as the walk
// reports them; the verdicts come on this thread in walk order once the walk
// is done, so the output is the same as deciding each entry as the walk
// reports it.
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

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

// Perl sources the sweep keeps as it hashed them, so that verified loading
// serves those bytes rather than read and hash them a second time: 64 MiB
// holds the sources of the largest bundles measured (exiftool's, 13.4 MB)
// several times over; the sources beyond it are read and checked at load.
constexpr std::uint64_t kKeptSourceBudget = 64ULL * 1024 * 1024;

struct SweptSource {
  std::string path;  // repeated slashes as one
  std::span<const unsigned char> bytes;
  bool operator<(std::string_view other) const { return path < other; }
};

// Sorted by path; filled once, after the sweep passed every file.
// Never destroyed: the process's last loads may still read it, and at exit
// its bytes stay reachable rather than be left without an owner.
std::vector<SweptSource> &sweptSources = *new std::vector<SweptSource>;

std::string withSingleSlashes(std::string_view path) {
  std::string single;
  single.reserve(path.size());
  for (char c : path) {
    if (c != '/' || single.empty() || single.back() != '/') single += c;
  }
  return single;
}

// Takes over the kept bytes of the entries at indices, all of which passed.
// What cannot be noted for want of memory is released: it is checked at load.
void keepSweptSources(HashPool *pool, const std::vector<std::size_t> &indices) {
  for (std::size_t i : indices) {
    std::span<unsigned char> bytes = takeKeptBytes(pool, i);
    if (bytes.data() == nullptr) continue;
    try {
      sweptSources.push_back({withSingleSlashes(hashingEntry(pool, i).path), bytes});
    } catch (const std::bad_alloc &) {
      std::free(bytes.data());
    }
  }
}

// ---- The largest files first. A tree's largest files (lib64's own shared
// objects, bin's programs) lie directly in it, and the walk would reach them
// only after every folder read before them, last of all when a deep folder
// like lib64/perl comes first. So they are handed to the workers before any
// walk, and each is decided where the walk reports it: the verdicts and their
// order are the walk's. One that the walk does not report as it was is
// walked and hashed again in the walk's own terms.

using EarlyFiles = std::unordered_map<std::string, std::size_t>;  // path to index

void addFilesDirectlyIn(const char *directory, HashPool *pool, EarlyFiles &early) {
  DIR *folder = opendir(directory);
  if (folder == nullptr) return;  // the walk reports what is wrong with it
  try {
    while (const dirent *item = readdir(folder)) {
      if (item->d_type != DT_REG && item->d_type != DT_UNKNOWN) continue;
      struct stat status;
      if (fstatat(dirfd(folder), item->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0 ||
          !S_ISREG(status.st_mode)) {
        continue;
      }
      // As the walk spells the path.
      std::string path = std::string(directory) + "/" + item->d_name;
      EntryKind kind = classifyEntry(path.c_str(), FTW_F);
      if (!entryClass(kind).mustCheck) continue;
      std::size_t index = hashingCount(pool);
      auto size = static_cast<std::uint64_t>(status.st_size);
      if (!addToHashing(pool, SweepEntry{path, kind, true, size})) break;
      early.emplace(std::move(path), index);
    }
  } catch (const std::bad_alloc &) {
    // Fewer files first: the walk still adds every one.
  }
  closedir(folder);
}

struct TreeSink {
  HashPool *pool;
  EarlyFiles *early;
  std::vector<std::size_t> *order;
};

// The walk's entry: the one already hashing when it is the same file, else a new one.
bool addWalked(void *into, SweepEntry &&entry) {
  auto *sink = static_cast<TreeSink *>(into);
  try {
    auto found = sink->early->find(entry.path);
    if (found != sink->early->end() && entry.regular &&
        hashingEntry(sink->pool, found->second).size == entry.size) {
      sink->order->push_back(found->second);
      sink->early->erase(found);
      return true;
    }
    // Room first, so that the push below cannot fail once the entry is added.
    if (sink->order->size() == sink->order->capacity()) {
      sink->order->reserve(std::max<std::size_t>(64, 2 * sink->order->capacity()));
    }
  } catch (const std::bad_alloc &) {
    return false;
  }
  std::size_t index = hashingCount(sink->pool);
  if (!addToHashing(sink->pool, std::move(entry))) return false;
  sink->order->push_back(index);
  return true;
}

[[noreturn]] void exitPerlSourceUnopenable(const char *path, int error) {
  char shown[kVisibleNameSize];
  // The trace line, when debugging, is the end of the message.
  char trace[256] = "";
  if (debugEnabled)
    std::snprintf(trace, sizeof trace, kTraceSystemError, error, std::strerror(error));
  exitRefused<kRefusalPerlSourceUnopenable>(visibleName(path, shown), trace);
}

[[noreturn]] void exitWalkFailed(const char *directory, int error) {
  std::fflush(stdout);
  errno = error;
  std::perror(kWalkFailed);
  char shown[kVisibleNameSize];
  if (debugEnabled) std::printf(kTraceWalkFailedPath, visibleName(directory, shown));
  exitRefused<kRefusalWalkFailed>(directory, std::strerror(error));
}

// Reports an entry that verdict refuses as the walk's per-entry routine
// would, and exits: a Perl source that cannot be opened, or has no marker
// buffer, ends the launch in words of its own.
[[noreturn]] void exitEntryRefused(const SweepEntry &entry, const HashOutcome &outcome,
                                   FileVerdict verdict) {
  const char *path = entry.path.c_str();
  if (entryClass(entry.kind).perlSource) {
    if (verdict == FileVerdict::unopenable) exitPerlSourceUnopenable(path, outcome.error);
    if (verdict == FileVerdict::outOfMemory) exitRefused<kRefusalPerlBufferUnavailable>();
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
  std::vector<std::size_t> order;  // with a pool: its entries in the pool, in walk order
  std::size_t first = 0, end = 0;  // without: its entries in the common list
  WalkResult result = WalkResult::complete;
  int error = 0;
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
  for (std::size_t at = 0, count = walked.pool != nullptr ? tree.order.size() : tree.end - tree.first;
       at < count; ++at) {
    std::size_t i = walked.pool != nullptr ? tree.order[at] : tree.first + at;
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

std::span<const unsigned char> sweptSource(std::string_view path) {
  // The loads ask by real paths, which need no copy; the hand-off by the
  // sweep's own spelling, which may repeat a slash.
  std::string single;
  if (path.find("//") != std::string_view::npos) {
    single = withSingleSlashes(path);
    path = single;
  }
  auto found = std::lower_bound(sweptSources.begin(), sweptSources.end(), path);
  if (found == sweptSources.end() || found->path != path) return {};
  return found->bytes;
}

void sweepTrees(std::span<const char *const> directories) {
  Walked walked{openHashing(kStoredKeyConstant, affinityProcessorCount()), {}};
  if (walked.pool != nullptr) keepPerlSources(walked.pool, kKeptSourceBudget);
  std::vector<TreeWalk> trees;
  int firstStarted = directories.empty() ? 0 : startTree(directories[0]);
  EarlyFiles early;
  if (walked.pool != nullptr) {
    for (const char *directory : directories) addFilesDirectlyIn(directory, walked.pool, early);
  }
  // A later tree is walked only when the earlier ones were walked whole: a
  // failed walk ends the launch once its entries are decided.
  for (const char *directory : directories) {
    TreeWalk &tree = trees.emplace_back();
    tree.directory = directory;
    if (walked.pool != nullptr) {
      TreeSink sink{walked.pool, &early, &tree.order};
      tree.result = walkTree(directory, WalkScope::mustCheck, addWalked, &sink, &tree.error);
    } else {
      tree.first = walked.count();
      tree.result = walkTree(directory, WalkScope::mustCheck, walked.unpooled, &tree.error);
      tree.end = walked.count();
    }
    if (tree.result == WalkResult::failed) break;
  }
  if (walked.pool != nullptr) closeHashing(walked.pool);
  for (std::size_t t = 0; t < trees.size(); ++t) {
    int started = t == 0 ? firstStarted : startTree(trees[t].directory);
    decideTree(trees[t], walked);
    endTree(trees[t].directory, started);
  }
  if (walked.pool != nullptr) {
    for (const TreeWalk &tree : trees) keepSweptSources(walked.pool, tree.order);
    std::sort(sweptSources.begin(), sweptSources.end(),
              [](const SweptSource &a, const SweptSource &b) { return a.path < b.path; });
    finishHashing(walked.pool);
  }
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
