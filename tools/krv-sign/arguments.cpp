// SPDX-License-Identifier: ISC
// The command line: options, the form of the report, and its usage error.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "tools/krv-sign/krv_sign.h"
#include "tools/krv-sign/messages.h"

// The forms of the report, each defined in a file of its own and named in
// kForms below.
extern const Reporter humanReporter;      // report_human.cpp
extern const Reporter jsonLinesReporter;  // report_jsonl.cpp

namespace {

constexpr unsigned kMaxJobs = 4096;

// The forms of the report by their --format names; the first is the default,
// and the only one that signing has.
struct Form {
  std::string_view name;
  const Reporter *reporter;
};
constexpr Form kForms[] = {
    {"human", &humanReporter},
    {"jsonl", &jsonLinesReporter},
};

// The form that argument names as --format=NAME, or null.
const Reporter *formNamed(std::string_view argument) {
  constexpr std::string_view option = "--format=";
  if (!argument.starts_with(option)) return nullptr;
  for (const Form &form : kForms) {
    if (argument.substr(option.size()) == form.name) return form.reporter;
  }
  return nullptr;
}

// A line that cannot be run still closes in the form it asks for anywhere:
// the first one named that is not the default.
const Reporter *askedForm(int argc, char **argv) {
  for (int i = 1; i < argc; ++i) {
    const Reporter *named = formNamed(argv[i]);
    if (named != nullptr && named != kForms[0].reporter) return named;
  }
  return kForms[0].reporter;
}

bool parseJobs(const char *text, unsigned *jobs) {
  if (text == nullptr || *text < '0' || *text > '9') return false;
  char *end = nullptr;
  errno = 0;
  unsigned long value = std::strtoul(text, &end, 10);
  if (errno != 0 || *end != '\0' || value < 1 || value > kMaxJobs) return false;
  *jobs = static_cast<unsigned>(value);
  return true;
}

Parse scanArguments(int argc, char **argv, Options *options) {
  options->reporter = kForms[0].reporter;
  bool haveDir = false;
  for (int i = 1; i < argc; ++i) {
    std::string argument = argv[i];
    if (argument == "--help") return Parse::help;
    if (argument == "--version") return Parse::version;
    if (argument == "--check") {
      options->check = true;
    } else if (argument == "-v") {
      options->verbose = true;
    } else if (argument == "-j") {
      if (!parseJobs(i + 1 < argc ? argv[++i] : nullptr, &options->jobs)) return Parse::usage;
    } else if (argument.rfind("-j", 0) == 0) {
      if (!parseJobs(argv[i] + 2, &options->jobs)) return Parse::usage;
    } else if (argument == "--release-key") {
      if (i + 1 >= argc || argv[i + 1][0] == '\0') return Parse::usage;
      options->releaseKeyFile = argv[++i];
    } else if (argument.rfind("--release-key=", 0) == 0 && argument.size() > 14) {
      options->releaseKeyFile = argv[i] + 14;
    } else if (const Reporter *named = formNamed(argument)) {
      options->reporter = named;
    } else if (argument.empty() || argument[0] == '-' || haveDir) {
      return Parse::usage;
    } else {
      options->dir = argument;
      haveDir = true;
    }
  }
  // Another form is a check's report, and so is the release key: signing has neither.
  bool checkOnly = options->reporter != kForms[0].reporter || options->releaseKeyFile;
  if (checkOnly && !options->check) return Parse::usage;
  return haveDir ? Parse::run : Parse::usage;
}

}  // namespace

Parse parseArguments(int argc, char **argv, Options *options) {
  Parse parse = scanArguments(argc, argv, options);
  if (parse == Parse::usage) options->reporter = askedForm(argc, argv);
  return parse;
}

void exitUsage() { exitStopped(kUsageError, "", kUsage); }
