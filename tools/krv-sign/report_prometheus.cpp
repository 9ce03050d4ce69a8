// SPDX-License-Identifier: ISC
// The report as Prometheus metrics (the text exposition format that
// node_exporter's textfile collector reads): nothing per file, the check's
// counts and verdicts once it ends, labelled with the installation.
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <string>

#include "tools/krv-sign/krv_sign.h"
#include "tools/krv-sign/messages.h"

namespace {

// A label value as the format writes one: backslash, double quote and line
// feed escaped.
std::string labelValue(const std::string &text) {
  // Built one character at a time, so an added backslash is never escaped again. The name a"b
  // becomes a\"b.
  std::string value;
  for (char c : text) {
    if (c == '\\' || c == '"') value += '\\';
    if (c == '\n') {
      value += "\\n";
      // Skips the append below, or the raw line feed would follow its escape and split the
      // metric's line.
      continue;
    }
    value += c;
  }
  return value;
}

// Appends one whole metric to text: its HELP and TYPE lines, then a single sample. Calling it
// twice with one name would repeat those header lines, so each name is used once per text.
void metric(std::string &text, const char *name, const char *type, const char *help,
            const std::string &labels, double value) {
  text += formatted("# HELP %s %s\n# TYPE %s %s\n", name, help, name, type);
  // Whole numbers print without decimals, so 3 gives "3" and 1.5 gives "1.500". The bound of 1e15
  // keeps the cast to long long in range, and a NaN fails the first comparison and takes the other
  // branch.
  if (std::floor(value) == value && std::fabs(value) < 1e15) {
    text += formatted("%s{%s} %lld\n", name, labels.c_str(), static_cast<long long>(value));
  } else {
    text += formatted("%s{%s} %.3f\n", name, labels.c_str(), value);
  }
}

// The per-file calls are empty but must exist, because the reporter table has a slot for each.
void listed(const char *, const std::string &) {}
void checked(const Finding &) {}
void changed(const StateChange &) {}
void noted(const Note &) {}

// The text is built whole before it is written, and its length is passed along, so it does not
// depend on a terminating zero.
void checkDone(const CheckSummary &summary) {
  std::string text = metricsText(summary);
  std::fwrite(text.data(), 1, text.size(), stdout);
}

// Reports zero counts with the failing exit status, so the metrics still change when the check
// itself never ran.
void notLoaded(const std::string &, const std::string &) {
  checkDone({{}, ReleaseReport{}, StateReport{}, kExitFail});
}

// A command line that names no installation yet has no metric to label.
void stopped(const std::string &, const std::string &) {
  if (!reportedInstallation().empty()) checkDone({{}, ReleaseReport{}, StateReport{}, kExitUsage});
}

}  // namespace

// Shared by the reporter and writeMetricsFile, so both give the same text for one summary. It
// reads the installation set through reportInstallation, which must come first, or the label is
// empty.
std::string metricsText(const CheckSummary &summary) {
  const std::string installation = "installation=\"" + labelValue(reportedInstallation()) + "\"";
  const Tally &tally = summary.tally;
  std::string text;
  metric(text, "krv_check_exit_status", "gauge",
         "Exit status of the last check: 0 passed, 1 a file fails, 2 the check could not be done.",
         installation, summary.exitStatus);
  metric(text, "krv_check_files", "gauge", "Files the last check decided.", installation,
         static_cast<double>(tally.files));
  metric(text, "krv_check_failed_files", "gauge", "Files that fail the last check.", installation,
         static_cast<double>(tally.failed));
  const StateReport &state = summary.state;
  // A run that recorded or accepted a state compared nothing, so these three are left out rather
  // than shown as zero.
  if (state.used && state.outcome == StateOutcome::compared) {
    metric(text, "krv_check_added_files", "gauge", "Entries added since the accepted state.",
           installation, static_cast<double>(state.added));
    metric(text, "krv_check_removed_files", "gauge", "Entries removed since the accepted state.",
           installation, static_cast<double>(state.removed));
    metric(text, "krv_check_changed_files", "gauge", "Entries changed since the accepted state.",
           installation, static_cast<double>(state.changed));
  }
  const ReleaseReport &release = summary.release;
  // The verdict is a label and the value only says valid or not: a changed content gives 0 with
  // its own verdict text. An unconfigured check gives 0 as well.
  if (release.checked || release.unconfigured) {
    metric(text, "krv_check_release_signature_valid", "gauge",
           "Whether the release signature of krv.sig is valid (1) or not (0), by verdict.",
           installation + ",verdict=\"" +
               (release.checked ? releaseVerdictText(release.check.verdict)
                                : kReleaseVerdictNotChecked) +
               "\"",
           release.checked && release.check.verdict == ReleaseVerdict::valid ? 1 : 0);
  }
  // Rounded to milliseconds: 0.0004 seconds becomes 0 and prints as a whole number.
  metric(text, "krv_check_duration_seconds", "gauge", "Seconds the last check took.", installation,
         std::round(secondsSinceStart() * 1000) / 1000);
  // Absent until some check has passed, so no made-up time such as 0 appears.
  if (state.lastPass) {
    metric(text, "krv_check_last_pass_timestamp_seconds", "gauge",
           "Time of the last check that passed, in seconds since the epoch.", installation,
           static_cast<double>(*state.lastPass));
  }
  return text;
}

// Called at the end of a check and also from exitStopped, with an empty summary.
void writeMetricsFile(const char *file, const CheckSummary &summary) {
  std::string path = file;
  std::size_t slash = path.rfind('/');
  // The folder keeps its slash: "out/krv.prom" gives "out/", "/krv.prom" gives "/", and a bare
  // name gives the current folder.
  std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  struct stat status;
  if (stat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) return;
  // Mode 0644 lets a collector running as another user read the file.
  replaceFile(path, path, metricsText(summary), 0644);
}

// Named in the table of forms (arguments.cpp).
extern const Reporter prometheusReporter;
const Reporter prometheusReporter = {listed, checked, changed, noted, checkDone, notLoaded, stopped};
