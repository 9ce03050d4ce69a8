// SPDX-License-Identifier: ISC
// Start-up benchmark: generates an installation-like tree, signs it, and times
// the launcher from start to the hand-off over it (with a runtime that returns
// at once), on all processors and on one, beside `openssl dgst -sha3-256 -hmac`
// over the same files in one process and the critical-path bound. The host's
// speed drifts from minute to minute, so every figure is taken round by round,
// interleaved with the others, and shown as the median with its spread; the
// bound spreads the bytes over the workers at the per-core rate measured with
// every worker busy, and takes the largest file at the rate of a thread
// alone, both in the same rounds, beside the rates of each Keccak permutation
// this processor runs (the AVX-512 one and libgcrypt's), alone and with every
// worker busy. Then the cost of verified loading, paired: module trees of 2 KB,
// 14 KB and 200 KB modules, each run with the check present and hidden,
// loading and not loading the modules, in the same rounds (more of them than
// of the start: a few MB of modules cost milliseconds against a start's noise),
// and the loads alone as the entry script times them. Instruction counts are
// shown beside the times where the kernel grants performance counters.
//
//   krv-bench [--profile typical|large|onegig|tiny] [--rounds N] [--loading-rounds N]
//             [--dir DIR] [--keep] [--timeline FILE.svg]
#include <fcntl.h>
#include <linux/perf_event.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <tomcrypt.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench.h"
#include "integrity/integrity.h"
#include "krv_settings.h"

namespace {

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

Profile profileNamed(const std::string &name) {
  if (name == "typical") {
    return {"typical", {38 * kMiB, 30 * kMiB, 24 * kMiB, 20 * kMiB, 16 * kMiB, 15 * kMiB}, 30, 2600,
            40, 330};
  }
  if (name == "large") {
    std::vector<std::uint64_t> big;
    for (int i = 0; i < 24; ++i) big.push_back((20 + (i * 7) % 41) * kMiB);
    return {"large", big, 420, 15000, 200, 2400};
  }
  if (name == "onegig") return {"onegig", {1024 * kMiB}, 2, 40, 2, 10};
  // A few seconds in all: shows that the benchmark works, measures nothing.
  if (name == "tiny") return {"tiny", {3 * kMiB, 2 * kMiB}, 4, 60, 2, 10, 20};
  std::fprintf(stderr, "unknown profile %s (typical, large, onegig, tiny)\n", name.c_str());
  std::exit(2);
}

struct Tree {
  std::vector<std::string> hashed;  // files the launcher must verify
  std::uint64_t hashedBytes = 0;
  std::uint64_t largest = 0;
  std::string largestPath;
  int files = 0;
};

std::uint64_t randomState = 0x9e3779b97f4a7c15ull;
std::uint64_t nextRandom() {
  randomState ^= randomState << 13;
  randomState ^= randomState >> 7;
  randomState ^= randomState << 17;
  return randomState;
}
std::uint64_t between(std::uint64_t low, std::uint64_t high) {
  return low + nextRandom() % (high - low + 1);
}

void makeDirs(const std::string &path) {
  for (std::size_t slash = 1; slash != std::string::npos;) {
    slash = path.find('/', slash + 1);
    mkdir(path.substr(0, slash).c_str(), 0755);
  }
}

void writeFile(const std::string &path, std::uint64_t size, const char *prefix = "") {
  makeDirs(path.substr(0, path.rfind('/')));
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::perror(path.c_str());
    std::exit(1);
  }
  static std::vector<std::uint64_t> block(1 << 17);
  std::size_t prefixLength = std::strlen(prefix);
  if (prefixLength && write(fd, prefix, prefixLength) < 0) std::exit(1);
  for (std::uint64_t done = prefixLength; done < size;) {
    for (auto &word : block) word = nextRandom();
    std::size_t piece = std::min<std::uint64_t>(size - done, block.size() * 8);
    if (write(fd, block.data(), piece) != static_cast<ssize_t>(piece)) std::exit(1);
    done += piece;
  }
  close(fd);
}

}  // namespace

void shell(const std::string &command) {
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", command.c_str());
    std::exit(1);
  }
}

void copyFile(const std::string &from, const std::string &to) {
  shell("cp '" + from + "' '" + to + "'");
}

namespace {

Tree generate(const std::string &dir, const Profile &profile) {
  Tree tree;
  auto add = [&](const std::string &path, std::uint64_t size, bool hashed, const char *prefix = "") {
    writeFile(path, size, prefix);
    ++tree.files;
    if (!hashed) return;
    tree.hashed.push_back(path);
    tree.hashedBytes += size;
    if (size > tree.largest) {
      tree.largest = size;
      tree.largestPath = path;
    }
  };
  const std::string lib = dir + "/lib64";
  for (std::size_t i = 0; i < profile.bigObjects.size(); ++i) {
    add(lib + "/libbig" + std::to_string(i) + ".so", profile.bigObjects[i], true);
  }
  for (int i = 0; i < profile.smallObjects; ++i) {
    add(lib + "/perl/auto/Mod" + std::to_string(i % 60) + "/Mod" + std::to_string(i) + ".so",
        between(256 * 1024, 2 * kMiB), true);
  }
  for (int i = 0; i < profile.perlSources; ++i) {
    std::string folder = i % 10 == 0 ? dir + "/bin/lib" : lib + "/perl/KRV/Area" + std::to_string(i % 40) +
                                                          "/Sub" + std::to_string(i % 7);
    add(folder + "/Module" + std::to_string(i) + ".pm", between(1024, 12 * 1024), true);
  }
  for (int i = 0; i < profile.encryptedSources; ++i) {
    add(lib + "/perl/Secret/Hidden" + std::to_string(i) + ".pm", between(2048, 8192), false,
        "use Filter::Crypto::Decrypt;\n");
  }
  const char *others[] = {"README", "notes.txt", "header.h", "manual.pod", "data.json"};
  for (int i = 0; i < profile.otherFiles; ++i) {
    add(lib + "/share/doc" + std::to_string(i % 20) + "/" + std::to_string(i) + others[i % 5],
        between(512, 64 * 1024), false);
  }
  add(dir + "/bin/KRV.pm", 200, true);
  copyFile(KRV_LAUNCHER_BINARY, dir + "/krv-launcher");
  copyFile(KRV_BENCH_RUNTIME, lib + "/libkrv.so");
  tree.hashed.push_back(lib + "/libkrv.so");
  struct stat status;
  stat((lib + "/libkrv.so").c_str(), &status);
  tree.hashedBytes += status.st_size;
  return tree;
}


}  // namespace

// ---- Counting instructions, runs and figures over rounds: shared with the
// program benchmark (bench.h).

// Whether the kernel gives this process hardware counters; the reason when not.
bool countersChecked = false;
bool countersAvailable = false;
std::string countersRefused;

int openInstructionCounter(pid_t pid, bool onExec) {
  perf_event_attr attributes{};
  attributes.size = sizeof attributes;
  attributes.type = PERF_TYPE_HARDWARE;
  attributes.config = PERF_COUNT_HW_INSTRUCTIONS;
  attributes.disabled = 1;
  attributes.enable_on_exec = onExec ? 1 : 0;
  attributes.inherit = 1;  // the workers too
  attributes.exclude_kernel = 1;
  attributes.exclude_hv = 1;
  return static_cast<int>(
      syscall(SYS_perf_event_open, &attributes, pid, -1, -1, PERF_FLAG_FD_CLOEXEC));
}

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

std::uint64_t readCounter(int fd) {
  std::uint64_t count = 0;
  if (fd < 0 || read(fd, &count, sizeof count) != static_cast<ssize_t>(sizeof count)) return 0;
  close(fd);
  return count;
}

// ---- Runs

void holdToOneCpu() {
  cpu_set_t set;
  sched_getaffinity(0, sizeof set, &set);
  int first = 0;
  while (!CPU_ISSET(first, &set)) ++first;
  CPU_ZERO(&set);
  CPU_SET(first, &set);
  sched_setaffinity(0, sizeof set, &set);
}

// Runs argv with stdout and stderr into a file shown only when it fails
// (which fails the benchmark). With oneCpu the child is held to one
// processor. The child waits until its counter is set up, then execs.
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
  std::rewind(output);
  char line[4096];
  while (std::fgets(line, sizeof line, output)) {
    (void)std::sscanf(line, "krv-bench load %lf %lf", &run.loadSeconds, &run.loadCpuSeconds);
  }
  std::fclose(output);
  return run;
}

// ---- Figures over rounds

double Series::at(double fraction) const {
  std::vector<double> sorted = values;
  std::sort(sorted.begin(), sorted.end());
  if (sorted.empty()) return 0;
  return sorted[static_cast<std::size_t>(fraction * (sorted.size() - 1) + 0.5)];
}

double Series::spreadPercent() const {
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

namespace {

std::string installationKey() {
  char key[kKeyTextSize];
  deriveInstallationKey(KRV_KEY_CONSTANT, KRV_KEY_MASK, key);
  return key;
}

// The largest file hashed on `threads` workers of the launcher's own pool at
// once, one copy each: the per-thread rate in bytes per second, with as many
// threads busy as the launcher would have.
double poolRate(const std::string &path, std::uint64_t size, unsigned threads) {
  std::vector<SweepEntry> entries(threads, SweepEntry{path, EntryKind::sharedObject, true, size});
  auto start = std::chrono::steady_clock::now();
  HashPool *pool = startHashing(entries, KRV_KEY_CONSTANT, threads);
  for (std::size_t i = 0; pool != nullptr && i < entries.size(); ++i) {
    if (awaitOutcome(pool, i).status != HashStatus::hashed) pool = nullptr;
  }
  if (pool == nullptr) {
    std::fprintf(stderr, "hashing %s failed\n", path.c_str());
    std::exit(1);
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  finishHashing(pool);
  return static_cast<double>(size) / seconds;
}

// MB/s of one thread hashing path through 64 KiB reads with the hash at a
// registry index: the per-core rate of one descriptor, without the pool.
double descriptorRate(int hash, const std::string &path, std::uint64_t size) {
  std::string key = installationKey();
  std::vector<unsigned char> buffer(64 * 1024);
  auto start = std::chrono::steady_clock::now();
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  hmac_state hmac{};
  bool ok = fd >= 0 && hash >= 0 &&
            hmac_init(&hmac, hash, reinterpret_cast<const unsigned char *>(key.data()),
                      key.size()) == CRYPT_OK;
  for (ssize_t got; ok && (got = read(fd, buffer.data(), buffer.size())) > 0;) {
    ok = hmac_process(&hmac, buffer.data(), static_cast<unsigned long>(got)) == CRYPT_OK;
  }
  unsigned char signature[kSignatureSize];
  unsigned long length = sizeof signature;
  ok = ok && hmac_done(&hmac, signature, &length) == CRYPT_OK;
  if (fd >= 0) close(fd);
  if (!ok) {
    std::fprintf(stderr, "hashing %s with descriptor %d failed\n", path.c_str(), hash);
    std::exit(1);
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return static_cast<double>(size) / seconds / 1e6;
}

// MB/s per thread of `threads` threads hashing path at once, each through
// the hash at a registry index as descriptorRate does.
double descriptorRateBusy(int hash, const std::string &path, std::uint64_t size, unsigned threads) {
  std::vector<double> rates(threads);
  std::vector<std::thread> workers;
  for (unsigned t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] { rates[t] = descriptorRate(hash, path, size); });
  }
  for (std::thread &worker : workers) worker.join();
  double sum = 0;
  for (double rate : rates) sum += rate;
  return sum / threads;
}

// The permutations this processor runs, each with its registry index and the
// per-thread rates of its rounds, alone and with every worker busy.
struct PermutationRates {
  Sha3Permutation permutation;
  int hash;
  Series alone, busy;
};

std::vector<PermutationRates> permutationsHere() {
  std::vector<PermutationRates> here;
  for (Sha3Permutation permutation : {Sha3Permutation::avx512, Sha3Permutation::libgcrypt}) {
    int hash = registerSha3(permutation);
    if (hash >= 0) here.push_back({permutation, hash, {}, {}});
  }
  return here;
}

int cpusAvailable() {
  cpu_set_t set;
  sched_getaffinity(0, sizeof set, &set);
  return CPU_COUNT(&set);
}

// ---- Verified loading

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

struct ModuleTree {
  int modules = 0;
  std::uint64_t bytes = 0;
};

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

}  // namespace

// A copy of the launcher whose exported check cannot be found by name: the
// runtime library then verifies nothing, and all else is the same binary.
// False when there is no check to hide.
bool copyWithoutCheck(const std::string &from, const std::string &to) {
  std::string binary;
  {
    FILE *in = std::fopen(from.c_str(), "rb");
    if (in == nullptr) std::exit(1);
    char piece[65536];
    for (std::size_t got; (got = std::fread(piece, 1, sizeof piece, in)) > 0;) binary.append(piece, got);
    std::fclose(in);
  }
  const std::string name = std::string("krvverifyloaded") + '\0';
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

struct LoadingTree {
  ModuleTree tree;
  std::string verifiedDir, plainDir;
  std::vector<std::string> verifiedLoad, verifiedBare, plainLoad, plainBare;
  Series added;     // ms per MB that verified loading adds, paired in each round
  Series addedCpu;  // the same in processor time, which other load on the machine disturbs less
  Series addedInside;     // the loads alone, timed by the entry script, check present less hidden
  Series addedInsideCpu;  // the same in the process's processor time
};

bool prepareLoading(LoadingTree &loading, const std::string &dir, const ModuleCase &c, int share) {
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

// ---- The timeline of one sweep

struct Bar {
  int lane;
  double start, end;  // seconds from the pool's opening
  std::uint64_t size;
  std::string path;
};

struct Timeline {
  std::vector<Bar> bars;
  double walkEnd = 0, end = 0;
  int lanes = 0;
};

// The sweep as the launcher makes it, in this process: the pool opened, the
// two trees walked into it, every outcome awaited.
Timeline sweepTimeline(const std::string &dir, unsigned threads) {
  Timeline timeline;
  auto origin = std::chrono::steady_clock::now();
  std::int64_t originNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                              origin.time_since_epoch()).count();
  HashPool *pool = openHashing(KRV_KEY_CONSTANT, threads, true);
  if (pool == nullptr) std::exit(1);
  for (const std::string &tree : {dir + "/lib64", dir + "/bin"}) {
    int error = 0;
    if (walkIntoHashing(tree.c_str(), WalkScope::mustCheck, pool, &error) != WalkResult::complete) {
      std::fprintf(stderr, "walking %s failed: %s\n", tree.c_str(), std::strerror(error));
      std::exit(1);
    }
  }
  closeHashing(pool);
  timeline.walkEnd =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - origin).count();
  for (std::size_t i = 0; i < hashingCount(pool); ++i) {
    const HashOutcome &outcome = awaitOutcome(pool, i);
    if (outcome.status != HashStatus::hashed) continue;
    HashTiming timing = hashingTiming(pool, i);
    Bar bar{timing.worker, (timing.startNanoseconds - originNs) / 1e9,
            (timing.endNanoseconds - originNs) / 1e9, hashingEntry(pool, i).size,
            hashingEntry(pool, i).path};
    timeline.lanes = std::max(timeline.lanes, bar.lane + 1);
    timeline.end = std::max(timeline.end, bar.end);
    timeline.bars.push_back(std::move(bar));
  }
  finishHashing(pool);
  return timeline;
}

std::string escaped(const std::string &text) {
  std::string out;
  for (char c : text) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else if (c == '"') out += "&quot;";
    else out += c;
  }
  return out;
}

// One lane per worker, one bar per file hashed (the largest labelled), the
// walk's end and the critical-path bound as lines.
void writeTimeline(const std::string &file, const Timeline &timeline, double bound,
                   double largestSeconds, double spreadSeconds, const std::string &title) {
  constexpr double kLeft = 90, kRight = 30, kTop = 60, kLane = 26, kWidth = 1200;
  constexpr std::size_t kLabelled = 8;
  double span = std::max({timeline.end, bound, timeline.walkEnd}) * 1.05;
  if (span <= 0) span = 1;
  double plot = kWidth - kLeft - kRight;
  auto x = [&](double seconds) { return kLeft + seconds / span * plot; };
  double height = kTop + timeline.lanes * kLane + 70;
  std::vector<std::size_t> bySize(timeline.bars.size());
  for (std::size_t i = 0; i < bySize.size(); ++i) bySize[i] = i;
  std::sort(bySize.begin(), bySize.end(),
            [&](std::size_t a, std::size_t b) { return timeline.bars[a].size > timeline.bars[b].size; });
  bySize.resize(std::min(bySize.size(), kLabelled));

  FILE *out = std::fopen(file.c_str(), "w");
  if (out == nullptr) {
    std::perror(file.c_str());
    std::exit(1);
  }
  std::fprintf(out,
               "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%.0f\" height=\"%.0f\" "
               "font-family=\"sans-serif\" font-size=\"11\">\n",
               kWidth, height);
  std::fprintf(out, "<rect width=\"100%%\" height=\"100%%\" fill=\"white\"/>\n");
  std::fprintf(out, "<text x=\"%.0f\" y=\"22\" font-size=\"14\">%s</text>\n", kLeft,
               escaped(title).c_str());
  std::fprintf(out,
               "<text x=\"%.0f\" y=\"40\">%zu files hashed on %d workers in %.3f s; bound %.3f s "
               "(largest file %.3f s, all bytes over the workers %.3f s)</text>\n",
               kLeft, timeline.bars.size(), timeline.lanes, timeline.end, bound, largestSeconds,
               spreadSeconds);
  for (int lane = 0; lane < timeline.lanes; ++lane) {
    double y = kTop + lane * kLane;
    std::fprintf(out, "<text x=\"8\" y=\"%.1f\">worker %d</text>\n", y + kLane * 0.65, lane);
    std::fprintf(out,
                 "<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" fill=\"#f3f3f3\"/>\n",
                 kLeft, y + 2, plot, kLane - 4);
  }
  for (std::size_t i = 0; i < timeline.bars.size(); ++i) {
    const Bar &bar = timeline.bars[i];
    bool large = std::find(bySize.begin(), bySize.end(), i) != bySize.end();
    double y = kTop + std::max(bar.lane, 0) * kLane;
    double width = std::max(x(bar.end) - x(bar.start), 0.5);
    std::fprintf(out,
                 "<rect x=\"%.2f\" y=\"%.1f\" width=\"%.2f\" height=\"%.1f\" fill=\"%s\" "
                 "stroke=\"white\" stroke-width=\"0.3\"><title>%s, %.2f MB, %.4f s</title></rect>\n",
                 x(bar.start), y + 3, width, kLane - 6, large ? "#2b6cb0" : "#90b4e0",
                 escaped(bar.path).c_str(), bar.size / 1e6, bar.end - bar.start);
    if (large && width > 40) {
      std::string name = bar.path.substr(bar.path.rfind('/') + 1);
      std::fprintf(out,
                   "<text x=\"%.1f\" y=\"%.1f\" fill=\"white\">%s %.0f MB</text>\n", x(bar.start) + 3,
                   y + kLane * 0.65, escaped(name).c_str(), bar.size / 1e6);
    }
  }
  double bottom = kTop + timeline.lanes * kLane;
  auto line = [&](double seconds, const char *colour, const char *label, double labelY) {
    std::fprintf(out,
                 "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"%s\" "
                 "stroke-width=\"2\" stroke-dasharray=\"6,3\"/>\n",
                 x(seconds), kTop - 4, x(seconds), bottom + 4, colour);
    std::fprintf(out, "<text x=\"%.1f\" y=\"%.1f\" fill=\"%s\">%s %.3f s</text>\n", x(seconds) + 3,
                 labelY, colour, label, seconds);
  };
  line(bound, "#c53030", "critical-path bound", bottom + 18);
  line(timeline.walkEnd, "#2f855a", "walk done", bottom + 34);
  for (int tick = 0; tick <= 10; ++tick) {
    double seconds = span * tick / 10;
    std::fprintf(out, "<text x=\"%.1f\" y=\"%.1f\" fill=\"#555\" text-anchor=\"middle\">%.2f</text>\n",
                 x(seconds), bottom + 56, seconds);
  }
  std::fprintf(out, "</svg>\n");
  std::fclose(out);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc > 1 && std::strcmp(argv[1], "--program") == 0) return programBenchmark(argc, argv);
  std::string profileName = "typical", dir, timelineFile;
  int rounds = 9;
  int loadingRounds = 31;
  bool keep = false;
  for (int i = 1; i < argc; ++i) {
    std::string option = argv[i];
    if (option == "--profile" && i + 1 < argc) profileName = argv[++i];
    else if ((option == "--rounds" || option == "--runs") && i + 1 < argc) rounds = std::max(1, std::atoi(argv[++i]));
    else if (option == "--loading-rounds" && i + 1 < argc) loadingRounds = std::max(1, std::atoi(argv[++i]));
    else if (option == "--dir" && i + 1 < argc) dir = argv[++i];
    else if (option == "--timeline" && i + 1 < argc) timelineFile = argv[++i];
    else if (option == "--keep") keep = true;
    else {
      std::fprintf(stderr, "usage: krv-bench [--profile typical|large|onegig|tiny] [--rounds N] "
                           "[--loading-rounds N] [--dir DIR] [--keep] [--timeline FILE.svg]\n");
      return 2;
    }
  }
  Profile profile = profileNamed(profileName);
  if (dir.empty()) dir = "/tmp/krv-bench-" + profileName;
  shell("rm -rf '" + dir + "'");
  std::printf("generating %s tree in %s ...\n", profile.name, dir.c_str());
  std::fflush(stdout);
  Tree tree = generate(dir, profile);
  shell(std::string(KRV_SIGN_BINARY) + " '" + dir + "' >/dev/null");
  checkCounters();
  const int cpus = cpusAvailable();

  std::vector<std::string> launcher = {dir + "/krv-launcher"};
  if (getuid() != 0) launcher.push_back("--unpriv");
  std::vector<std::string> openssl = {"/usr/bin/openssl", "dgst", "-sha3-256", "-hmac", installationKey()};
  openssl.insert(openssl.end(), tree.hashed.begin(), tree.hashed.end());

  // Warm the page cache and the binaries.
  runOnce(launcher);
  runOnce(openssl);
  Series all, one, reference, referenceOne, allInstructions, oneInstructions, referenceInstructions;
  Series allPeak, onePeak, referencePeak, busyRate, quietRate, bound, ratioAll, ratioOne, ratioBound;
  // The pool registers the launcher's choice first; then each permutation.
  (void)registerGcryptSha3();
  std::vector<PermutationRates> permutations = permutationsHere();
  Series permutationRatioBusy, permutationRatioAlone;
  std::printf("%d rounds, each: launcher on all cpus, on one cpu, openssl on any and on that cpu,"
              " the rates ...\n", rounds);
  std::fflush(stdout);
  for (int round = 0; round < rounds; ++round) {
    Run a = runOnce(launcher);
    Run o = runOnce(launcher, true);
    Run r = runOnce(openssl);
    // On the core the launcher was held to: one process on one core each.
    Run rOne = runOnce(openssl, true);
    double busy = poolRate(tree.largestPath, tree.largest, static_cast<unsigned>(cpus));
    double quiet = poolRate(tree.largestPath, tree.largest, 1);
    for (PermutationRates &rates : permutations) {
      rates.busy.add(descriptorRateBusy(rates.hash, tree.largestPath, tree.largest,
                                        static_cast<unsigned>(cpus)));
      rates.alone.add(descriptorRate(rates.hash, tree.largestPath, tree.largest));
    }
    if (permutations.size() == 2) {
      permutationRatioBusy.add(permutations[0].busy.values.back() /
                               permutations[1].busy.values.back());
      permutationRatioAlone.add(permutations[0].alone.values.back() /
                                permutations[1].alone.values.back());
    }
    // The largest file may run while the other workers are done, at the
    // rate of a thread alone; all bytes spread over the workers run at the
    // rate of each with all of them busy.
    double b = std::max(static_cast<double>(tree.largest) / quiet,
                        static_cast<double>(tree.hashedBytes) / busy / cpus);
    all.add(a.seconds);
    one.add(o.seconds);
    reference.add(r.seconds);
    referenceOne.add(rOne.seconds);
    allPeak.add(a.peakKiB);
    onePeak.add(o.peakKiB);
    referencePeak.add(r.peakKiB);
    allInstructions.add(a.instructions);
    oneInstructions.add(o.instructions);
    referenceInstructions.add(r.instructions);
    busyRate.add(busy / 1e6);
    quietRate.add(quiet / 1e6);
    bound.add(b);
    ratioAll.add(a.seconds / r.seconds);
    ratioOne.add(o.seconds / rOne.seconds);
    ratioBound.add(a.seconds / b);
  }

  std::printf("\nprofile %s: %d files, %zu hashed, %.1f MB hashed, largest %.1f MB, %d cpus\n",
              profile.name, tree.files, tree.hashed.size(), tree.hashedBytes / 1e6,
              tree.largest / 1e6, cpus);
  std::printf("sha3-256 permutation the launcher runs here: %s\n",
              sha3PermutationName(sha3Permutation()));
  std::printf("medians of %d interleaved rounds [lowest .. highest, (highest - lowest) / median]\n",
              rounds);
  const struct {
    const char *label;
    const Series &series;
    const char *format;
  } rows[] = {
      {"launcher (all cpus), s", all, "%.3f"},
      {"launcher (one cpu), s", one, "%.3f"},
      {"openssl dgst -sha3-256 -hmac, s", reference, "%.3f"},
      {"openssl, on the launcher's one cpu, s", referenceOne, "%.3f"},
      {"critical-path bound, s", bound, "%.3f"},
      {"sha3-256 per thread, all busy, MB/s", busyRate, "%.0f"},
      {"sha3-256 one thread alone, MB/s", quietRate, "%.0f"},
      {"ratio launcher / openssl", ratioAll, "%.3f"},
      {"ratio launcher one cpu / openssl there", ratioOne, "%.3f"},
      {"ratio launcher / bound", ratioBound, "%.3f"},
      {"peak KiB, launcher (all cpus)", allPeak, "%.0f"},
      {"peak KiB, launcher (one cpu)", onePeak, "%.0f"},
      {"peak KiB, openssl", referencePeak, "%.0f"},
  };
  for (const auto &row : rows) printSeries(row.label, row.series, row.format);
  // Each permutation through its own descriptor, the same file on threads of
  // the benchmark's own, in the same rounds.
  for (const PermutationRates &rates : permutations) {
    std::string name = sha3PermutationName(rates.permutation);
    printSeries((name + " per thread, all busy, MB/s").c_str(), rates.busy, "%.0f");
    printSeries((name + " one thread alone, MB/s").c_str(), rates.alone, "%.0f");
  }
  if (permutations.size() == 2) {
    printSeries("ratio avx512 / libgcrypt, all busy", permutationRatioBusy, "%.3f");
    printSeries("ratio avx512 / libgcrypt, alone", permutationRatioAlone, "%.3f");
  }
  if (countersAvailable) {
    double bytes = static_cast<double>(tree.hashedBytes);
    printSeries("instructions per byte, launcher", allInstructions, "%.1f", 1 / bytes);
    printSeries("instructions per byte, launcher one cpu", oneInstructions, "%.1f", 1 / bytes);
    printSeries("instructions per byte, openssl", referenceInstructions, "%.1f", 1 / bytes);
  } else {
    std::printf("instruction counts: not shown, the kernel refuses performance counters here (%s)\n",
                countersRefused.c_str());
  }
  // LibTomCrypt's own, once: far behind either.
  std::printf("%-40s %10.0f\n", "sha3-256 one thread, LibTomCrypt's, MB/s",
              descriptorRate(register_hash(&sha3_256_desc), tree.largestPath, tree.largest));
  std::fflush(stdout);

  if (!timelineFile.empty()) {
    Timeline timeline = sweepTimeline(dir, static_cast<unsigned>(cpus));
    double largestSeconds = static_cast<double>(tree.largest) / (quietRate.median() * 1e6);
    double spreadSeconds = static_cast<double>(tree.hashedBytes) / (busyRate.median() * 1e6) / cpus;
    writeTimeline(timelineFile, timeline, std::max(largestSeconds, spreadSeconds), largestSeconds,
                  spreadSeconds,
                  std::string("krv-launcher sweep, profile ") + profile.name + ", " +
                      std::to_string(cpus) + " cpus");
    std::printf("timeline of one sweep written to %s\n", timelineFile.c_str());
  }

  // Verified loading, paired round by round.
  std::vector<LoadingTree> loadings(std::size(kModuleCases));
  bool loadingOn = true;
  for (std::size_t i = 0; i < loadings.size() && loadingOn; ++i) {
    loadingOn = prepareLoading(loadings[i], dir + "-modules" + std::to_string(i), kModuleCases[i],
                               profile.moduleShare);
  }
  if (!loadingOn) {
    std::printf("\nverified loading is off in this build: nothing to compare\n");
  } else {
    for (LoadingTree &loading : loadings) {
      runOnce(loading.verifiedLoad);  // warm
      runOnce(loading.plainLoad);
    }
    for (int round = 0; round < loadingRounds; ++round) {
      for (LoadingTree &loading : loadings) loadingRound(loading);
    }
    std::printf("\nverified loading, paired over %d rounds: check present and hidden, modules"
                " loaded and not; added ms per MB loaded\n", loadingRounds);
    for (std::size_t i = 0; i < loadings.size(); ++i) {
      const LoadingTree &loading = loadings[i];
      char label[96];
      std::snprintf(label, sizeof label, "%s (%d, %.1f MB), ms per MB", kModuleCases[i].name,
                    loading.tree.modules, loading.tree.bytes / 1e6);
      printSeries(label, loading.added, "%.1f");
      printSeries("  the same in processor time", loading.addedCpu, "%.1f");
      printSeries("  the loads alone, timed inside", loading.addedInside, "%.1f");
      printSeries("  the loads alone, processor time", loading.addedInsideCpu, "%.1f");
    }
  }
  if (!keep) {
    shell("rm -rf '" + dir + "'");
    for (const LoadingTree &loading : loadings) {
      if (!loading.verifiedDir.empty()) shell("rm -rf '" + loading.verifiedDir + "' '" + loading.plainDir + "'");
    }
  }
  return 0;
}
