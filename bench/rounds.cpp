// SPDX-License-Identifier: ISC
// Runs of a command with their times, peak memory and instruction counts, and
// figures over interleaved rounds: the host's speed drifts from minute to
// minute, so every figure is a median of rounds with its spread.
#include <fcntl.h>
#include <linux/perf_event.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench.h"

// Measures one child process at a time and condenses repeated results. runOnce forks, holds the
// child at a pipe while the parent attaches a counter, releases it and returns a Run; callers add
// its fields to Series, which printSeries turns into rows. Call checkCounters before the first
// runOnce whose instructions matter: until then countersAvailable is false and the count stays 0.
// A command that fails ends the whole benchmark.
bool countersAvailable = false;
std::string countersRefused;

namespace {

// Kept apart from countersAvailable, which stays false after a refusal too and so cannot tell
// whether the probe was made.
bool countersChecked = false;

int openInstructionCounter(pid_t pid, bool onExec) {
  perf_event_attr attributes{};
  attributes.size = sizeof attributes;
  attributes.type = PERF_TYPE_HARDWARE;
  attributes.config = PERF_COUNT_HW_INSTRUCTIONS;
  // Starts stopped. With onExec the kernel starts it at the exec, which leaves the child's wait at
  // the pipe uncounted; the probe in checkCounters needs no counting at all.
  attributes.disabled = 1;
  attributes.enable_on_exec = onExec ? 1 : 0;
  attributes.inherit = 1;  // the workers too
  attributes.exclude_kernel = 1;
  attributes.exclude_hv = 1;
  return static_cast<int>(
      syscall(SYS_perf_event_open, &attributes, pid, -1, -1, PERF_FLAG_FD_CLOEXEC));
}

std::uint64_t readCounter(int fd) {
  std::uint64_t count = 0;
  if (fd < 0 || read(fd, &count, sizeof count) != static_cast<ssize_t>(sizeof count)) return 0;
  close(fd);
  return count;
}

void holdToOneCpu() {
  cpu_set_t set;
  sched_getaffinity(0, sizeof set, &set);
  // Takes the lowest processor allowed, as 0 may be outside the mask: from {4, 5, 6} it picks 4.
  // Only the child calls this, so the parent keeps its full mask.
  int first = 0;
  while (!CPU_ISSET(first, &set)) ++first;
  CPU_ZERO(&set);
  CPU_SET(first, &set);
  sched_setaffinity(0, sizeof set, &set);
}

}  // namespace

void checkCounters() {
  if (countersChecked) return;
  countersChecked = true;
  int fd = openInstructionCounter(0, false);
  if (fd < 0) {
    countersRefused = std::strerror(errno);
    return;
  }
  countersAvailable = true;
  close(fd);
}

void printCountersRefused() {
  std::printf("instruction counts: not shown, the kernel refuses performance counters here (%s)\n",
              countersRefused.c_str());
}

int cpusAvailable() {
  cpu_set_t set;
  sched_getaffinity(0, sizeof set, &set);
  return CPU_COUNT(&set);
}

// The child waits until its counter is set up, then execs: the count holds
// the command alone.
Run runOnce(const std::vector<std::string> &argv, bool oneCpu) {
  std::vector<char *> pointers;
  for (const auto &argument : argv) pointers.push_back(const_cast<char *>(argument.c_str()));
  pointers.push_back(nullptr);
  FILE *output = std::tmpfile();
  int go[2];
  if (output == nullptr || pipe2(go, O_CLOEXEC) != 0) std::exit(1);
  auto start = std::chrono::steady_clock::now();
  pid_t child = fork();
  if (child == 0) {
    dup2(fileno(output), 1);
    dup2(fileno(output), 2);
    if (oneCpu) holdToOneCpu();
    char byte;
    // With its own copy of the write end closed, the child reads end of file if the parent dies,
    // and exits instead of waiting forever.
    close(go[1]);
    if (read(go[0], &byte, 1) != 1) _exit(126);
    execv(pointers[0], pointers.data());
    _exit(127);
  }
  close(go[0]);
  int counter = countersAvailable ? openInstructionCounter(child, true) : -1;
  if (write(go[1], "g", 1) != 1) std::exit(1);
  close(go[1]);
  int status = 0;
  struct rusage usage {};
  // wait4 gives the usage of this child, where RUSAGE_CHILDREN would mix in the earlier runs.
  wait4(child, &status, 0, &usage);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::uint64_t instructions = readCounter(counter);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s failed (status %d):\n", argv[0].c_str(), status);
    std::rewind(output);
    char line[4096];
    while (std::fgets(line, sizeof line, output)) std::fputs(line, stderr);
    std::exit(1);
  }
  auto secondsOf = [](const timeval &time) { return time.tv_sec + time.tv_usec / 1e6; };
  Run run = {seconds, usage.ru_maxrss, instructions,
             secondsOf(usage.ru_utime) + secondsOf(usage.ru_stime)};
  // The child wrote through the same file offset, which now stands at the end.
  std::rewind(output);
  char line[4096];
  // Lines that do not match leave the load times as they were.
  while (std::fgets(line, sizeof line, output)) {
    (void)std::sscanf(line, "krv-bench load %lf %lf", &run.loadSeconds, &run.loadCpuSeconds);
  }
  std::fclose(output);
  return run;
}

double Series::at(double fraction) const {
  // Sorts a copy, because callers read values.back() as the latest round. The index rounds to the
  // nearest rank: fraction 0.5 of 9 values gives 4.5, cut to 4, the fifth; of 4 values it gives 2,
  // the upper middle one.
  std::vector<double> sorted = values;
  std::sort(sorted.begin(), sorted.end());
  if (sorted.empty()) return 0;
  return sorted[static_cast<std::size_t>(fraction * (sorted.size() - 1) + 0.5)];
}

double Series::spreadPercent() const {
  // The absolute value keeps the spread positive for negative medians: -3 to -1 around -2 is 100%.
  return median() != 0 ? 100 * (high() - low()) / std::abs(median()) : 0;
}

void printSeries(const char *label, const Series &series, const char *format, double scale) {
  char median[32], low[32], high[32];
  std::snprintf(median, sizeof median, format, series.median() * scale);
  std::snprintf(low, sizeof low, format, series.low() * scale);
  std::snprintf(high, sizeof high, format, series.high() * scale);
  std::printf("%-40s %10s   [%s .. %s, spread %.0f%%]\n", label, median, low, high,
              series.spreadPercent());
}
