// SPDX-License-Identifier: ISC
// The check: what the launch would make of every entry of the trees, the
// sweep's verdicts and verified loading's alike, reported in one loop.
#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "tools/krv-sign/krv_sign.h"
#include "tools/krv-sign/messages.h"

namespace {

// Sets the verdict of a file that needs checking, and why it fails.
void judge(Finding &finding, const HashOutcome &outcome,
           krvsignode *const table[kSignatureBuckets]) {
  finding.bytes = outcome.bytes;
  switch (fileVerdict(outcome, table)) {
    case FileVerdict::passes:
      finding.verdict = kVerdictOk;
      return;
    case FileVerdict::indexMissing:
    case FileVerdict::notListed:
      finding.verdict = kVerdictNotListed;
      finding.problem = kNotListed;
      return;
    case FileVerdict::unopenable:
      finding.error = std::strerror(outcome.error);
      break;
    case FileVerdict::outOfMemory:
      finding.error = std::strerror(ENOMEM);
      break;
    case FileVerdict::unsignable:
      finding.error = kCannotBeHashed;
      break;
  }
  finding.verdict = kVerdictUnreadable;
  finding.problem = failureReason(outcome);
}

// What loading makes of the link at path: nothing to report (a link into the
// two trees, whose files are decided on their own, one to a file only root
// can change, or one that leads nowhere), or a finding.
std::optional<Finding> linkFinding(const Installation &installation, const std::string &path,
                                   krvsignode *const table[kSignatureBuckets]) {
  struct stat status;
  if (lstat(path.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) return std::nullopt;
  char *real = realpath(path.c_str(), nullptr);
  if (real == nullptr) return std::nullopt;
  std::string target = real;
  std::free(real);
  Finding finding{.path = shownPath(installation, path),
                  .label = kLinkClass,
                  .verdict = kVerdictRefused,
                  .target = target};
  if (target.rfind(installation.base, 0) != 0) {
    if (onlyRootCanChange(target.c_str())) return std::nullopt;
    finding.problem = kOthersMayChange;
    finding.whenLoaded = true;
    return finding;
  }
  bool inTrees = target.rfind(installation.base + "lib64/", 0) == 0 ||
                 target.rfind(installation.base + "bin/", 0) == 0;
  if (inTrees || stat(target.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
    return std::nullopt;
  }
  // A file of DIR outside the trees: loading checks it, signing never lists it.
  SweepEntry whole{target, EntryKind::sharedObject, true,
                   static_cast<std::uint64_t>(status.st_size)};
  judge(finding, hashAll({whole}, 1).front(), table);
  finding.whenLoaded = !finding.problem.empty();
  return finding;
}

// A folder of the trees the walk could not read (or an entry whose status
// it could not have): what lies in it goes unseen, so it fails.
std::optional<Finding> unreadableFolder(const Installation &installation, const std::string &path) {
  struct stat status;
  int error = 0;
  if (lstat(path.c_str(), &status) != 0) {
    error = errno;
  } else if (!S_ISDIR(status.st_mode)) {
    return std::nullopt;
  } else if (DIR *folder = opendir(path.c_str())) {
    closedir(folder);
    error = EACCES;  // readable now, not when it was walked
  } else {
    error = errno;
  }
  const char *why = std::strerror(error);
  return Finding{.path = shownPath(installation, path),
                 .label = kFolderClass,
                 .verdict = kVerdictUnreadable,
                 .error = why,
                 .problem = formatted(kUnreadableFolder, why)};
}

}  // namespace

std::vector<Finding> checkFindings(const Installation &installation,
                                   const std::vector<SweepEntry> &entries,
                                   const std::vector<HashOutcome> &sweep,
                                   const std::vector<HashOutcome> &whole,
                                   const std::vector<std::size_t> &order,
                                   krvsignode *const table[kSignatureBuckets]) {
  std::vector<Finding> findings;
  for (std::size_t i : order) {
    const SweepEntry &entry = entries[i];
    if (entry.kind == EntryKind::notFile) {
      if (std::optional<Finding> link = linkFinding(installation, entry.path, table)) {
        findings.push_back(*link);
      } else if (std::optional<Finding> folder = unreadableFolder(installation, entry.path)) {
        findings.push_back(*folder);
      }
      continue;
    }
    bool other = entry.kind == EntryKind::otherFile;
    if (other && !entry.regular) continue;  // the sweep never reads it, nor does a load
    bool loadedOnly = other || sweep[i].status == HashStatus::encrypted;
    Finding finding{.path = shownPath(installation, entry.path),
                    .label = classLabel(entry, sweep[i]),
                    .verdict = kVerdictOk};
    judge(finding, loadedOnly ? whole[i] : sweep[i], table);
    // The sweep passes these; the load is what refuses them.
    finding.whenLoaded = loadedOnly && finding.problem == kNotListed;
    findings.push_back(finding);
  }
  return findings;
}

int reportCheck(const Installation &installation, const Options &options,
                const std::vector<Finding> &findings, const std::vector<StateChange> &changes,
                const std::vector<Note> &notes, const ReleaseReport &release, StateReport &state) {
  Tally tally;
  for (const Finding &finding : findings) {
    ++tally.files;
    tally.bytes += finding.bytes;
    if (!finding.problem.empty()) ++tally.failed;
    report().checked(finding);
  }
  for (StateChange change : changes) {
    change.fails = !options.accept;
    report().changed(change);
  }
  for (const Note &note : notes) report().noted(note);
  bool passes = tally.failed == 0 && !releaseSignatureFails(release);
  settleState(installation, state, options.accept, passes);
  // An acceptance shows what it takes in; a comparison fails on it.
  bool differs = !changes.empty() && state.outcome == StateOutcome::compared;
  int status = passes && !differs ? kExitPass : kExitFail;
  report().checkDone({tally, release, state, status});
  if (options.prometheusFile != nullptr) {
    writeMetricsFile(options.prometheusFile, {tally, release, state, status});
  }
  return status;
}

bool loadForCheck(const Installation &installation, krvsignode *table[kSignatureBuckets],
                  std::vector<unsigned char> &bytes) {
  int error = 0;
  std::string path = signatureFilePath(installation);
  TableLoad load = readSignatureFile(path.c_str(), bytes, &error);
  if (load == TableLoad::loaded) load = parseSignatureTable(bytes, table);
  const char *problem = nullptr;
  switch (load) {
    case TableLoad::loaded:
      return true;
    case TableLoad::unopenable:
      problem = std::strerror(error);
      break;
    case TableLoad::shortRead:
      problem = kShortRead;
      break;
    case TableLoad::outOfMemory:
      problem = std::strerror(ENOMEM);
      break;
  }
  report().notLoaded(shownSignatureFile(installation), problem);
  return false;
}
