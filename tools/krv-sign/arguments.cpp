// SPDX-License-Identifier: ISC
// The command line: options, the form of the report, and its usage error.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "common/common.h"
#include "tools/krv-sign/krv_sign.h"
#include "tools/krv-sign/messages.h"

// The forms of the report, each defined in a file of its own and named in
// kForms below.
extern const Reporter humanReporter;       // report_human.cpp
extern const Reporter jsonLinesReporter;   // report_jsonl.cpp
extern const Reporter prometheusReporter;  // report_prometheus.cpp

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
    {"prometheus", &prometheusReporter},
};

constexpr std::string_view kFormatOption = "--format=";

// The form that argument names as --format=NAME, or null.
const Reporter *formNamed(std::string_view argument) {
  if (!argument.starts_with(kFormatOption)) return nullptr;
  for (const Form &form : kForms) {
    if (argument.substr(kFormatOption.size()) == form.name) return form.reporter;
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

// Ends the scan with the fault, said in one line before the usage.
Parse fault(Options *options, std::string problem) {
  options->usageProblem = std::move(problem);
  return Parse::usage;
}

Parse badJobs(Options *options, const char *text) {
  if (text == nullptr) return fault(options, formatted(kUsageJobsMissing, kMaxJobs));
  return fault(options, formatted(kUsageJobsBad, visibleText(text).c_str(), kMaxJobs));
}

// The value of an option that takes one, as "--name VALUE" or "--name=VALUE";
// null, with the fault said, when there is none.
const char *optionValue(std::string_view name, int argc, char **argv, int *i, Options *options) {
  std::string_view argument = argv[*i];
  const char *value = nullptr;
  if (argument == name) {
    if (*i + 1 < argc) value = argv[++*i];
  } else {
    value = argv[*i] + name.size() + 1;
  }
  if (value == nullptr || *value == '\0') {
    fault(options, formatted(kUsageValueMissing, std::string(name).c_str()));
    return nullptr;
  }
  return value;
}

// Whether argument is name, or name=VALUE.
bool isOption(std::string_view argument, std::string_view name) {
  return argument == name || (argument.starts_with(name) && argument.size() > name.size() &&
                              argument[name.size()] == '=');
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
    } else if (argument == "--accept") {
      options->accept = true;
    } else if (argument == "-v") {
      options->verbose = true;
    } else if (argument == "-j") {
      const char *text = i + 1 < argc ? argv[++i] : nullptr;
      if (!parseJobs(text, &options->jobs)) return badJobs(options, text);
    } else if (argument.rfind("-j", 0) == 0) {
      if (!parseJobs(argv[i] + 2, &options->jobs)) return badJobs(options, argv[i] + 2);
    } else if (isOption(argument, "--release-key")) {
      options->releaseKeyFile = optionValue("--release-key", argc, argv, &i, options);
      if (options->releaseKeyFile == nullptr) return Parse::usage;
    } else if (isOption(argument, "--state")) {
      options->stateFile = optionValue("--state", argc, argv, &i, options);
      if (options->stateFile == nullptr) return Parse::usage;
    } else if (isOption(argument, "--exclude")) {
      const char *pattern = optionValue("--exclude", argc, argv, &i, options);
      if (pattern == nullptr) return Parse::usage;
      options->exclusions.emplace_back(pattern);
    } else if (isOption(argument, "--prometheus-file")) {
      options->prometheusFile = optionValue("--prometheus-file", argc, argv, &i, options);
      if (options->prometheusFile == nullptr) return Parse::usage;
    } else if (const Reporter *named = formNamed(argument)) {
      options->reporter = named;
    } else if (argument.starts_with(kFormatOption) || argument == "--format") {
      return fault(options, formatted(kUsageUnknownFormat, visibleText(argument).c_str()));
    } else if (argument.empty()) {
      return fault(options, kUsageEmptyArgument);
    } else if (argument[0] == '-') {
      return fault(options, formatted(kUsageUnknownOption, visibleText(argument).c_str()));
    } else if (haveDir) {
      return fault(options, formatted(kUsageExtraArgument, visibleText(argument).c_str()));
    } else {
      options->dir = argument;
      haveDir = true;
    }
  }
  // An acceptance is a check that, when it passes, records what it saw.
  if (options->accept) {
    options->check = true;
    if (options->stateFile == nullptr) return fault(options, kUsageAcceptNeedsState);
  }
  // Another form is a check's report, and so is everything a check reads or
  // writes: signing has none of them.
  const char *checkOnly = options->reporter != kForms[0].reporter ? "--format"
                          : options->releaseKeyFile               ? "--release-key"
                          : options->stateFile                    ? "--state"
                          : options->prometheusFile               ? "--prometheus-file"
                                                                  : nullptr;
  if (checkOnly != nullptr && !options->check) {
    return fault(options, formatted(kUsageNeedsCheck, checkOnly));
  }
  if (!options->exclusions.empty() && options->stateFile == nullptr) {
    return fault(options, kUsageExcludeNeedsState);
  }
  return haveDir ? Parse::run : fault(options, kUsageNoDir);
}

}  // namespace

Parse parseArguments(int argc, char **argv, Options *options) {
  Parse parse = scanArguments(argc, argv, options);
  if (parse == Parse::usage) options->reporter = askedForm(argc, argv);
  return parse;
}

void exitUsage(const std::string &problem) {
  exitStopped(kUsageError, "", formatted(kUsageFault, problem.c_str()) + kUsage);
}
