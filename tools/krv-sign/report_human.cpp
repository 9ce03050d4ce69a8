// SPDX-License-Identifier: ISC
// The report in words: the files that fail, one line each, then the release
// signature's line and the summary.
#include <cstdio>
#include <cstring>

#include "tools/krv-sign/krv_sign.h"
#include "tools/krv-sign/messages.h"

namespace {

void listed(const char *label, const std::string &path) {
  std::printf(kListed, label, path.c_str());
}

void checked(const Finding &finding) {
  // A reader that went away stops the lines, not the check.
  if (finding.problem.empty() || std::ferror(stdout)) return;
  const char *path = finding.path.c_str(), *problem = finding.problem.c_str();
  if (!finding.target.empty()) {
    std::printf(kCheckLinkFails, path, finding.target.c_str(), problem);
  } else {
    std::printf(finding.whenLoaded ? kCheckFailsWhenLoaded : kCheckFails, path, problem);
  }
}

std::string releasePhrase(const ReleaseCheck &check) {
  switch (check.verdict) {
    case ReleaseVerdict::valid:
      return kReleaseValid;
    case ReleaseVerdict::unreadable:
      return formatted(kReleaseUnreadable, std::strerror(check.error));
    case ReleaseVerdict::malformed:
      return formatted(kReleaseMalformed, check.problem);
    case ReleaseVerdict::unknownKey:
      return kReleaseUnknownKey;
    case ReleaseVerdict::contentChanged:
      return formatted(kReleaseNotMatching, kSignatureFileName);
    case ReleaseVerdict::commentChanged:
      return kReleaseCommentAltered;
  }
  return "unknown";
}

void printReleaseSignature(const ReleaseReport &release) {
  if (release.unconfigured) std::printf(kReleaseUnconfigured, release.path.c_str());
  if (!release.checked) return;
  const ReleaseCheck &check = release.check;
  std::string keyId;
  if (releaseSignatureParsed(check)) {
    keyId = formatted(kReleaseKeyId, releaseKeyIdText(check.signature.keyId).c_str());
  }
  std::printf(kReleaseLine, release.path.c_str(), releasePhrase(check).c_str(), keyId.c_str());
}

void checkDone(const Tally &tally, const ReleaseReport &release, int) {
  printReleaseSignature(release);
  std::printf(kChecked, tally.files, tally.failed, static_cast<unsigned long long>(tally.bytes),
              secondsSinceStart());
}

void notLoaded(const std::string &path, const std::string &problem) {
  std::printf(kCannotLoad, path.c_str(), problem.c_str());
}

// The message on standard error says it all.
void stopped(const std::string &, const std::string &) {}

}  // namespace

// Named in the table of forms (arguments.cpp).
extern const Reporter humanReporter;
const Reporter humanReporter = {listed, checked, checkDone, notLoaded, stopped};
