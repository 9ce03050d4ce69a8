// SPDX-License-Identifier: ISC
// The status file: each message overwrites the start of an existing file that
// a remote harness provides; the launcher never creates it.
#include "status/status.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "status/messages.h"

namespace {

static_assert(sizeof kStatusFileFirstLine - 1 == 33);

// Opens the status file for reading and writing, emptied as "w+" would, but
// refuses a symbolic link in the last component, anything but a regular file
// and a file with more than one link (EMLINK): the launcher runs as root and
// must not be steered into truncating another file, such as a hard link to
// the signature file, or blocking on a FIFO or device. Returns null with
// errno set.
FILE *openStatusFile() {
  int fd = open(kStatusFilePath, O_RDWR | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat status;
  FILE *stream = nullptr;
  if (fstat(fd, &status) != 0) {
    // errno is fstat's
  } else if (!S_ISREG(status.st_mode)) {
    errno = EINVAL;
  } else if (status.st_nlink != 1) {
    errno = EMLINK;
  } else if (ftruncate(fd, 0) == 0 && fcntl(fd, F_SETFL, 0) == 0) {
    stream = fdopen(fd, "w+");
  }
  if (stream == nullptr) {
    int error = errno;
    close(fd);
    errno = error;
  }
  return stream;
}

}  // namespace

int initStatus() {
  updatestatus = 0;
  struct stat status;
  // A link in the last component counts as present, dangling or not, so that
  // every link there meets the refusal of the open below.
  if (lstat(kStatusFilePath, &status) != 0) {
    if (debugEnabled) std::printf(kTraceNoStatusFile, std::strerror(errno));
    return 0;
  }
  // An earlier "-rs" left a stream with its first line still pending: close it
  // before the file is emptied, so that nothing stale reaches the file later.
  if (statusFile != nullptr) {
    std::fclose(statusFile);
    statusFile = nullptr;
  }
  statusFile = openStatusFile();
  if (statusFile == nullptr) {
    std::printf(kUnopenableStatusFile, kStatusFilePath, std::strerror(errno));
    return 0;
  }
  if (debugEnabled) std::fputs(kTraceStatusFileEnabled, stdout);
  std::fwrite(kStatusFileFirstLine, 1, sizeof kStatusFileFirstLine - 1, statusFile);
  updatestatus = 1;
  return 1;
}
