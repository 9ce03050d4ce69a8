// SPDX-License-Identifier: ISC
// The installation as the launcher sees it, the walk of its two trees and
// the listing of what the walk found.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "tools/krv-sign/krv_sign.h"

// Resolves an installation directory, walks its lib64 and bin trees, and prints the class of each
// entry found. The Installation from locate is passed on to the other path functions: files are
// reached through its resolved base, while messages and listings use the directory as the caller
// spelled it. Entries, outcomes and the sorted order are tied together by index alone, so the
// vectors must stay parallel.
Installation locate(const std::string &dir) {
  char *resolved = realpath(dir.c_str(), nullptr);
  if (resolved == nullptr) exitUnusable(dir, errno);
  Installation installation{dir, resolved, std::string(resolved) + "/"};
  std::free(resolved);
  struct stat status;
  if (stat(installation.resolved.c_str(), &status) != 0) exitUnusable(dir, errno);
  if (!S_ISDIR(status.st_mode)) exitUnusable(dir, ENOTDIR);
  // Stopping at one character keeps the root as "/", so shown is never empty; "/opt/krv//" becomes
  // "/opt/krv".
  while (installation.shown.size() > 1 && installation.shown.back() == '/') {
    installation.shown.pop_back();
  }
  return installation;
}

std::string signatureFilePath(const Installation &installation, const char *suffix) {
  return installation.base + "/" + kSignatureFileName + suffix;
}

std::string shownSignatureFile(const Installation &installation, const char *suffix) {
  return installation.shown + "/" + kSignatureFileName + suffix;
}

std::string shownPath(const Installation &installation, const std::string &path) {
  // The clamp matters because substr throws when the start lies past the end. With base
  // "/opt/krv/", the path "/opt/krv//bin/x" leaves "/bin/x", and the loop below strips the slash.
  std::string relative = path.substr(std::min(installation.base.size(), path.size()));
  while (!relative.empty() && relative[0] == '/') relative.erase(0, 1);
  const std::string &dir = installation.shown;
  return dir + (dir.back() == '/' ? "" : "/") + relative;
}

std::vector<SweepEntry> walkInstallation(const Installation &installation, WalkScope scope) {
  std::vector<SweepEntry> entries;
  for (const std::string &tree : {installation.base + "lib64", installation.base + "/bin"}) {
    int error = 0;
    if (walkTree(tree.c_str(), scope, entries, &error) != WalkResult::complete) {
      exitUnusable(shownPath(installation, tree), error);
    }
  }
  return entries;
}

// Sorts indices rather than entries, so one index still fits both entries and outcomes. Paths are
// built once up front, not in every comparison.
std::vector<std::size_t> inPathOrder(const Installation &installation,
                                     const std::vector<SweepEntry> &entries) {
  std::vector<std::size_t> order(entries.size());
  std::vector<std::string> shown(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    order[i] = i;
    shown[i] = shownPath(installation, entries[i].path);
  }
  std::sort(order.begin(), order.end(),
            [&](std::size_t a, std::size_t b) { return shown[a] < shown[b]; });
  return order;
}

const char *classLabel(const SweepEntry &entry, const HashOutcome &outcome) {
  return entryClass(entry.kind, outcome.status == HashStatus::encrypted).label;
}

// Each index in order must be valid in both entries and outcomes, since neither is bounds-checked.
void listClasses(const Installation &installation, const std::vector<SweepEntry> &entries,
                 const std::vector<HashOutcome> &outcomes, const std::vector<std::size_t> &order) {
  for (std::size_t i : order) {
    // A listing nobody reads any more (krv-sign -v DIR | head) ends here; the
    // signing goes on.
    if (std::ferror(stdout)) break;
    report().listed(classLabel(entries[i], outcomes[i]), shownPath(installation, entries[i].path));
  }
}
