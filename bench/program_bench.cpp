// SPDX-License-Identifier: ISC
// krv-bench --program: a real Perl program bundled with krv-bundle and run
// through the launcher, paired round by round with the same program under the
// system's perl. Each round also runs variants, so that the launcher's run
// splits into its parts without a clock inside it:
//   - the bundle with a runtime library that returns at once: everything
//     before RunPerl;
//   - a bundle of an empty program, with the real runtime and with that one:
//     their difference is Perl's start and the entry (the token check);
//   - the bundle with the launcher's check hidden: the run without verified
//     loading.
// The program is what remains. The parts are differences of runs of the same
// round, medians over rounds.
//
//   krv-bench --program SCRIPT [--rounds N] [--dir DIR] [--keep] [--bundler PATH] [-- ARGS...]
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench.h"

namespace {

// Quoted for the shell, whatever the text holds.
std::string quoted(const std::string &text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string baseName(const std::string &path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string folderOf(const std::string &path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

bool isFile(const std::string &path) {
  struct stat status;
  return stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

// The bundle's launcher with the caller's arguments, as a user would start it.
std::vector<std::string> launcherRun(const std::string &bundle, const std::vector<std::string> &args) {
  std::vector<std::string> argv = {bundle + "/krv-launcher"};
  if (getuid() != 0) argv.push_back("--unpriv");
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// A copy of the bundle changed by change (a shell command run in it), then
// signed again with the krv-sign of the bundler's build.
std::string variant(const std::string &bundle, const std::string &name, const std::string &change,
                    const std::string &sign) {
  std::string copy = bundle + "-" + name;
  shell("rm -rf " + quoted(copy) + " && cp -a " + quoted(bundle) + " " + quoted(copy));
  if (!change.empty()) shell("cd " + quoted(copy) + " && " + change);
  shell(quoted(sign) + " " + quoted(copy) + " >/dev/null");
  return copy;
}

struct Figures {
  Series perl, launcher, ratio;
  Series beforeRunPerl, startAndEntry, verifiedLoading, program;
  Series perlInstructions, launcherInstructions, instructionRatio;
  Series beforeRunPerlInstructions, startAndEntryInstructions, verifiedLoadingInstructions,
      programInstructions;
  Series perlPeak, launcherPeak;
};

struct ProgramOptions {
  std::string script, dir, bundler = KRV_BUNDLE_BINARY;
  int rounds = 15;
  bool keep = false;
  std::vector<std::string> args;
  std::string argumentText;  // the arguments as the shell and the report show them
};

// The bundle and its variants, each a folder of its own.
struct Bundles {
  std::string bundle, nullRuntime, emptied, emptiedBare, unchecked;
};

void usage() {
  std::fprintf(stderr,
               "usage: krv-bench --program SCRIPT [--rounds N] [--dir DIR] [--keep] "
               "[--bundler PATH] [-- ARGS...]\n");
}

// 0 when the options name a program that is there; else the exit status,
// with the reason printed.
int parseProgramOptions(int argc, char **argv, ProgramOptions &options) {
  for (int i = 2; i < argc; ++i) {
    std::string option = argv[i];
    if (option == "--") {
      options.args.assign(argv + i + 1, argv + argc);
      break;
    }
    if (option == "--rounds" && i + 1 < argc) options.rounds = std::max(1, std::atoi(argv[++i]));
    else if (option == "--dir" && i + 1 < argc) options.dir = argv[++i];
    else if (option == "--bundler" && i + 1 < argc) options.bundler = argv[++i];
    else if (option == "--keep") options.keep = true;
    else if (options.script.empty() && option[0] != '-') options.script = option;
    else {
      usage();
      return 2;
    }
  }
  if (options.script.empty()) {
    usage();
    return 2;
  }
  if (!isFile(options.script)) {
    std::fprintf(stderr, "krv-bench: no program at %s (install it first, e.g. from its Debian package)\n",
                 options.script.c_str());
    return 2;
  }
  if (options.dir.empty()) options.dir = "/tmp/krv-bench-program-" + baseName(options.script);
  for (const std::string &argument : options.args) options.argumentText += " " + quoted(argument);
  return 0;
}

// The program bundled, and the variants the split needs; false when this
// build has no verified loading to hide.
bool makeBundles(const ProgramOptions &options, Bundles &b) {
  const std::string &dir = options.dir, &bundler = options.bundler, &script = options.script;
  // The bundler's own build signs the variants, so that its launcher accepts them.
  std::string sign = folderOf(bundler) + "/krv-sign";
  if (!isFile(sign)) sign = KRV_SIGN_BINARY;
  b.bundle = dir + "/bundle";
  shell("rm -rf " + quoted(dir) + " && mkdir -p " + quoted(dir));

  std::printf("bundling %s with %s ...\n", script.c_str(), bundler.c_str());
  std::fflush(stdout);
  // The recorded run finds what the program loads only as it runs (plugins,
  // the modules of exiftool's file types); its output is not wanted here.
  shell(quoted(bundler) + " " + quoted(script) + " " + quoted(b.bundle) + " --run --" +
        options.argumentText + " >" + quoted(dir + "/bundle.log") + " 2>&1 || { cat " +
        quoted(dir + "/bundle.log") + " >&2; exit 1; }");

  const std::string nullLibrary = "cp " + quoted(KRV_BENCH_RUNTIME) + " lib64/libkrv.so";
  b.nullRuntime = variant(b.bundle, "null-runtime", nullLibrary, sign);
  // The entry holds the program's own bytes: an empty program is a bundle of its own.
  const std::string emptyScript = dir + "/empty/" + baseName(script);
  b.emptied = dir + "/empty-bundle";
  shell("mkdir -p " + quoted(dir + "/empty") + " && printf '1;\\n' > " + quoted(emptyScript));
  shell(quoted(bundler) + " " + quoted(emptyScript) + " " + quoted(b.emptied) + " >" +
        quoted(dir + "/empty.log") + " 2>&1 || { cat " + quoted(dir + "/empty.log") +
        " >&2; exit 1; }");
  b.emptiedBare = variant(b.emptied, "null-runtime", nullLibrary, sign);
  b.unchecked = b.bundle + "-unchecked";
  shell("rm -rf " + quoted(b.unchecked) + " && cp -a " + quoted(b.bundle) + " " + quoted(b.unchecked));
  if (!copyWithoutCheck(b.bundle + "/krv-launcher", b.unchecked + "/krv-launcher")) {
    std::fprintf(stderr, "krv-bench: this build has no verified loading to hide\n");
    return false;
  }
  return true;
}

// One round: perl, the bundle, then each variant; the parts are differences
// of this round's runs.
void programRound(Figures &f, const std::vector<std::string> &perlRun, const Bundles &b,
                  const std::vector<std::string> &args) {
  Run perl = runOnce(perlRun);
  Run full = runOnce(launcherRun(b.bundle, args));
  Run hidden = runOnce(launcherRun(b.unchecked, args));
  Run bare = runOnce(launcherRun(b.nullRuntime, args));
  Run empty = runOnce(launcherRun(b.emptied, args));
  Run emptyBare = runOnce(launcherRun(b.emptiedBare, args));
  auto ms = [](double seconds) { return seconds * 1000; };
  f.perl.add(ms(perl.seconds));
  f.launcher.add(ms(full.seconds));
  f.ratio.add(full.seconds / perl.seconds);
  f.beforeRunPerl.add(ms(bare.seconds));
  double startAndEntry = empty.seconds - emptyBare.seconds;
  f.startAndEntry.add(ms(startAndEntry));
  f.verifiedLoading.add(ms(full.seconds - hidden.seconds));
  f.program.add(ms(hidden.seconds - bare.seconds - startAndEntry));
  f.perlPeak.add(static_cast<double>(perl.peakKiB));
  f.launcherPeak.add(static_cast<double>(full.peakKiB));
  if (!countersAvailable) return;
  auto millions = [](std::uint64_t count) { return static_cast<double>(count) / 1e6; };
  auto difference = [&](const Run &a, const Run &b) {
    return millions(a.instructions) - millions(b.instructions);
  };
  f.perlInstructions.add(millions(perl.instructions));
  f.launcherInstructions.add(millions(full.instructions));
  f.instructionRatio.add(static_cast<double>(full.instructions) /
                         static_cast<double>(perl.instructions));
  f.beforeRunPerlInstructions.add(millions(bare.instructions));
  f.startAndEntryInstructions.add(difference(empty, emptyBare));
  f.verifiedLoadingInstructions.add(difference(full, hidden));
  f.programInstructions.add(difference(hidden, bare) - difference(empty, emptyBare));
}

void printProgramReport(const Figures &f, const ProgramOptions &options) {
  std::printf("\n%s%s, %d interleaved rounds, %s\n", options.script.c_str(),
              options.argumentText.c_str(), options.rounds,
              getuid() == 0 ? "as root" : "unprivileged");
  std::printf("medians [lowest .. highest, (highest - lowest) / median]\n");
  printSeries("perl, ms", f.perl, "%.1f");
  printSeries("launcher, ms", f.launcher, "%.1f");
  printSeries("ratio launcher / perl", f.ratio, "%.3f");
  printSeries("  before RunPerl, ms", f.beforeRunPerl, "%.1f");
  printSeries("  Perl's start and the entry, ms", f.startAndEntry, "%.1f");
  printSeries("  verified loading, ms", f.verifiedLoading, "%.1f");
  printSeries("  the program, ms", f.program, "%.1f");
  printSeries("peak KiB, perl", f.perlPeak, "%.0f");
  printSeries("peak KiB, launcher", f.launcherPeak, "%.0f");
  if (countersAvailable) {
    printSeries("perl, M user instructions", f.perlInstructions, "%.1f");
    printSeries("launcher, M user instructions", f.launcherInstructions, "%.1f");
    printSeries("ratio launcher / perl", f.instructionRatio, "%.3f");
    printSeries("  before RunPerl, M", f.beforeRunPerlInstructions, "%.1f");
    printSeries("  Perl's start and the entry, M", f.startAndEntryInstructions, "%.1f");
    printSeries("  verified loading, M", f.verifiedLoadingInstructions, "%.1f");
    printSeries("  the program, M", f.programInstructions, "%.1f");
  } else {
    printCountersRefused();
  }
}

}  // namespace

int programBenchmark(int argc, char **argv) {
  ProgramOptions options;
  if (int status = parseProgramOptions(argc, argv, options)) return status;
  Bundles bundles;
  if (!makeBundles(options, bundles)) return 1;
  std::vector<std::string> perlRun = {"/usr/bin/perl", options.script};
  perlRun.insert(perlRun.end(), options.args.begin(), options.args.end());
  checkCounters();

  Figures figures;
  // One run of each first, unmeasured: the page cache and the bundle's
  // first-run costs are the same for all then.
  runOnce(perlRun);
  runOnce(launcherRun(bundles.bundle, options.args));
  for (int round = 0; round < options.rounds; ++round) {
    programRound(figures, perlRun, bundles, options.args);
  }
  printProgramReport(figures, options);
  if (!options.keep) shell("rm -rf " + quoted(options.dir));
  return 0;
}
