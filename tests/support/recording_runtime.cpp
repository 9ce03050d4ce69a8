// A stand-in for libkrv.so that records what the launcher hands to RunPerl:
// every argument and environment entry, the current directory, where fds 1
// and 2 point, the thread count and the launcher's exported state. It writes
// them to the file named by KRVTEST_RECORD and returns KRVTEST_RESULT.
#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <initializer_list>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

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

void putLink(FILE *out, const char *key, const char *link) {
  char target[PATH_MAX];
  ssize_t length = readlink(link, target, sizeof target - 1);
  target[length < 0 ? 0 : length] = '\0';
  putEscaped(out, key, target);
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

}  // namespace

extern "C" int RunPerl(int argc, char **argv, char **env) {
  if (const char *say = std::getenv("KRVTEST_SAY")) {
    if (write(1, say, std::strlen(say)) < 0) return 99;
  }
  const char *path = std::getenv("KRVTEST_RECORD");
  FILE *out = path ? std::fopen(path, "w") : nullptr;
  if (out) {
    std::fprintf(out, "argc %d\n", argc);
    for (int i = 0; argv[i] != nullptr; ++i) putEscaped(out, "argv", argv[i]);
    for (int i = 0; env[i] != nullptr; ++i) putEscaped(out, "env", env[i]);
    char cwd[PATH_MAX];
    putEscaped(out, "cwd", getcwd(cwd, sizeof cwd));
    putLink(out, "fd1", "/proc/self/fd/1");
    putLink(out, "fd2", "/proc/self/fd/2");
    putThreads(out);
    for (const char *name : {"debugEnabled", "isremote", "nofaildeps", "rungui", "updatestatus"}) {
      putStateInt(out, name);
    }
    putStateText(out, "startUpUserName");
    putStateText(out, "myResolvedPath");
    std::fclose(out);
  }
  const char *result = std::getenv("KRVTEST_RESULT");
  return result ? std::atoi(result) : 0;
}
