// SPDX-License-Identifier: ISC
// The cost of verified loading, paired: module trees of 2 KB, 14 KB and
// 200 KB modules, each run with the check present and hidden, loading and not
// loading the modules, in the same rounds (more of them than of the start: a
// few MB of modules cost milliseconds against a start's noise).
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>
#include <vector>

#include "bench/bench.h"
#include "exports/exports.h"

namespace {

struct ModuleCase {
  const char *name;
  std::uint64_t moduleSize;
  int modules;
};

// About 2 to 6 MB of Perl in each tree.
constexpr ModuleCase kModuleCases[] = {
    {"2 KB modules", 2 * 1024, 1000},
    {"14 KB modules", 14 * 1024, 300},
    {"200 KB modules", 200 * 1024, 30},
};

// A module of about size bytes that compiles to real subroutines.
std::string moduleText(const std::string &package, std::uint64_t size) {
  std::string text = "package " + package + ";\nuse strict;\nuse warnings;\n";
  for (int i = 0; text.size() < size; ++i) {
    std::string n = std::to_string(i);
    text += "\n=head2 helper" + n + "\n\nReturns the sum of the pair, the right one scaled by " + n +
            ", or\nthe pair joined when the left one is false.\n\n=cut\n\n"
            "sub helper" + n + " {\n  my ($left, $right) = @_;\n  my %seen = (left => $left);\n"
            "  return $left + $right * " + n + " if $seen{left};\n  return join ',', $left, $right;\n}\n";
  }
  return text + "1;\n";
}

// DIR/lib64/perl/Bench/G<g>/M<i>.pm, count modules of about moduleSize bytes
// each, and an entry script that requires them all when its last argument is
// "load", signed, with the real runtime library.
ModuleTree generateModules(const std::string &dir, int count, std::uint64_t moduleSize) {
  ModuleTree tree;
  // The script times its own loads, so that the pair compares them without
  // the rest of the start, which the machine's noise swamps for small trees.
  std::string script =
      "use Time::HiRes qw(clock_gettime CLOCK_MONOTONIC CLOCK_PROCESS_CPUTIME_ID);\n"
      "my @modules = (\n";
  for (int i = 0; i < count; ++i) {
    std::string package = "Bench::G" + std::to_string(i % 20) + "::M" + std::to_string(i);
    std::string text = moduleText(package, moduleSize);
    std::string path = dir + "/lib64/perl/Bench/G" + std::to_string(i % 20);
    makeDirs(path);
    FILE *file = std::fopen((path + "/M" + std::to_string(i) + ".pm").c_str(), "w");
    if (file == nullptr || std::fwrite(text.data(), 1, text.size(), file) != text.size() ||
        std::fclose(file) != 0) {
      std::perror(path.c_str());
      std::exit(1);
    }
    script += "  '" + package + "',\n";
    ++tree.modules;
    tree.bytes += text.size();
  }
  script += ");\nif (@ARGV && $ARGV[-1] eq 'load') {\n"
            "  my ($wall, $cpu) = (clock_gettime(CLOCK_MONOTONIC), "
            "clock_gettime(CLOCK_PROCESS_CPUTIME_ID));\n"
            "  for (@modules) { (my $file = \"$_.pm\") =~ s{::}{/}g; require $file }\n"
            "  printf \"krv-bench load %.9f %.9f\\n\", clock_gettime(CLOCK_MONOTONIC) - $wall,\n"
            "    clock_gettime(CLOCK_PROCESS_CPUTIME_ID) - $cpu;\n}\n";
  makeDirs(dir + "/bin");
  FILE *entry = std::fopen((dir + "/bin/KRV.pm").c_str(), "w");
  if (entry == nullptr || std::fputs(script.c_str(), entry) < 0 || std::fclose(entry) != 0) std::exit(1);
  copyFile(KRV_LAUNCHER_BINARY, dir + "/krv-launcher");
  copyFile(KRV_REAL_RUNTIME, dir + "/lib64/libkrv.so");
  shell(std::string(KRV_SIGN_BINARY) + " '" + dir + "' >/dev/null");
  return tree;
}

bool prepareLoading(LoadingTree &loading, const std::string &dir, const ModuleCase &c, int share) {
  loading.name = c.name;
  loading.verifiedDir = dir;
  loading.plainDir = dir + "-plain";
  shell("rm -rf '" + dir + "' '" + loading.plainDir + "'");
  loading.tree = generateModules(dir, std::max(c.modules / share, 1), c.moduleSize);
  shell("cp -a '" + dir + "' '" + loading.plainDir + "'");
  if (!copyWithoutCheck(dir + "/krv-launcher", loading.plainDir + "/krv-launcher")) return false;
  std::vector<std::string> verified = {dir + "/krv-launcher"};
  std::vector<std::string> plain = {loading.plainDir + "/krv-launcher"};
  if (getuid() != 0) {
    verified.push_back("--unpriv");
    plain.push_back("--unpriv");
  }
  loading.verifiedBare = verified;
  loading.plainBare = plain;
  verified.push_back("load");
  plain.push_back("load");
  loading.verifiedLoad = verified;
  loading.plainLoad = plain;
  return true;
}

// One round: the four runs, the loading ones between their bare ones. What
// verified loading adds is the verified load less its bare run, less the same
// difference with the check hidden: the sweep and Perl's start cancel out.
void loadingRound(LoadingTree &loading) {
  Run verifiedBare = runOnce(loading.verifiedBare);
  Run verifiedLoad = runOnce(loading.verifiedLoad);
  Run plainLoad = runOnce(loading.plainLoad);
  Run plainBare = runOnce(loading.plainBare);
  double megabytes = static_cast<double>(loading.tree.bytes) / 1e6;
  auto added = [&](double Run::*figure) {
    double seconds = (verifiedLoad.*figure - verifiedBare.*figure) -
                     (plainLoad.*figure - plainBare.*figure);
    return seconds * 1e3 / megabytes;
  };
  loading.added.add(added(&Run::seconds));
  loading.addedCpu.add(added(&Run::cpuSeconds));
  auto inside = [&](double Run::*figure) {
    return (verifiedLoad.*figure - plainLoad.*figure) * 1e3 / megabytes;
  };
  loading.addedInside.add(inside(&Run::loadSeconds));
  loading.addedInsideCpu.add(inside(&Run::loadCpuSeconds));
}

}  // namespace

bool prepareLoadings(std::vector<LoadingTree> &loadings, const std::string &dir, int share) {
  loadings.assign(std::size(kModuleCases), LoadingTree{});
  for (std::size_t i = 0; i < loadings.size(); ++i) {
    if (!prepareLoading(loadings[i], dir + "-modules" + std::to_string(i), kModuleCases[i], share)) {
      return false;
    }
  }
  return true;
}

void loadingRounds(std::vector<LoadingTree> &loadings, int rounds) {
  for (LoadingTree &loading : loadings) {
    runOnce(loading.verifiedLoad);  // warm
    runOnce(loading.plainLoad);
  }
  for (int round = 0; round < rounds; ++round) {
    for (LoadingTree &loading : loadings) loadingRound(loading);
  }
}

// The runtime library then verifies nothing, and all else is the same binary.
bool copyWithoutCheck(const std::string &from, const std::string &to) {
  std::string binary;
  {
    FILE *in = std::fopen(from.c_str(), "rb");
    if (in == nullptr) std::exit(1);
    char piece[65536];
    for (std::size_t got; (got = std::fread(piece, 1, sizeof piece, in)) > 0;) binary.append(piece, got);
    std::fclose(in);
  }
  const std::string name = std::string(exports::kLoadedFileCheck) + '\0';
  std::size_t at = binary.find(name);
  if (at == std::string::npos) return false;
  binary[at + name.size() - 2] = 'X';
  FILE *out = std::fopen(to.c_str(), "wb");
  if (out == nullptr || std::fwrite(binary.data(), 1, binary.size(), out) != binary.size() ||
      std::fclose(out) != 0 || chmod(to.c_str(), 0755) != 0) {
    std::perror(to.c_str());
    std::exit(1);
  }
  return true;
}
