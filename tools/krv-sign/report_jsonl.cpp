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

void printLine(const Json &object, const char *verdict, const std::string &path, bool error) {
  std::string line = object.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
  emitLine(line, verdict, path, error);
}

// The summary's release_signature object.
void putReleaseSignature(Json &summary, const ReleaseReport &release) {
  Json object;
  if (release.unconfigured) {
    object["verdict"] = kReleaseVerdictNotChecked;
    object["error"] = kNoReleaseKey;
  } else if (release.checked) {
    const ReleaseCheck &check = release.check;
    object["verdict"] = releaseVerdictText(check.verdict);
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

const char *stateOutcome(StateOutcome outcome) {
  switch (outcome) {
    case StateOutcome::compared:
      return "compared";
    case StateOutcome::recorded:
      return "recorded";
    case StateOutcome::notRecorded:
      return "not recorded";
    case StateOutcome::accepted:
      return "accepted";
    case StateOutcome::notAccepted:
      return "not accepted";
  }
  return "unknown";
}

// The summary's state object, with --state.
void putState(Json &summary, const StateReport &state) {
  if (!state.used) return;
  Json object;
  putPath(object, "file", state.shownFile);
  object["outcome"] = stateOutcome(state.outcome);
  object["entries"] = state.entries;
  if (state.outcome == StateOutcome::compared) {
    object["added"] = state.added;
    object["removed"] = state.removed;
    object["changed"] = state.changed;
  }
  if (state.acceptedAt != 0) object["accepted"] = formattedTime(state.acceptedAt);
  summary["state"] = object;
}

Json summaryOf(const Tally &tally, const ReleaseReport &release, const StateReport &state,
               int exitStatus) {
  Json summary;
  summary["checked"] = tally.files;
  summary["failed"] = tally.failed;
  summary["bytes"] = tally.bytes;
  summary["seconds"] = std::round(secondsSinceStart() * 1000) / 1000;
  summary["exit"] = exitStatus;
  putReleaseSignature(summary, release);
  putState(summary, state);
  return summary;
}

void printSummary(const Json &summary, int exitStatus) {
  printLine(summary, exitStatus == kExitPass ? "pass" : "fail", "", exitStatus != kExitPass);
}

// The summary of a run that could not be done: why, and where when a path
// is to blame.
void printFailure(int exitStatus, const std::string &error, const std::string &path) {
  Json summary = summaryOf(Tally{}, ReleaseReport{}, StateReport{}, exitStatus);
  summary["error"] = error;
  if (!path.empty()) putPath(summary, "path", path);
  printSummary(summary, exitStatus);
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
  if (finding.problem == kOutsideTheTrees) line["error"] = finding.problem;
  printLine(line, finding.verdict, finding.path, !finding.problem.empty());
}

void changed(const StateChange &change) {
  Json line;
  putPath(line, "path", change.path);
  line["verdict"] = change.verdict;
  if (!change.what.empty()) line["changes"] = change.what;
  printLine(line, change.verdict, change.path, change.fails);
}

void noted(const Note &note) {
  Json line;
  putPath(line, "path", note.path);
  line["note"] = kStaleCopyNote;
  putPath(line, "installed", note.installed);
  printLine(line, "note", note.path, false);
}

void checkDone(const CheckSummary &summary) {
  printSummary(summaryOf(summary.tally, summary.release, summary.state, summary.exitStatus),
               summary.exitStatus);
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
const Reporter jsonLinesReporter = {listed, checked, changed, noted, checkDone, notLoaded, stopped};
