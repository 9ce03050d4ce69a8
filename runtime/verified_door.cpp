// SPDX-License-Identifier: ISC
// What a door does with a name it was asked for, decided once for every
// door: serve it only from checked bytes, load it as the system's, refuse
// it, or, with nothing there in a folder of DIR, end the load. What serving
// and ending mean is each door's own.
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "runtime/verified_internal.h"

namespace verifiedload {

int openForLoad(const char *path) { return open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK); }

bool isDirectory(int fd) {
  struct stat status;
  return fstat(fd, &status) == 0 && S_ISDIR(status.st_mode);
}

Verdict decideOpened(const char *named, int fd, char (&shown)[PATH_MAX]) {
  switch (fileInInstallation(named, fd, shown)) {
    case Belonging::installation:
      return Verdict::checked;
    case Belonging::system:
      return Verdict::system;
    case Belonging::refused:
      break;
  }
  refuseUnreadable(shown);
}

Verdict decideMissingIn(const char *dir, std::size_t length) {
  return folderInInstallation(dir, length) ? Verdict::endLoad : Verdict::absent;
}

Verdict decideMissing(const char *named, Reach reach) {
  bool inside = false;
  switch (reach) {
    case Reach::anywhere:
      inside = true;
      break;
    case Reach::itsFolder:
      inside = folderOfNameInInstallation(named);
      break;
    case Reach::nearestFolder:
      inside = nearestFolderInInstallation(named);
      break;
  }
  return inside ? Verdict::endLoad : Verdict::absent;
}

Lookup lookUp(const char *named, Reach reach) {
  Lookup found;
  found.fd = openForLoad(named);
  if (found.fd >= 0) {
    found.verdict = decideOpened(named, found.fd, found.shown);
    return found;
  }
  found.error = errno;
  found.verdict = decideMissing(named, reach);
  return found;
}

}  // namespace verifiedload
