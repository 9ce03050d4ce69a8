// Start-up benchmark: generates an installation-like tree, signs it, and times
// the launcher from start to the hand-off over it (with a runtime that returns
// at once), on all processors and on one, beside `openssl dgst -sha3-256 -hmac`
// over the same files in one process, the critical-path bound, and the one-thread
// rate of each sha3-256 descriptor (Nettle's and LibTomCrypt's own). Then the
// cost of verified loading: a tree of a few hundred modules loaded by the
// real runtime library through the launcher, beside the same load with the
// launcher's check hidden, as added milliseconds per MB of code loaded.
//
//   krv-bench [--profile typical|large|onegig] [--runs N] [--dir DIR] [--keep]
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <tomcrypt.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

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
  std::fprintf(stderr, "unknown profile %s (typical, large, onegig)\n", name.c_str());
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

void shell(const std::string &command) {
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", command.c_str());
    std::exit(1);
  }
}

void copyFile(const std::string &from, const std::string &to) {
  shell("cp '" + from + "' '" + to + "'");
}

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

struct Run {
  double seconds;
  long peakKiB;
};

// Runs argv with stdout and stderr on /dev/null; fails the benchmark on a
// non-zero exit. With oneCpu the child is held to one processor.
Run runOnce(const std::vector<std::string> &argv, bool oneCpu) {
  std::vector<char *> pointers;
  for (const auto &argument : argv) pointers.push_back(const_cast<char *>(argument.c_str()));
  pointers.push_back(nullptr);
  auto start = std::chrono::steady_clock::now();
  // Output goes to a file, shown only when the run fails.
  FILE *output = std::tmpfile();
  pid_t child = fork();
  if (child == 0) {
    dup2(fileno(output), 1);
    dup2(fileno(output), 2);
    if (oneCpu) {
      cpu_set_t set;
      sched_getaffinity(0, sizeof set, &set);
      int first = 0;
      while (!CPU_ISSET(first, &set)) ++first;
      CPU_ZERO(&set);
      CPU_SET(first, &set);
      sched_setaffinity(0, sizeof set, &set);
    }
    execv(pointers[0], pointers.data());
    _exit(127);
  }
  int status = 0;
  struct rusage usage {};
  wait4(child, &status, 0, &usage);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s failed (status %d):\n", argv[0].c_str(), status);
    std::rewind(output);
    char line[4096];
    while (std::fgets(line, sizeof line, output)) std::fputs(line, stderr);
    std::exit(1);
  }
  std::fclose(output);
  return {seconds, usage.ru_maxrss};
}

// The fastest of runs: what noise from the rest of the machine adds least to.
Run fastest(const std::vector<std::string> &argv, int runs) {
  runOnce(argv, false);  // warm the page cache
  Run best = runOnce(argv, false);
  for (int i = 1; i < runs; ++i) {
    Run run = runOnce(argv, false);
    if (run.seconds < best.seconds) best = run;
  }
  return best;
}

Run median(const std::vector<std::string> &argv, bool oneCpu, int runs) {
  runOnce(argv, oneCpu);  // warm the page cache
  std::vector<Run> results;
  for (int i = 0; i < runs; ++i) results.push_back(runOnce(argv, oneCpu));
  std::sort(results.begin(), results.end(),
            [](const Run &a, const Run &b) { return a.seconds < b.seconds; });
  return results[results.size() / 2];
}

std::string installationKey() {
  char key[kKeyTextSize];
  deriveInstallationKey(KRV_KEY_CONSTANT, KRV_KEY_MASK, key);
  return key;
}

// The largest file's hash time on one worker of the launcher's own pool.
double oneThreadHashSeconds(const std::string &path, std::uint64_t size) {
  SweepEntry entry{path, EntryKind::sharedObject, true, size};
  auto start = std::chrono::steady_clock::now();
  HashPool *pool = startHashing(std::span<const SweepEntry>(&entry, 1), KRV_KEY_CONSTANT, 1);
  if (pool == nullptr || awaitOutcome(pool, 0).status != HashStatus::hashed) {
    std::fprintf(stderr, "hashing %s failed\n", path.c_str());
    std::exit(1);
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  finishHashing(pool);
  return seconds;
}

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

// DIR/lib64/perl/Bench/G<g>/M<i>.pm and an entry script that requires them
// all when its last argument is "load", signed, with the real runtime library.
ModuleTree generateModules(const std::string &dir, int count) {
  ModuleTree tree;
  std::string script = "my @modules = (\n";
  for (int i = 0; i < count; ++i) {
    std::string package = "Bench::G" + std::to_string(i % 20) + "::M" + std::to_string(i);
    std::string text = moduleText(package, between(4 * 1024, 24 * 1024));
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
            "  for (@modules) { (my $file = \"$_.pm\") =~ s{::}{/}g; require $file }\n}\n";
  makeDirs(dir + "/bin");
  FILE *entry = std::fopen((dir + "/bin/KRV.pm").c_str(), "w");
  if (entry == nullptr || std::fputs(script.c_str(), entry) < 0 || std::fclose(entry) != 0) std::exit(1);
  copyFile(KRV_LAUNCHER_BINARY, dir + "/krv-launcher");
  copyFile(KRV_REAL_RUNTIME, dir + "/lib64/libkrv.so");
  shell(std::string(KRV_SIGN_BINARY) + " '" + dir + "' >/dev/null");
  return tree;
}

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

// The same tree loaded through the launcher twice: as built, each file read
// once, checked and compiled from its copy, and with the check hidden, as
// Perl loads by path; the same sweep in both.
void benchModuleLoading(const std::string &dir, int runs) {
  ModuleTree tree = generateModules(dir, 400);
  std::string plainDir = dir + "-plain";
  shell("rm -rf '" + plainDir + "' && cp -a '" + dir + "' '" + plainDir + "'");
  if (!copyWithoutCheck(dir + "/krv-launcher", plainDir + "/krv-launcher")) {
    std::printf("\nverified loading is off in this build: nothing to compare\n");
    shell("rm -rf '" + plainDir + "'");
    return;
  }
  std::vector<std::string> verified = {dir + "/krv-launcher"}, plain = {plainDir + "/krv-launcher"};
  if (getuid() != 0) {
    verified.push_back("--unpriv");
    plain.push_back("--unpriv");
  }
  verified.push_back("load");
  plain.push_back("load");
  runs = std::max(runs, 15);
  double verifiedSeconds = fastest(verified, runs).seconds;
  double plainSeconds = fastest(plain, runs).seconds;
  double added = verifiedSeconds - plainSeconds;
  double megabytes = static_cast<double>(tree.bytes) / 1e6;
  std::printf("\nverified loading: %d modules, %.1f MB of Perl loaded through the launcher"
              " (fastest of %d runs)\n",
              tree.modules, megabytes, runs);
  std::printf("%-34s %9.3f\n", "verified, from checked copies", verifiedSeconds);
  std::printf("%-34s %9.3f\n", "check hidden, loaded by path", plainSeconds);
  std::printf("%-34s %9.1f   (%.1f ms per MB)\n", "added by verified loading, ms", added * 1e3,
              added * 1e3 / megabytes);
  shell("rm -rf '" + plainDir + "'");
}

// MB/s of one thread hashing path through 64 KiB reads with the hash at a
// registry index: the per-core rate of one descriptor, without the pool.
double descriptorRate(int hash, const std::string &path, std::uint64_t size) {
  std::string key = installationKey();
  static std::vector<unsigned char> buffer(64 * 1024);
  auto start = std::chrono::steady_clock::now();
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  hmac_state hmac;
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

int cpusAvailable() {
  cpu_set_t set;
  sched_getaffinity(0, sizeof set, &set);
  return CPU_COUNT(&set);
}

}  // namespace

int main(int argc, char **argv) {
  std::string profileName = "typical", dir;
  int runs = 5;
  bool keep = false;
  for (int i = 1; i < argc; ++i) {
    std::string option = argv[i];
    if (option == "--profile" && i + 1 < argc) profileName = argv[++i];
    else if (option == "--runs" && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
    else if (option == "--dir" && i + 1 < argc) dir = argv[++i];
    else if (option == "--keep") keep = true;
    else {
      std::fprintf(stderr, "usage: krv-bench [--profile typical|large|onegig] [--runs N] [--dir DIR] [--keep]\n");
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

  std::vector<std::string> launcher = {dir + "/krv-launcher"};
  if (getuid() != 0) launcher.push_back("--unpriv");
  std::vector<std::string> openssl = {"/usr/bin/openssl", "dgst", "-sha3-256", "-hmac", installationKey()};
  openssl.insert(openssl.end(), tree.hashed.begin(), tree.hashed.end());

  Run all = median(launcher, false, runs);
  Run one = median(launcher, true, runs);
  Run reference = median(openssl, false, runs);
  int cpus = cpusAvailable();
  double largestSeconds = oneThreadHashSeconds(tree.largestPath, tree.largest);
  double rate = static_cast<double>(tree.largest) / largestSeconds;
  double spread = static_cast<double>(tree.hashedBytes) / rate / cpus;
  double bound = std::max(largestSeconds, spread);

  std::printf("profile %s: %d files, %zu hashed, %.1f MB hashed, largest %.1f MB, %d cpus\n",
              profile.name, tree.files, tree.hashed.size(), tree.hashedBytes / 1e6,
              tree.largest / 1e6, cpus);
  std::printf("%-34s %9s %10s\n", "", "seconds", "peak KiB");
  std::printf("%-34s %9.3f %10ld\n", "launcher (all cpus)", all.seconds, all.peakKiB);
  std::printf("%-34s %9.3f %10ld\n", "launcher (one cpu)", one.seconds, one.peakKiB);
  std::printf("%-34s %9.3f %10ld\n", "openssl dgst -sha3-256 -hmac", reference.seconds,
              reference.peakKiB);
  std::printf("%-34s %9.3f\n", "largest file, one thread", largestSeconds);
  std::printf("%-34s %9.3f\n", "hashed bytes / cpus at that rate", spread);
  std::printf("%-34s %9.3f   (%.0f MB/s one thread)\n", "critical-path bound", bound, rate / 1e6);
  std::printf("ratio launcher / openssl          %9.3f\n", all.seconds / reference.seconds);
  std::printf("ratio launcher one cpu / openssl  %9.3f\n", one.seconds / reference.seconds);
  std::printf("ratio launcher / bound            %9.3f\n", all.seconds / bound);
  // The same file on one thread through each descriptor; startHashing above
  // has registered both, libgcrypt's first.
  std::printf("sha3-256 one thread, libgcrypt's  %9.0f MB/s\n",
              descriptorRate(registerGcryptSha3(), tree.largestPath, tree.largest));
  std::printf("sha3-256 one thread, LibTomCrypt's%9.0f MB/s\n",
              descriptorRate(register_hash(&sha3_256_desc), tree.largestPath, tree.largest));
  std::string modulesDir = dir + "-modules";
  shell("rm -rf '" + modulesDir + "'");
  benchModuleLoading(modulesDir, runs);
  if (!keep) shell("rm -rf '" + dir + "' '" + modulesDir + "'");
  return 0;
}
