// SPDX-License-Identifier: ISC
// A stand-in for libkrv.so that records what the launcher hands to RunPerl:
// every argument and environment entry, the launcher's own process
// environment, the current directory, where fds 0, 1 and 2 point, the thread
// count, the launcher's exported state and the file this library was loaded
// from. It writes them to the file named by KRVTEST_RECORD and returns
// KRVTEST_RESULT. It writes $KRVTEST_SAY to fd 1 first. When the process
// exits it adds where fds 1 and 2 point then, and writes $KRVTEST_SAY_AT_EXIT
// through the stdio streams stderr and stdout. Once mapped, before anything
// else of it runs, it creates the file named by KRVTEST_LOADED, if set.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/common.h"

extern char **environ;

namespace {

char recordPath[PATH_MAX];

// Shows when the library's constructors run: a library of the installation
// must be checked before any of them does.
__attribute__((constructor)) void markLoaded() {
  if (const char *mark = std::getenv("KRVTEST_LOADED")) {
    int fd = open(mark, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) close(fd);
  }
}

void putEscaped(FILE *out, const char *key, const char *value) {
  std::fputs(key, out);
  std::fputc(' ', out);
  if (value == nullptr) {
    std::fputs("(null)", out);
  } else {
    for (const char *c = value; *c; ++c) {
      if (*c == '\\') {
        std::fputs("\\\\", out);
      } else if (*c == '\n') {
        std::fputs("\\n", out);
      } else {
        std::fputc(*c, out);
      }
    }
  }
  std::fputc('\n', out);
}

std::string linkTarget(const char *link) {
  char target[PATH_MAX];
  ssize_t length = readlink(link, target, sizeof target - 1);
  return std::string(target, length < 0 ? 0 : static_cast<std::size_t>(length));
}

void putThreads(FILE *out) {
  FILE *status = std::fopen("/proc/self/status", "r");
  char line[256];
  while (status && std::fgets(line, sizeof line, status)) {
    if (std::strncmp(line, "Threads:", 8) == 0) std::fprintf(out, "threads %ld\n", std::strtol(line + 8, nullptr, 10));
  }
  if (status) std::fclose(status);
}

void putStateInt(FILE *out, const char *name) {
  auto *value = static_cast<int *>(dlsym(RTLD_DEFAULT, name));
  if (value) std::fprintf(out, "%s %d\n", name, *value);
}

void putStateText(FILE *out, const char *name) {
  auto *value = static_cast<char **>(dlsym(RTLD_DEFAULT, name));
  if (value) putEscaped(out, name, *value);
}

// The launcher's exported state, read by name as the real runtime could: its
// numbers and texts; a stream and the table have nothing to show.
template <typename T>
void putState(FILE *, const char *) {}
template <>
void putState<int>(FILE *out, const char *name) {
  putStateInt(out, name);
}
template <>
void putState<char *>(FILE *out, const char *name) {
  putStateText(out, name);
}

void putLibrary(FILE *out) {
  Dl_info info{};
  char resolved[PATH_MAX];
  if (dladdr(reinterpret_cast<void *>(&putLibrary), &info) != 0 && info.dli_fname != nullptr &&
      realpath(info.dli_fname, resolved) != nullptr) {
    putEscaped(out, "library", resolved);
  }
}

// Runs during exit(), after the launcher has done everything it does once the
// application returned.
void recordAtExit() {
  // Read before the record is opened, which may take a closed fd 1 or 2.
  std::string fd1 = linkTarget("/proc/self/fd/1"), fd2 = linkTarget("/proc/self/fd/2");
  if (FILE *out = std::fopen(recordPath, "a")) {
    putEscaped(out, "exit_fd1", fd1.c_str());
    putEscaped(out, "exit_fd2", fd2.c_str());
    std::fclose(out);
  }
  if (const char *late = std::getenv("KRVTEST_SAY_AT_EXIT")) {
    std::fprintf(stderr, "stderr:%s", late);
    std::fprintf(stdout, "stdout:%s", late);
  }
}

}  // namespace

extern "C" int RunPerl(int argc, char **argv, char **env) {
  if (const char *say = std::getenv("KRVTEST_SAY")) {
    if (write(1, say, std::strlen(say)) < 0) return 99;
  }
  // Read before the record is opened, which may take a closed descriptor.
  std::string fd0 = linkTarget("/proc/self/fd/0"), fd1 = linkTarget("/proc/self/fd/1"),
              fd2 = linkTarget("/proc/self/fd/2");
  const char *path = std::getenv("KRVTEST_RECORD");
  FILE *out = path ? std::fopen(path, "w") : nullptr;
  if (out) {
    std::fprintf(out, "argc %d\n", argc);
    for (int i = 0; argv[i] != nullptr; ++i) putEscaped(out, "argv", argv[i]);
    for (int i = 0; env[i] != nullptr; ++i) putEscaped(out, "env", env[i]);
    for (char **entry = environ; entry && *entry; ++entry) putEscaped(out, "penv", *entry);
    char cwd[PATH_MAX];
    putEscaped(out, "cwd", getcwd(cwd, sizeof cwd));
    putEscaped(out, "fd0", fd0.c_str());
    putEscaped(out, "fd1", fd1.c_str());
    putEscaped(out, "fd2", fd2.c_str());
    putThreads(out);
#define KRV_RECORD_STATE(reset, type, name) putState<type>(out, #name);
    KRV_PROCESS_STATE(KRV_RECORD_STATE)
#undef KRV_RECORD_STATE
    putLibrary(out);
    std::fclose(out);
    std::snprintf(recordPath, sizeof recordPath, "%s", path);
    std::atexit(recordAtExit);
  }
  const char *result = std::getenv("KRVTEST_RESULT");
  return result ? std::atoi(result) : 0;
}
