// SPDX-License-Identifier: ISC
// The run's report: its form, chosen once, its clock, and the doors that end
// a run that cannot be done.
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/common.h"
#include "tools/krv-sign/krv_sign.h"
#include "tools/krv-sign/messages.h"

namespace {

const Reporter *chosen = nullptr;  // set by startReport before any work
std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
std::string reported;  // the installation, for the journal and the metrics
const char *metricsFile = nullptr;  // --prometheus-file

}  // namespace

std::string formatted(const char *format, ...) {
  va_list values, again;
  va_start(values, format);
  va_copy(again, values);
  int size = std::vsnprintf(nullptr, 0, format, values);
  va_end(values);
  std::string text(size > 0 ? static_cast<std::size_t>(size) : 0, '\0');
  if (size > 0) std::vsnprintf(text.data(), text.size() + 1, format, again);
  va_end(again);
  return text;
}

void startReport(const Reporter *reporter) {
  chosen = reporter;
  started = std::chrono::steady_clock::now();
}

const Reporter &report() { return *chosen; }

void reportInstallation(const std::string &installation) { reported = installation; }

void reportMetricsTo(const char *file) { metricsFile = file; }

const std::string &reportedInstallation() { return reported; }

double secondsSinceStart() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

void exitStopped(const std::string &error, const std::string &path, const std::string &message) {
  // The collector shows a check that could not be done too; once only, for
  // writing the metrics may itself stop the run.
  static bool stopping = false;
  if (metricsFile != nullptr && !stopping && !reported.empty()) {
    stopping = true;
    writeMetricsFile(metricsFile, {{}, ReleaseReport{}, StateReport{}, kExitUsage});
  }
  report().stopped(error, path);
  // The report's word first, when both streams go to one pipe.
  std::fflush(stdout);
  std::fputs(message.c_str(), stderr);
  std::exit(kExitUsage);
}

void exitUnusable(const std::string &what, int error, const std::string &path) {
  const char *why = std::strerror(error);
  exitStopped(why, path, formatted(kUnusable, visibleText(what).c_str(), why));
}

void exitUnusable(const std::string &path, int error) { exitUnusable(path, error, path); }
