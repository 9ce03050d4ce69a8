// SPDX-License-Identifier: ISC
// The report as JSON lines: one object per checked file in path order, then
// a summary object, always, however the run ends.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>

#include "tools/krv-sign/krv_sign.h"
#include "tools/krv-sign/messages.h"

namespace {

using Json = nlohmann::ordered_json;

// Whether text goes into JSON as it is: the library takes UTF-8 only, and
// its own refusal is the test, so that the two never disagree.
bool isUtf8(const std::string &text) {
  try {
    static_cast<void>(Json(text).dump());
    return true;
  } catch (const Json::type_error &) {
    return false;
  }
}

// Sets key to path. A path is bytes: one that is not UTF-8 shows there with
// U+FFFD for each bad sequence, and key + "_hex" holds every byte exactly.
void putPath(Json &object, const char *key, const std::string &path) {
  object[key] = path;
  if (isUtf8(path)) return;
  std::string hex;
  for (unsigned char byte : path) {
    static constexpr char kDigits[] = "0123456789abcdef";
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 15];
  }
  object[std::string(key) + "_hex"] = hex;
}

void printLine(const Json &object) {
  std::string line = object.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
}

const char *releaseVerdict(ReleaseVerdict verdict) {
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
  return "unknown";
}

// The summary's release_signature object.
void putReleaseSignature(Json &summary, const ReleaseReport &release) {
  Json object;
  if (release.unconfigured) {
    object["verdict"] = kReleaseVerdictNotChecked;
    object["error"] = kNoReleaseKey;
  } else if (release.checked) {
    const ReleaseCheck &check = release.check;
    object["verdict"] = releaseVerdict(check.verdict);
    if (check.verdict == ReleaseVerdict::unreadable) object["error"] = std::strerror(check.error);
    if (check.verdict == ReleaseVerdict::malformed) object["error"] = check.problem;
    if (releaseSignatureParsed(check)) {
      object["key_id"] = releaseKeyIdText(check.signature.keyId);
      putPath(object, "trusted_comment", check.signature.trustedComment);
    }
  } else {
    return;
  }
  summary["release_signature"] = object;
}

Json summaryOf(const Tally &tally, const ReleaseReport &release, int exitStatus) {
  Json summary;
  summary["checked"] = tally.files;
  summary["failed"] = tally.failed;
  summary["bytes"] = tally.bytes;
  summary["seconds"] = std::round(secondsSinceStart() * 1000) / 1000;
  summary["exit"] = exitStatus;
  putReleaseSignature(summary, release);
  return summary;
}

// The summary of a run that could not be done: why, and where when a path
// is to blame.
void printFailure(int exitStatus, const std::string &error, const std::string &path) {
  Json summary = summaryOf(Tally{}, ReleaseReport{}, exitStatus);
  summary["error"] = error;
  if (!path.empty()) putPath(summary, "path", path);
  printLine(summary);
}

// Each line already names the file's class: -v adds nothing here.
void listed(const char *, const std::string &) {}

void checked(const Finding &finding) {
  Json line;
  putPath(line, "path", finding.path);
  line["class"] = finding.label;
  line["verdict"] = finding.verdict;
  if (!finding.error.empty()) line["error"] = finding.error;
  if (!finding.target.empty()) putPath(line, "target", finding.target);
  if (finding.whenLoaded) line["reason"] = kRefusedWhenLoaded;
  printLine(line);
}

void checkDone(const Tally &tally, const ReleaseReport &release, int exitStatus) {
  printLine(summaryOf(tally, release, exitStatus));
}

void notLoaded(const std::string &path, const std::string &problem) {
  printFailure(kExitFail, problem, path);
}

void stopped(const std::string &error, const std::string &path) {
  printFailure(kExitUsage, error, path);
}

}  // namespace

// Named in the table of forms (arguments.cpp).
extern const Reporter jsonLinesReporter;
const Reporter jsonLinesReporter = {listed, checked, checkDone, notLoaded, stopped};
