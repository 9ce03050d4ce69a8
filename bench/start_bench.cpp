// SPDX-License-Identifier: ISC
// Start-up benchmark: generates an installation-like tree, signs it, and times
// the launcher from start to the hand-off over it (with a runtime that returns
// at once), on all processors and on one, beside `openssl dgst -sha3-256 -hmac`
// over the same files in one process and the critical-path bound. Every figure
// is taken round by round, interleaved with the others; the bound spreads the
// bytes over the workers at the per-core rate measured with every worker busy,
// and takes the largest file at the rate of a thread alone, both in the same
// rounds, beside the rates of each Keccak permutation this processor runs (the
// AVX-512 one and libgcrypt's), alone and with every worker busy. Then the
// cost of verified loading, paired (loading.cpp). Instruction counts are shown
// beside the times where the kernel grants performance counters.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/bench.h"
#include "integrity/integrity.h"

namespace {

struct Commands {
  std::vector<std::string> launcher, openssl;
};

// Each permutation on the largest file, with every worker busy and alone.
void permutationRound(StartFigures &f, const Tree &tree, unsigned cpus) {
  for (PermutationRates &rates : f.permutations) {
    rates.busy.add(descriptorRateBusy(rates.hash, tree.largestPath, tree.largest, cpus));
    rates.alone.add(descriptorRate(rates.hash, tree.largestPath, tree.largest));
  }
  if (f.permutations.size() == 2) {
    f.permutationRatioBusy.add(f.permutations[0].busy.values.back() /
                               f.permutations[1].busy.values.back());
    f.permutationRatioAlone.add(f.permutations[0].alone.values.back() /
                                f.permutations[1].alone.values.back());
  }
}

void startRound(StartFigures &f, const Commands &commands, const Tree &tree, int cpus) {
  Run a = runOnce(commands.launcher);
  Run o = runOnce(commands.launcher, true);
  Run r = runOnce(commands.openssl);
  // On the core the launcher was held to: one process on one core each.
  Run rOne = runOnce(commands.openssl, true);
  double busy = poolRate(tree.largestPath, tree.largest, static_cast<unsigned>(cpus));
  double quiet = poolRate(tree.largestPath, tree.largest, 1);
  permutationRound(f, tree, static_cast<unsigned>(cpus));
  // The largest file may run while the other workers are done, at the
  // rate of a thread alone; all bytes spread over the workers run at the
  // rate of each with all of them busy.
  double b = std::max(static_cast<double>(tree.largest) / quiet,
                      static_cast<double>(tree.hashedBytes) / busy / cpus);
  f.all.add(a.seconds);
  f.one.add(o.seconds);
  f.reference.add(r.seconds);
  f.referenceOne.add(rOne.seconds);
  f.allPeak.add(a.peakKiB);
  f.onePeak.add(o.peakKiB);
  f.referencePeak.add(r.peakKiB);
  f.allInstructions.add(a.instructions);
  f.oneInstructions.add(o.instructions);
  f.referenceInstructions.add(r.instructions);
  f.busyRate.add(busy / 1e6);
  f.quietRate.add(quiet / 1e6);
  f.bound.add(b);
  f.ratioAll.add(a.seconds / r.seconds);
  f.ratioOne.add(o.seconds / rOne.seconds);
  f.ratioBound.add(a.seconds / b);
}

StartFigures startRounds(const std::string &dir, const Tree &tree, int cpus, int rounds) {
  Commands commands;
  commands.launcher = {dir + "/krv-launcher"};
  if (getuid() != 0) commands.launcher.push_back("--unpriv");
  commands.openssl = {"/usr/bin/openssl", "dgst", "-sha3-256", "-hmac", installationKey()};
  commands.openssl.insert(commands.openssl.end(), tree.hashed.begin(), tree.hashed.end());

  // Warm the page cache and the binaries.
  runOnce(commands.launcher);
  runOnce(commands.openssl);
  StartFigures figures;
  // The pool registers the launcher's choice first; then each permutation.
  (void)registerGcryptSha3();
  figures.permutations = permutationsHere();
  std::printf("%d rounds, each: launcher on all cpus, on one cpu, openssl on any and on that cpu,"
              " the rates ...\n", rounds);
  std::fflush(stdout);
  for (int round = 0; round < rounds; ++round) startRound(figures, commands, tree, cpus);
  return figures;
}

}  // namespace

int startBenchmark(const StartOptions &options) {
  Profile profile = profileNamed(options.profileName);
  const std::string dir = options.dir.empty() ? "/tmp/krv-bench-" + options.profileName : options.dir;
  shell("rm -rf '" + dir + "'");
  std::printf("generating %s tree in %s ...\n", profile.name, dir.c_str());
  std::fflush(stdout);
  Tree tree = generate(dir, profile);
  shell(std::string(KRV_SIGN_BINARY) + " '" + dir + "' >/dev/null");
  checkCounters();
  const int cpus = cpusAvailable();

  StartFigures figures = startRounds(dir, tree, cpus, options.rounds);
  printStartReport(figures, profile, tree, cpus, options.rounds);
  if (!options.timelineFile.empty()) drawSweep(options.timelineFile, dir, tree, figures, profile, cpus);

  std::vector<LoadingTree> loadings;
  if (!prepareLoadings(loadings, dir, profile.moduleShare)) {
    printLoadingOff();
  } else {
    loadingRounds(loadings, options.loadingRounds);
    printLoadingReport(loadings, options.loadingRounds);
  }
  if (!options.keep) {
    shell("rm -rf '" + dir + "'");
    for (const LoadingTree &loading : loadings) {
      if (!loading.verifiedDir.empty()) shell("rm -rf '" + loading.verifiedDir + "' '" + loading.plainDir + "'");
    }
  }
  return 0;
}
