// SPDX-License-Identifier: ISC
// Every entry of DIR as lstat sees it, for what the trees' walk never looks
// at: files outside lib64 and bin that loading refuses, and the state a
// check compares with.
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "common/common.h"
#include "tools/krv-sign/krv_sign.h"
#include "tools/krv-sign/messages.h"

namespace {

// nftw passes no context, and krv-sign walks on one thread.
std::vector<InventoryEntry> *collected = nullptr;
// Ends in "/", so that cutting its length off a path leaves no leading slash.
std::string walkedBase;
bool walkedTrees = false;
dev_t walkedDevice = 0;

// The name must end or be followed by "/": "lib64" and "lib64/a.so" match, "lib64-old" and
// "binary" do not.
bool inTrees(std::string_view relative) {
  for (std::string_view tree : {"lib64", "bin"}) {
    if (relative.starts_with(tree) &&
        (relative.size() == tree.size() || relative[tree.size()] == '/')) {
      return true;
    }
  }
  return false;
}

int collectEntry(const char *path, const struct stat *status, int typeflag, struct FTW *position) {
  std::string_view whole(path);
  // DIR itself comes without the final "/" and is one character shorter than the base; without the
  // min, substr would throw on it.
  std::string relative(whole.substr(std::min(walkedBase.size(), whole.size())));
  // nftw visits DIR before anything in it, so the device is set before the first comparison below.
  if (position->level == 0) {
    relative = ".";
    walkedDevice = status->st_dev;
  }
  bool tree = inTrees(relative);
  if (tree && !walkedTrees) return FTW_SKIP_SUBTREE;
  InventoryEntry entry;
  entry.relative = relative;
  entry.path = path;
  entry.inTrees = tree;
  // On FTW_NS the contents of status are undefined, so the entry keeps its zeroed one.
  entry.known = typeflag != FTW_NS;
  if (entry.known) entry.status = *status;
  // nftw says that the folder could not be read, not why; EACCES stands for any cause.
  if (typeflag == FTW_DNR) entry.error = EACCES;
  if (typeflag == FTW_SL || typeflag == FTW_SLN) {
    char target[PATH_MAX];
    // readlink adds no terminator, so the target is taken by length; if it fails, the target stays
    // empty.
    ssize_t length = readlink(path, target, sizeof target - 1);
    if (length >= 0) entry.target.assign(target, static_cast<std::size_t>(length));
  }
  // Recorded before the device test, so a mount point is itself listed though nothing below it is.
  collected->push_back(std::move(entry));
  // As the launcher's walk: no folder on another file system is entered.
  if (typeflag == FTW_D && position->level > 0 && status->st_dev != walkedDevice) {
    return FTW_SKIP_SUBTREE;
  }
  return FTW_CONTINUE;
}

}  // namespace

// The walk's settings and its destination are file-wide variables, so two calls must not overlap.
std::vector<InventoryEntry> inventory(const Installation &installation, bool trees) {
  std::vector<InventoryEntry> entries;
  collected = &entries;
  walkedBase = installation.base;
  walkedTrees = trees;
  // FTW_PHYS reports links instead of following them; without FTW_ACTIONRETVAL, FTW_SKIP_SUBTREE
  // would end the walk as a nonzero return.
  int result = nftw(installation.resolved.c_str(), collectEntry, 30, FTW_PHYS | FTW_ACTIONRETVAL);
  int error = errno;
  collected = nullptr;
  if (result != 0) exitUnusable(installation.shown, result < 0 ? error : ENOMEM);
  return entries;
}

std::vector<Finding> outsideFindings(const Installation &installation,
                                     const std::vector<InventoryEntry> &entries) {
  std::vector<Finding> findings;
  for (const InventoryEntry &entry : entries) {
    if (entry.inTrees || !entry.known || S_ISDIR(entry.status.st_mode) ||
        S_ISLNK(entry.status.st_mode)) {
      continue;
    }
    // Links and folders are gone by now, so the entry is classified as a plain file.
    EntryKind kind = classifyEntry(entry.path.c_str(), FTW_F);
    if (!entryClass(kind).mustCheck) continue;
    // No content is read: the kind and the place alone decide the verdict.
    findings.push_back({.path = shownPath(installation, entry.path),
                        .label = entryClass(kind).label,
                        .verdict = kVerdictRefused,
                        .problem = kOutsideTheTrees,
                        .whenLoaded = true});
  }
  return findings;
}
