// SPDX-License-Identifier: ISC
// Signing: one record per regular file of the trees, in path order, written
// as the new krv.sig.
#include <cstdio>

#include "common/common.h"
#include "tools/krv-sign/krv_sign.h"
#include "tools/krv-sign/messages.h"

namespace {

// Turns one signature into two lowercase hex digits per byte and a line feed. The buffer has room
// for those and the closing zero.
std::string signatureRecord(const unsigned char *signature) {
  char digits[2 * kSignatureSize + 2];
  for (std::size_t i = 0; i < kSignatureSize; ++i) {
    // The size 3 counts the terminating zero, which the next byte's digits, or the line feed,
    // overwrite.
    std::snprintf(digits + 2 * i, 3, "%02x", signature[i]);
  }
  digits[2 * kSignatureSize] = '\n';
  digits[2 * kSignatureSize + 1] = '\0';
  return digits;
}

}  // namespace

// Entries, outcomes and listed share one index, and order holds those indices in the order records
// are written. Any failing file stops the run before the old signature file is touched.
int sign(const Installation &installation, const std::vector<SweepEntry> &entries,
         const std::vector<HashOutcome> &outcomes, const std::vector<HashOutcome> &listed,
         const std::vector<std::size_t> &order) {
  bool anyMustBeListed = false;
  for (const HashOutcome &outcome : outcomes) {
    anyMustBeListed = anyMustBeListed || outcome.status == HashStatus::hashed;
  }
  Tally tally;
  std::string content;
  for (std::size_t i : order) {
    std::string reason = failureReason(listed[i]);
    if (!reason.empty()) {
      // Flushed first so that earlier output keeps its place when both streams share a pipe.
      std::fflush(stdout);
      std::fprintf(stderr, kSigningFileFails,
                   visibleText(shownPath(installation, entries[i].path)).c_str(), reason.c_str());
      ++tally.failed;
    } else if (listed[i].status == HashStatus::hashed) {
      content += signatureRecord(listed[i].signature);
      ++tally.files;
      tally.bytes += listed[i].bytes;
    }
  }
  // Decided after the loop, so one run names every failing file.
  if (tally.failed != 0) {
    std::fflush(stdout);
    std::fprintf(stderr, kSigningFailed, tally.failed,
                 visibleText(shownSignatureFile(installation)).c_str());
    return kExitFail;
  }
  if (!anyMustBeListed) {
    // No file that must be listed is what a walk that missed every file would
    // give too.
    std::fflush(stdout);
    std::string dir = visibleText(installation.shown);
    std::fprintf(stderr, kNothingMustBeListed, dir.c_str(), dir.c_str());
  }
  // Must be read before the replacement, since removeStaleReleaseSignature needs the previous
  // content beside the new.
  std::optional<std::vector<unsigned char>> previous = currentSignatureFile(installation);
  replaceSignatureFile(installation, content);
  std::string removed = removeStaleReleaseSignature(installation, previous, content);
  std::printf(kSigned, tally.files, static_cast<unsigned long long>(tally.bytes),
              secondsSinceStart(), removed.c_str());
  return kExitPass;
}
