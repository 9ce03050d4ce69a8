// SPDX-License-Identifier: ISC
// Where verified loading's bytes come from: a file of the installation is
// read once, into memory or into a sealed memory file, and the launcher
// checks that copy.
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>

#include "runtime/verified_internal.h"

namespace verifiedload {

// Perl's own buffered output goes out before a refusal's message.
void flushPerlOutput() {
  auto *my_perl = static_cast<PerlInterpreter *>(PERL_GET_THX);
  if (my_perl != nullptr) PerlIO_flush(nullptr);  // none yet for the entry script
  removeCopies();  // the refusal ends the process at once, past every exit handler
}

void verify(const char *path, int fd) { (void)loadCheck(path, fd, flushPerlOutput); }

[[noreturn]] void refuseUnreadable(const char *path) {
  (void)loadCheck(path, -1, flushPerlOutput);
  std::abort();  // the check never returns for a file it cannot read
}

namespace {

// The bytes the sweep hashed and kept for the file open as fd, found by its
// real path: what was signed, whatever the file holds now. data() is null
// when the sweep kept none (the file came later, or beyond its budget).
std::span<const unsigned char> sweptBytesOf(int fd) {
  if (sweptSourceLookup == nullptr) return {};
  char real[PATH_MAX];
  realPathOf(fd, real);
  std::string relative = real[0] == '/' ? pathInInstallation(real) : std::string();
  if (relative.empty()) return {};
  std::string path = std::string(installationDir, installationDirLength) + relative;
  const unsigned char *bytes = nullptr;
  std::size_t size = 0;
  if (sweptSourceLookup(path.c_str(), &bytes, &size) == 0) return {};
  return {bytes, size};
}

}  // namespace

// Copies the open file fd (closed here) into a checked memory file; a
// failure ends the process.
int checkedCopy(int fd, const char *shown) {
  struct stat status;
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    close(fd);
    refuseUnreadable(shown);  // a FIFO or device inside the installation is never read
  }
  std::span<const unsigned char> swept = sweptBytesOf(fd);
  if (swept.data() != nullptr) {
    close(fd);
    int copy = loadfolder::sealedBytes(swept.data(), swept.size());
    if (copy < 0) refuseUnreadable(shown);
    return copy;
  }
  int copy = loadfolder::sealedCopy(fd, status.st_size);
  close(fd);
  if (copy < 0) refuseUnreadable(shown);
  verify(shown, copy);
  return copy;
}

std::span<unsigned char> sourceBytes(int fd) {
  struct stat status;
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) return {};
  // Up to the size at the open, as the sweep hashes: a writer that keeps
  // extending the file cannot hold the load.
  auto size = static_cast<std::size_t>(status.st_size);
  auto *bytes = static_cast<unsigned char *>(std::malloc(size > 0 ? size : 1));
  if (bytes == nullptr) return {};
  std::size_t done = 0;
  while (done < size) {
    ssize_t got = pread(fd, bytes + done, size - done, static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      std::free(bytes);
      return {};
    }
    if (got == 0) break;  // it shrank since the open: what is there is what is checked
    done += static_cast<std::size_t>(got);
  }
  return {bytes, done};
}

std::span<unsigned char> checkedSource(int fd, const char *shown) {
  struct stat status;
  std::span<const unsigned char> swept;
  if (fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) swept = sweptBytesOf(fd);
  if (swept.data() != nullptr) {
    // Perl's handle owns what it reads and frees it once compiled.
    auto *copy = static_cast<unsigned char *>(std::malloc(swept.size() > 0 ? swept.size() : 1));
    if (copy == nullptr) refuseUnreadable(shown);
    std::memcpy(copy, swept.data(), swept.size());
    return {copy, swept.size()};
  }
  // A FIFO or device inside the installation is never read.
  std::span<unsigned char> bytes = sourceBytes(fd);
  if (bytes.data() == nullptr) refuseUnreadable(shown);
  (void)loadBytesCheck(shown, bytes.data(), bytes.size(), flushPerlOutput);
  return bytes;
}

}  // namespace verifiedload
