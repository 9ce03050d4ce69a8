// SPDX-License-Identifier: ISC
// What the start benchmark prints: the tree, then one row per figure as a
// median over the rounds with its range, the hashing rows among them.
#include <cstdio>
#include <string>
#include <vector>

#include "bench/bench.h"
#include "integrity/integrity.h"

// Writes finished figures to standard output, one block for the start and one for verified
// loading. The series were filled round by round before they get here, and printSeries reduces
// each to a row. The one thing measured while printing is the LibTomCrypt rate that ends the start
// block. checkCounters has to run earlier, since countersAvailable picks between the instruction
// rows and the note on their refusal.
void printStartReport(const StartFigures &f, const Profile &profile, const Tree &tree, int cpus,
                      int rounds) {
  std::printf("\nprofile %s: %d files, %zu hashed, %.1f MB hashed, largest %.1f MB, %d cpus\n",
              profile.name, tree.files, tree.hashed.size(), tree.hashedBytes / 1e6,
              tree.largest / 1e6, cpus);
  std::printf("sha3-256 permutation the launcher runs here: %s\n",
              sha3PermutationName(sha3Permutation()));
  std::printf("medians of %d interleaved rounds [lowest .. highest, (highest - lowest) / median]\n",
              rounds);
  // The rows hold references into f, so no series is copied and the table must not outlive the
  // call.
  const struct {
    const char *label;
    const Series &series;
    const char *format;
  } rows[] = {
      {"launcher (all cpus), s", f.all, "%.3f"},
      {"launcher (one cpu), s", f.one, "%.3f"},
      {"openssl dgst -sha3-256 -hmac, s", f.reference, "%.3f"},
      {"openssl, on the launcher's one cpu, s", f.referenceOne, "%.3f"},
      {"critical-path bound, s", f.bound, "%.3f"},
      {"sha3-256 per thread, all busy, MB/s", f.busyRate, "%.0f"},
      {"sha3-256 one thread alone, MB/s", f.quietRate, "%.0f"},
      {"ratio launcher / openssl", f.ratioAll, "%.3f"},
      {"ratio launcher one cpu / openssl there", f.ratioOne, "%.3f"},
      {"ratio launcher / bound", f.ratioBound, "%.3f"},
      {"peak KiB, launcher (all cpus)", f.allPeak, "%.0f"},
      {"peak KiB, launcher (one cpu)", f.onePeak, "%.0f"},
      {"peak KiB, openssl", f.referencePeak, "%.0f"},
  };
  for (const auto &row : rows) printSeries(row.label, row.series, row.format);
  // Each permutation through its own descriptor, the same file on threads of
  // the benchmark's own, in the same rounds.
  for (const PermutationRates &rates : f.permutations) {
    std::string name = sha3PermutationName(rates.permutation);
    printSeries((name + " per thread, all busy, MB/s").c_str(), rates.busy, "%.0f");
    printSeries((name + " one thread alone, MB/s").c_str(), rates.alone, "%.0f");
  }
  // The rounds fill the ratio series only when both permutations registered, AVX-512 first, so a
  // ratio above 1 means AVX-512 was faster.
  if (f.permutations.size() == 2) {
    printSeries("ratio avx512 / libgcrypt, all busy", f.permutationRatioBusy, "%.3f");
    printSeries("ratio avx512 / libgcrypt, alone", f.permutationRatioAlone, "%.3f");
  }
  if (countersAvailable) {
    double bytes = static_cast<double>(tree.hashedBytes);
    // The series hold whole counts and the scale makes them per byte: 3e9 instructions over 150e6
    // bytes print as 20.0.
    printSeries("instructions per byte, launcher", f.allInstructions, "%.1f", 1 / bytes);
    printSeries("instructions per byte, launcher one cpu", f.oneInstructions, "%.1f", 1 / bytes);
    printSeries("instructions per byte, openssl", f.referenceInstructions, "%.1f", 1 / bytes);
  } else {
    printCountersRefused();
  }
  std::printf("%-40s %10.0f\n", "sha3-256 one thread, LibTomCrypt's, MB/s",
              libTomCryptRate(tree.largestPath, tree.largest));
  // Pushes the start figures out before the loading rounds begin, even when standard output is a
  // file or a pipe.
  std::fflush(stdout);
}

void printLoadingReport(const std::vector<LoadingTree> &loadings, int rounds) {
  std::printf("\nverified loading, paired over %d rounds: check present and hidden, modules"
              " loaded and not; added ms per MB loaded\n", rounds);
  for (const LoadingTree &loading : loadings) {
    char label[96];
    // A tree named "2 KB modules" with 1000 modules and 2300000 bytes gives "2 KB modules (1000,
    // 2.3 MB), ms per MB".
    std::snprintf(label, sizeof label, "%s (%d, %.1f MB), ms per MB", loading.name,
                  loading.tree.modules, loading.tree.bytes / 1e6);
    // These are differences between paired runs, so noise can make a value negative.
    printSeries(label, loading.added, "%.1f");
    printSeries("  the same in processor time", loading.addedCpu, "%.1f");
    printSeries("  the loads alone, timed inside", loading.addedInside, "%.1f");
    printSeries("  the loads alone, processor time", loading.addedInsideCpu, "%.1f");
  }
}

void printLoadingOff() {
  std::printf("\nverified loading is off in this build: nothing to compare\n");
}
