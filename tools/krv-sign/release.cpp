// SPDX-License-Identifier: ISC
// The release signature in a check: the keys it is verified with, and its
// verdict over the bytes the table came from.
#include <unistd.h>

#include "common/common.h"
#include "tools/krv-sign/krv_sign.h"
#include "tools/krv-sign/messages.h"

// A key file named in the options replaces the built-in keys rather than adding to them.
std::vector<ReleaseKey> releaseKeysFor(const Options &options) {
  if (options.releaseKeyFile == nullptr) {
    std::span<const ReleaseKey> builtIn = builtInReleaseKeys();
    return {builtIn.begin(), builtIn.end()};
  }
  std::vector<ReleaseKey> keys;
  std::string problem = loadReleaseKeys(options.releaseKeyFile, keys);
  if (problem.empty()) return keys;
  // Nothing is returned after this call, so it has to end the run: a check never goes on with a
  // partly loaded key list.
  exitStopped(problem, options.releaseKeyFile,
              formatted(kNotAKeyFile, visibleText(options.releaseKeyFile).c_str(), problem.c_str()));
}

// The caller passes the bytes it already loaded, so krv.sig is not read again here and the verdict
// covers the same content the files are checked against.
ReleaseReport verifyReleaseSignature(const Installation &installation,
                                     std::span<const ReleaseKey> keys, bool keysConfigured,
                                     std::span<const unsigned char> bytes) {
  std::string path = signatureFilePath(installation, kReleaseSignatureSuffix);
  ReleaseReport release;
  release.path = shownSignatureFile(installation, kReleaseSignatureSuffix);
  // This flag, not an empty key list, decides whether to skip: configured keys that yield an empty
  // list still lead to a check.
  if (!keysConfigured) {
    // Silent about an installation that carries no release signature at all.
    release.unconfigured = access(path.c_str(), F_OK) == 0;
    return release;
  }
  release.checked = true;
  release.check = checkReleaseSignature(path.c_str(), bytes, keys);
  return release;
}

// An unknown key, changed content or a changed comment still counts as parsed.
bool releaseSignatureParsed(const ReleaseCheck &check) {
  return check.verdict != ReleaseVerdict::unreadable && check.verdict != ReleaseVerdict::malformed;
}

// A signature left unchecked for want of a configured key is no failure; once checked, every
// verdict but valid is one.
bool releaseSignatureFails(const ReleaseReport &release) {
  return release.checked && release.check.verdict != ReleaseVerdict::valid;
}

const char *releaseVerdictText(ReleaseVerdict verdict) {
  switch (verdict) {
    case ReleaseVerdict::valid:
      return kReleaseVerdictValid;
    case ReleaseVerdict::unreadable:
      return kReleaseVerdictUnreadable;
    case ReleaseVerdict::malformed:
      return kReleaseVerdictMalformed;
    case ReleaseVerdict::unknownKey:
      return kReleaseVerdictUnknownKey;
    case ReleaseVerdict::contentChanged:
      return kReleaseVerdictNotMatching;
    case ReleaseVerdict::commentChanged:
      return kReleaseVerdictCommentAltered;
  }
  // Reached only by a value outside the cases above; without a default label, compilers can warn
  // when a new verdict lacks its text.
  return "unknown";
}
