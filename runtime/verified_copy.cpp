// Where verified loading's bytes come from: a file of the installation is
// read once, into memory or into a sealed memory file, and the launcher
// checks that copy.
#include <fcntl.h>
#include <limits.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>

#include "runtime/verified_internal.h"

namespace verifiedload {

namespace {

constexpr unsigned kSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL;
// MFD_EXEC (Linux 6.3): lets a system that makes memory files non-executable
// by default still map an XS object from one. Older kernels refuse the flag.
constexpr unsigned kMemoryFileExec = 0x0010U;
constexpr std::size_t kCopyPiece = 1024 * 1024;

}  // namespace

// Perl's own buffered output goes out before a refusal's message.
void flushPerlOutput() {
  auto *my_perl = static_cast<PerlInterpreter *>(PERL_GET_THX);
  if (my_perl != nullptr) PerlIO_flush(nullptr);  // none yet for the entry script
}

void verify(const char *path, int fd, long offset) {
  (void)loadCheck(path, fd, offset, flushPerlOutput);
}

[[noreturn]] void refuseUnreadable(const char *path) {
  (void)loadCheck(path, -1, 0, flushPerlOutput);
  std::abort();  // the check never returns for a file it cannot read
}

namespace {

bool writeAll(int fd, const char *data, std::size_t size) {
  while (size > 0) {
    ssize_t wrote = write(fd, data, size);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    data += wrote;
    size -= static_cast<std::size_t>(wrote);
  }
  return true;
}

// The kernel copies: no buffer here, and the bytes never pass through this
// process before they are sealed. At most size bytes, the file's size when it
// was opened: a writer that keeps extending it cannot hold the load, and what
// it added is not in the copy that is checked.
bool copyAll(int from, int to, off_t size) {
  while (size > 0) {
    ssize_t sent = sendfile(to, from, nullptr, std::min<off_t>(size, kCopyPiece));
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0) return false;
    if (sent == 0) return true;
    size -= sent;
  }
  return true;
}

// A sealed memory file holding prefix and then the rest of the open file
// source, up to size bytes; -1 on failure. Once sealed nobody, root
// included, can change it.
int sealedCopy(int source, off_t size, const char *prefix) {
  int copy = memfd_create("krv-load", MFD_CLOEXEC | MFD_ALLOW_SEALING | kMemoryFileExec);
  if (copy < 0 && errno == EINVAL) copy = memfd_create("krv-load", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (copy < 0) return -1;
  if (writeAll(copy, prefix, std::strlen(prefix)) && copyAll(source, copy, size) &&
      fcntl(copy, F_ADD_SEALS, kSeals) == 0 && lseek(copy, 0, SEEK_SET) == 0) {
    return copy;
  }
  close(copy);
  return -1;
}

// The path of the file open as fd, as the kernel names it; "" when unknown.
void realPathOf(int fd, char (&path)[PATH_MAX]) {
  char link[32];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t length = readlink(link, path, sizeof path - 1);
  path[length < 0 ? 0 : length] = '\0';
}

bool underInstallation(const char *path) {
  return std::strncmp(path, installationDir, installationDirLength) == 0;
}

}  // namespace

// Whether the file open as fd belongs to the installation: the name it was
// opened by lies in it (a link inside the installation to a file elsewhere
// is the installation's code too), or the file itself does. A name that
// leaves the installation through ".." does not count. shown gets the path
// to name the file by in a refusal: the absolute name, or the file's own
// path when only that lies in the installation.
bool insideInstallation(const char *named, int fd, char (&shown)[PATH_MAX]) {
  char cwd[PATH_MAX] = "";
  if (named[0] != '/' && getcwd(cwd, sizeof cwd) == nullptr) cwd[0] = '\0';
  while (cwd[0] != '\0' && named[0] == '.' && named[1] == '/') named += 2;
  int length = std::snprintf(shown, sizeof shown, "%s%s%s", cwd, cwd[0] != '\0' ? "/" : "", named);
  bool lexical =
      length > 0 && static_cast<std::size_t>(length) < sizeof shown && underInstallation(shown);
  for (const char *dots = std::strstr(shown, "/.."); lexical && dots != nullptr;
       dots = std::strstr(dots + 1, "/..")) {
    if (dots[3] == '/' || dots[3] == '\0') lexical = false;
  }
  if (lexical) return true;
  realPathOf(fd, shown);
  return underInstallation(shown);
}

// Copies the open file fd (closed here) into a checked memory file, behind
// prefix; a failure ends the process.
int checkedCopy(int fd, const char *shown, const char *prefix) {
  struct stat status;
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    close(fd);
    refuseUnreadable(shown);  // a FIFO or device inside the installation is never read
  }
  int copy = sealedCopy(fd, status.st_size, prefix);
  close(fd);
  if (copy < 0) refuseUnreadable(shown);
  verify(shown, copy, static_cast<long>(std::strlen(prefix)));
  return copy;
}

std::span<unsigned char> checkedSource(int fd, const char *shown) {
  struct stat status;
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    refuseUnreadable(shown);  // a FIFO or device inside the installation is never read
  }
  // Up to the size at the open, as the sweep hashes: a writer that keeps
  // extending the file cannot hold the load.
  auto size = static_cast<std::size_t>(status.st_size);
  auto *bytes = static_cast<unsigned char *>(std::malloc(size > 0 ? size : 1));
  if (bytes == nullptr) refuseUnreadable(shown);
  std::size_t done = 0;
  while (done < size) {
    ssize_t got = pread(fd, bytes + done, size - done, static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) refuseUnreadable(shown);
    if (got == 0) break;  // it shrank since the open: what is there is what is checked
    done += static_cast<std::size_t>(got);
  }
  (void)loadBytesCheck(shown, bytes, done, flushPerlOutput);
  return {bytes, done};
}

int openForLoad(const char *path) { return open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK); }

bool isDirectory(int fd) {
  struct stat status;
  return fstat(fd, &status) == 0 && S_ISDIR(status.st_mode);
}


}  // namespace verifiedload
