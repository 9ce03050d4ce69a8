// SPDX-License-Identifier: ISC
// Preloaded into perl for krv-bundle's recorded run, and only there: notes
// each file the program opens for reading and each folder it lists, so that
// the data a module reads beside itself is bundled however it was opened
// (open in any form, sysopen, a module's CORE::open, a library's fopen).
// Below Perl nothing of the program's own handles is touched: every call
// goes on to libc's as it came, and its result and errno are handed back
// as they were. The record names what was opened by its real path, as the
// kernel knows the descriptor, so relative names and dirfds need no model.
#undef _FORTIFY_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// Where the record goes, copied before the program can change its
// environment. Each line is appended by a descriptor opened for it alone, so
// that the program's own descriptors are numbered as without the recording
// and one that it closes wholesale cannot take the record with it.
char recordPath[PATH_MAX];

__attribute__((constructor)) void findRecord() {
  const char *path = std::getenv("KRV_BUNDLE_RECORD_OPENS");
  if (path != nullptr && path[0] == '/' && std::strlen(path) < sizeof recordPath)
    std::strcpy(recordPath, path);
}

// libc's own function of that name. No function-local statics: their guards
// would bring libstdc++ into perl.
template <typename Function>
Function next(const char *name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

using OpenAt = int (*)(int, const char *, int, ...);

void note(int fd) {
  if (recordPath[0] == '\0' || fd < 0) return;
  const int saved = errno;
  struct stat status {};
  char link[32];
  char path[PATH_MAX];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t length = fstat(fd, &status) == 0 ? readlink(link, path, sizeof path) : -1;
  const char *kind = S_ISDIR(status.st_mode) ? "dir " : S_ISREG(status.st_mode) ? "open " : nullptr;
  if (kind != nullptr && length > 0 && length < static_cast<ssize_t>(sizeof path) && path[0] == '/') {
    static const char digits[] = "0123456789abcdef";
    char line[2 * PATH_MAX + 8];
    std::size_t at = std::strlen(kind);
    std::memcpy(line, kind, at);
    for (ssize_t i = 0; i < length; ++i) {
      line[at++] = digits[static_cast<unsigned char>(path[i]) >> 4];
      line[at++] = digits[static_cast<unsigned char>(path[i]) & 15];
    }
    line[at++] = '\n';
    const int out = next<OpenAt>("openat")(AT_FDCWD, recordPath,
                                           O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (out >= 0) {
      if (write(out, line, at) < 0) {
      }  // a lost line loses one data file, never the program's run
      close(out);
    }
  }
  errno = saved;
}

bool reads(int flags) { return (flags & O_ACCMODE) != O_WRONLY; }

bool reads(const char *mode) {
  return mode != nullptr && (mode[0] == 'r' || std::strchr(mode, '+') != nullptr);
}

// open's mode is there only when the flags create a file.
mode_t modeOf(int flags, va_list arguments) {
  return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(arguments, mode_t) : 0;
}

int noted(int fd, int flags) {
  if (fd >= 0 && reads(flags)) note(fd);
  return fd;
}

}  // namespace

extern "C" {

int open(const char *path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = modeOf(flags, arguments);
  va_end(arguments);
  const auto real = next<int (*)(const char *, int, ...)>("open");
  return noted(real(path, flags, mode), flags);
}

int open64(const char *path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = modeOf(flags, arguments);
  va_end(arguments);
  const auto real = next<int (*)(const char *, int, ...)>("open64");
  return noted(real(path, flags, mode), flags);
}

int openat(int folder, const char *path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = modeOf(flags, arguments);
  va_end(arguments);
  const auto real = next<OpenAt>("openat");
  return noted(real(folder, path, flags, mode), flags);
}

int openat64(int folder, const char *path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = modeOf(flags, arguments);
  va_end(arguments);
  const auto real = next<OpenAt>("openat64");
  return noted(real(folder, path, flags, mode), flags);
}

// The checked forms a fortified caller links to.
int __open_2(const char *path, int flags) {
  const auto real = next<int (*)(const char *, int)>("__open_2");
  return noted(real(path, flags), flags);
}

int __open64_2(const char *path, int flags) {
  const auto real = next<int (*)(const char *, int)>("__open64_2");
  return noted(real(path, flags), flags);
}

int __openat_2(int folder, const char *path, int flags) {
  const auto real = next<int (*)(int, const char *, int)>("__openat_2");
  return noted(real(folder, path, flags), flags);
}

int __openat64_2(int folder, const char *path, int flags) {
  const auto real = next<int (*)(int, const char *, int)>("__openat64_2");
  return noted(real(folder, path, flags), flags);
}

// libc's stdio and opendir open through calls of its own, which no
// preloaded library sees.
FILE *fopen(const char *path, const char *mode) {
  const auto real = next<FILE *(*)(const char *, const char *)>("fopen");
  FILE *file = real(path, mode);
  if (file != nullptr && reads(mode)) note(fileno(file));
  return file;
}

FILE *fopen64(const char *path, const char *mode) {
  const auto real = next<FILE *(*)(const char *, const char *)>("fopen64");
  FILE *file = real(path, mode);
  if (file != nullptr && reads(mode)) note(fileno(file));
  return file;
}

DIR *opendir(const char *path) {
  const auto real = next<DIR *(*)(const char *)>("opendir");
  DIR *listing = real(path);
  if (listing != nullptr) note(dirfd(listing));
  return listing;
}

}  // extern "C"
