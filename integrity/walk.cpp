// SPDX-License-Identifier: ISC
// The walk of an installation tree and the kinds of its entries.
#include <ftw.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string_view>

#include "integrity/integrity.h"
#include "integrity/internal.h"

namespace {

// Not FTW_MOUNT: it compares the device of every entry, files too, with the
// walked folder's, and on an overlay whose layers lie on other file systems
// every file reports its layer's device and would go unchecked. Directories
// on another file system are pruned here instead, which needs them reported
// before their contents (no FTW_DEPTH). The files come in the same order
// either way: a directory's report moves, its contents do not.
constexpr int kWalkFlags = FTW_PHYS | FTW_ACTIONRETVAL;
constexpr std::size_t kPathTailSize = 4;
// The callback's answer that stops the walk when the list cannot grow.
constexpr int kWalkOutOfMemory = FTW_STOP;
static_assert(kWalkOutOfMemory > 0);

// The Perl decryptor, wherever it lies on the module path: it decides what
// every marked source means, so a marker of its own never frees it.
constexpr std::string_view kDecryptorNames[] = {"/Filter/Crypto/Decrypt.pm",
                                                "/Filter/Crypto/Decrypt.pmc"};
// Perl code that Perl runs by itself: an XS module's bootstrap file, a
// required .ph header, AutoLoader's functions and their index.
constexpr std::string_view kPerlLoadedSuffixes[] = {".bs", ".ph", ".al", ".ix"};

// nftw passes no context, and walks run on one thread only.
EntrySink collected = nullptr;
void *collectedContext = nullptr;
WalkScope collectedScope = WalkScope::mustCheck;
dev_t walkedDevice = 0;

// A directory on another file system than the walked folder is not entered;
// every other directory is.
int enterDirectory(const struct stat *status, const struct FTW *position) {
  if (position->level == 0) {
    walkedDevice = status->st_dev;
    return FTW_CONTINUE;
  }
  return status->st_dev == walkedDevice ? FTW_CONTINUE : FTW_SKIP_SUBTREE;
}

int collectEntry(const char *path, const struct stat *status, int typeflag, struct FTW *position) {
  if (typeflag == FTW_D) return enterDirectory(status, position);
  EntryKind kind = classifyEntry(path, typeflag);
  if (!entryClass(kind).mustCheck && collectedScope == WalkScope::mustCheck) return 0;
  bool statusKnown = typeflag != FTW_NS && status != nullptr;
  SweepEntry entry;
  try {
    entry.path = path;
  } catch (const std::bad_alloc &) {
    return kWalkOutOfMemory;
  }
  entry.kind = kind;
  entry.regular = statusKnown && S_ISREG(status->st_mode);
  entry.size = statusKnown ? static_cast<std::uint64_t>(status->st_size) : 0;
  return collected(collectedContext, std::move(entry)) ? 0 : kWalkOutOfMemory;
}

bool appendEntry(void *entries, SweepEntry &&entry) {
  try {
    static_cast<std::vector<SweepEntry> *>(entries)->push_back(std::move(entry));
  } catch (const std::bad_alloc &) {
    return false;
  }
  return true;
}

}  // namespace

EntryKind classifyEntry(const char *path, int typeflag) {
  if (typeflag != FTW_F) return EntryKind::notFile;
  std::string_view whole(path);
  for (std::string_view name : kDecryptorNames) {
    if (whole.ends_with(name)) return EntryKind::perlDecryptor;
  }
  std::string_view tail =
      whole.substr(whole.size() > kPathTailSize ? whole.size() - kPathTailSize : 0);
  if (tail.find(".pm") != std::string_view::npos || tail.find(".pl") != std::string_view::npos) {
    return EntryKind::perlSource;
  }
  for (std::string_view suffix : kPerlLoadedSuffixes) {
    if (whole.ends_with(suffix)) return EntryKind::perlSource;
  }
  // Anywhere in the path: a file below a directory named like a shared
  // object counts as one too.
  if (whole.find(".so") != std::string_view::npos) return EntryKind::sharedObject;
  return EntryKind::otherFile;
}

EntryClass entryClass(EntryKind kind, bool encrypted) {
  switch (kind) {
    case EntryKind::perlSource:
      return {true, true, encrypted ? "encrypted perl" : "perl source"};
    case EntryKind::perlDecryptor:
      return {true, true, "perl source"};
    case EntryKind::sharedObject:
      return {true, false, "shared object"};
    case EntryKind::otherFile:
      return {false, false, "other"};
    case EntryKind::notFile:
      break;
  }
  return {false, false, "not a file"};
}

WalkResult walkTree(const char *directory, WalkScope scope, std::vector<SweepEntry> &entries,
                    int *error) {
  return walkTree(directory, scope, appendEntry, &entries, error);
}

WalkResult walkTree(const char *directory, WalkScope scope, EntrySink sink, void *context,
                    int *error) {
  collected = sink;
  collectedContext = context;
  collectedScope = scope;
  int result = nftw(directory, collectEntry, kWalkDescriptors, kWalkFlags);
  int walkError = errno;
  collected = nullptr;
  collectedContext = nullptr;
  if (result == 0) return WalkResult::complete;
  *error = result < 0 ? walkError : ENOMEM;
  return WalkResult::failed;
}
