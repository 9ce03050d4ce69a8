// SPDX-License-Identifier: ISC
// The benchmarks' rooms: the generated trees (tree.cpp), runs and figures over
// interleaved rounds (rounds.cpp), the hashing rates (hash_rates.cpp), the
// start benchmark's rounds (start_bench.cpp), the verified-loading pairs
// (loading.cpp), the picture of one sweep (timeline.cpp), the printed report
// (report.cpp) and the program benchmark (program_bench.cpp).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "integrity/integrity.h"

// ---- Trees (tree.cpp)

constexpr std::uint64_t kMiB = 1024 * 1024;

struct Profile {
  const char *name;
  std::vector<std::uint64_t> bigObjects;  // sizes of the large shared objects
  int smallObjects;                       // 256 KiB to 2 MiB each
  int perlSources;                        // 1 to 12 KiB each
  int encryptedSources;
  int otherFiles;                         // never hashed
  int moduleShare = 1;                    // the module trees hold 1/moduleShare of their modules
};

/// typical, large, onegig or tiny; any other name ends the benchmark.
Profile profileNamed(const std::string &name);

struct Tree {
  std::vector<std::string> hashed;  // files the launcher must verify
  std::uint64_t hashedBytes = 0;
  std::uint64_t largest = 0;
  std::string largestPath;
  int files = 0;
};

/// An installation-like tree of the profile in dir, with the launcher and a
/// runtime that returns at once; not yet signed.
Tree generate(const std::string &dir, const Profile &profile);

/// Every folder of path, as mkdir -p makes them.
void makeDirs(const std::string &path);

/// Runs a shell command; ends the benchmark when it fails.
void shell(const std::string &command);
void copyFile(const std::string &from, const std::string &to);

// ---- Runs and figures over rounds (rounds.cpp)

struct Run {
  double seconds;
  long peakKiB;
  std::uint64_t instructions;  // 0 where not counted
  double cpuSeconds;           // user and system time of the child and its threads
  // The loads alone, as the entry script timed them ("krv-bench load" line);
  // -1 where it printed none.
  double loadSeconds = -1, loadCpuSeconds = -1;
};

// Whether the kernel gives this process hardware counters (checkCounters
// first); the reason when not.
extern bool countersAvailable;
extern std::string countersRefused;
void checkCounters();
/// The line a report prints in place of the counts.
void printCountersRefused();

/// The processors this process may run on.
int cpusAvailable();

/// Runs argv with stdout and stderr into a file shown only when it fails
/// (which ends the benchmark); with oneCpu held to one processor.
Run runOnce(const std::vector<std::string> &argv, bool oneCpu = false);

struct Series {
  std::vector<double> values;
  void add(double value) { values.push_back(value); }
  double at(double fraction) const;
  double median() const { return at(0.5); }
  double low() const { return at(0); }
  double high() const { return at(1); }
  // (max - min) / median, in per cent: how far the rounds lay apart.
  double spreadPercent() const;
};

/// One row: the label, the median and the range, each through format.
void printSeries(const char *label, const Series &series, const char *format, double scale = 1);

// ---- Hashing rates (hash_rates.cpp)

/// The installation key as openssl's -hmac takes it.
std::string installationKey();

/// Per-thread bytes per second of the launcher's own pool hashing the file at
/// path on `threads` workers at once.
double poolRate(const std::string &path, std::uint64_t size, unsigned threads);

/// MB/s of one thread hashing path with the hash at a registry index, without
/// the pool; descriptorRateBusy: per thread, with `threads` of them at once.
double descriptorRate(int hash, const std::string &path, std::uint64_t size);
double descriptorRateBusy(int hash, const std::string &path, std::uint64_t size, unsigned threads);

/// MB/s of LibTomCrypt's own SHA3-256 on one thread.
double libTomCryptRate(const std::string &path, std::uint64_t size);

// A permutation this processor runs, with its registry index and the
// per-thread rates of its rounds, alone and with every worker busy.
struct PermutationRates {
  Sha3Permutation permutation;
  int hash;
  Series alone, busy;
};

/// The AVX-512 permutation where the processor has it, and libgcrypt's.
std::vector<PermutationRates> permutationsHere();

// ---- The start benchmark (start_bench.cpp)

struct StartOptions {
  std::string profileName = "typical", dir, timelineFile;
  int rounds = 9;
  int loadingRounds = 31;
  bool keep = false;
};

// Every figure of the start benchmark, one value per round.
struct StartFigures {
  Series all, one, reference, referenceOne;             // seconds
  Series allPeak, onePeak, referencePeak;               // KiB
  Series allInstructions, oneInstructions, referenceInstructions;
  Series busyRate, quietRate;                           // the pool's, MB/s per thread
  Series bound, ratioAll, ratioOne, ratioBound;
  std::vector<PermutationRates> permutations;
  Series permutationRatioBusy, permutationRatioAlone;  // avx512 / libgcrypt, when both run
};

/// krv-bench without --program; returns the exit status.
int startBenchmark(const StartOptions &options);

// ---- Verified loading, paired (loading.cpp)

struct ModuleTree {
  int modules = 0;
  std::uint64_t bytes = 0;
};

struct LoadingTree {
  const char *name = "";  // the case, as the report names it
  ModuleTree tree;
  std::string verifiedDir, plainDir;
  std::vector<std::string> verifiedLoad, verifiedBare, plainLoad, plainBare;
  Series added;     // ms per MB that verified loading adds, paired in each round
  Series addedCpu;  // the same in processor time, which other load on the machine disturbs less
  Series addedInside;     // the loads alone, timed by the entry script, check present less hidden
  Series addedInsideCpu;  // the same in the process's processor time
};

/// One module tree per case, beside dir, each with its copy whose check is
/// hidden; false (at the first) when this build has no check to hide.
bool prepareLoadings(std::vector<LoadingTree> &loadings, const std::string &dir, int share);

/// The warm runs, then the rounds, each case in each round.
void loadingRounds(std::vector<LoadingTree> &loadings, int rounds);

/// A copy of the launcher whose exported check cannot be found by name;
/// false when there is no check to hide.
bool copyWithoutCheck(const std::string &from, const std::string &to);

// ---- The picture of one sweep (timeline.cpp)

/// Sweeps dir in this process as the launcher does and draws it into file
/// (SVG) beside the bound from the rounds' median rates.
void drawSweep(const std::string &file, const std::string &dir, const Tree &tree,
               const StartFigures &figures, const Profile &profile, int cpus);

// ---- The report (report.cpp)

void printStartReport(const StartFigures &figures, const Profile &profile, const Tree &tree,
                      int cpus, int rounds);
void printLoadingReport(const std::vector<LoadingTree> &loadings, int rounds);
void printLoadingOff();

// ---- The program benchmark (program_bench.cpp)

/// krv-bench --program SCRIPT ...: a real program bundled and run paired
/// against the system's perl; returns the exit status.
int programBenchmark(int argc, char **argv);
