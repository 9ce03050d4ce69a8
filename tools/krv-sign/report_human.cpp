// SPDX-License-Identifier: ISC
// The report in words: the files that fail, one line each, then the release
// signature's line and the summary.
#include <cstdio>
#include <cstring>

#include "common/common.h"
#include "tools/krv-sign/krv_sign.h"
#include "tools/krv-sign/messages.h"

namespace {

// Passes false as the last argument, so naming a file's class does not mark the line as a failure.
void listed(const char *label, const std::string &path) {
  emitLine(formatted(kListed, label, visibleText(path).c_str()), "listed", path, false);
}

// Prints failing files only: a finding with an empty problem passed and gives no line.
void checked(const Finding &finding) {
  // A reader that went away stops the lines, not the check.
  if (finding.problem.empty() || std::ferror(stdout)) return;
  // Kept in a local because path points into it until the line is formatted.
  std::string shown = visibleText(finding.path);
  const char *path = shown.c_str(), *problem = finding.problem.c_str();
  // A finding with a target gets the link wording, whatever whenLoaded says. Only without a target
  // does whenLoaded choose between the two plain wordings.
  std::string line =
      !finding.target.empty()
          ? formatted(kCheckLinkFails, path, visibleText(finding.target).c_str(), problem)
          : formatted(finding.whenLoaded ? kCheckFailsWhenLoaded : kCheckFails, path, problem);
  emitLine(line, finding.verdict, finding.path, true);
}

// Formatting goes through C varargs, so strings are handed over as char pointers. The two verdicts
// with a cause put it in the phrase: the errno text for unreadable, the parser's problem for
// malformed.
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
  // Reached only by a value outside the cases. With no default label, a compiler can warn when a
  // new verdict has no phrase.
  return "unknown";
}

// Prints nothing when the signature was neither checked nor left unconfigured. The unconfigured
// line is never an error, while the checked line asks releaseSignatureFails.
void printReleaseSignature(const ReleaseReport &release) {
  std::string path = visibleText(release.path);
  if (release.unconfigured) {
    emitLine(formatted(kReleaseUnconfigured, path.c_str()), kReleaseVerdictNotChecked,
             release.path, false);
  }
  if (!release.checked) return;
  const ReleaseCheck &check = release.check;
  std::string keyId;
  // The key id can be read only from a signature that parsed. Otherwise keyId stays empty and the
  // line goes out without it.
  if (releaseSignatureParsed(check)) {
    keyId = formatted(kReleaseKeyId, releaseKeyIdText(check.signature.keyId).c_str());
  }
  emitLine(formatted(kReleaseLine, path.c_str(), releasePhrase(check).c_str(), keyId.c_str()),
           releaseVerdictText(check.verdict), release.path, releaseSignatureFails(release));
}

// Like checked, goes quiet once stdout has failed, while the comparison itself is already
// complete.
void changed(const StateChange &change) {
  if (std::ferror(stdout)) return;
  std::string path = visibleText(change.path);
  std::string line;
  // The verdict is a C string compared by address, so a change must carry these constants
  // themselves, as compareState stores them. Anything else is worded as changed.
  if (change.verdict == kStateVerdictAdded) {
    line = formatted(kStateAdded, path.c_str());
  } else if (change.verdict == kStateVerdictRemoved) {
    line = formatted(kStateRemoved, path.c_str());
  } else {
    std::string what;
    // The separator goes before each name but the first: size and digest become "size, digest".
    for (const std::string &name : change.what) what += (what.empty() ? "" : ", ") + name;
    line = formatted(kStateChanged, path.c_str(), what.c_str());
  }
  emitLine(line, change.verdict, change.path, change.fails);
}

// A stale copy is a remark beside the verdicts, so it is never marked as an error.
void noted(const Note &note) {
  emitLine(formatted(kStaleCopy, visibleText(note.path).c_str(),
                     visibleText(note.installed).c_str()),
           "note", note.path, false);
}

// Recording and accepting return from inside the switch. Only compared breaks out, to the line
// with the three counts and the time of acceptance.
std::string stateLine(const StateReport &state) {
  std::string file = visibleText(state.shownFile);
  std::string dir = visibleText(reportedInstallation());
  switch (state.outcome) {
    case StateOutcome::recorded:
      return formatted(kStateRecorded, file.c_str(), dir.c_str(), state.entries);
    case StateOutcome::notRecorded:
      return formatted(kStateNotRecorded, file.c_str());
    case StateOutcome::accepted:
      return formatted(kStateAccepted, file.c_str(), dir.c_str(), state.entries);
    case StateOutcome::notAccepted:
      return formatted(kStateNotAccepted, file.c_str());
    case StateOutcome::compared:
      break;
  }
  return formatted(kStateCompared, file.c_str(), state.added, state.removed, state.changed,
                   formattedTime(state.acceptedAt).c_str());
}

// Must run last, since the summary closes the report. The state line takes its failure mark from
// the whole run's exit status, so it is marked even when only a file's signature failed.
void checkDone(const CheckSummary &summary) {
  printReleaseSignature(summary.release);
  bool fails = summary.exitStatus != kExitPass;
  if (summary.state.used) emitLine(stateLine(summary.state), "state", "", fails);
  const Tally &tally = summary.tally;
  // The cast matches the byte count to the format's type, which varargs would not convert by
  // themselves.
  emitLine(formatted(kChecked, tally.files, tally.failed,
                     static_cast<unsigned long long>(tally.bytes), secondsSinceStart()),
           fails ? "fail" : "pass", "", fails);
}

// Always marked as an error, and the path is made visible while the raw one goes to emitLine
// beside it.
void notLoaded(const std::string &path, const std::string &problem) {
  emitLine(formatted(kCannotLoad, visibleText(path).c_str(), problem.c_str()), "unloadable", path,
           true);
}

// The message on standard error says it all.
void stopped(const std::string &, const std::string &) {}

}  // namespace

// Named in the table of forms (arguments.cpp).
extern const Reporter humanReporter;
// The initialisers are positional and must follow the order of Reporter's members. The extern
// declaration above gives this const object external linkage, without which other sources could
// not name it.
const Reporter humanReporter = {listed, checked, changed, noted, checkDone, notLoaded, stopped};
