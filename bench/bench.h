// SPDX-License-Identifier: ISC
// What the benchmarks share: runs of a command with their times, peak memory
// and instruction counts, and figures over interleaved rounds.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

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

/// Runs argv with stdout and stderr into a file shown only when it fails
/// (which ends the benchmark); with oneCpu held to one processor.
Run runOnce(const std::vector<std::string> &argv, bool oneCpu = false);

/// Runs a shell command; ends the benchmark when it fails.
void shell(const std::string &command);
void copyFile(const std::string &from, const std::string &to);

/// A copy of the launcher whose exported check cannot be found by name;
/// false when there is no check to hide.
bool copyWithoutCheck(const std::string &from, const std::string &to);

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

void printSeries(const char *label, const Series &series, const char *format, double scale = 1);

/// krv-bench --program SCRIPT ...: a real program bundled and run paired
/// against the system's perl; returns the exit status.
int programBenchmark(int argc, char **argv);
