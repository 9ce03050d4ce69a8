// SPDX-License-Identifier: ISC
// The private folder the XS door's checked copies lie in.
#include <fcntl.h>
#include <ftw.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "runtime/verified_internal.h"

namespace verifiedload {

namespace {

std::string privateFolder;  // "" until the first object of the installation
pid_t folderOwner = 0;

bool makeFolders(const std::string &path) {
  for (std::size_t slash = privateFolder.size() + 1;
       (slash = path.find('/', slash)) != std::string::npos; ++slash) {
    if (mkdir(path.substr(0, slash).c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  return true;
}

}  // namespace

// Made once, by this process, mode 0700 in a folder whose entries only
// their owner may remove; it goes when the process that made it ends.
// Children share it and leave it.
bool makePrivateFolder() {
  if (!privateFolder.empty()) return true;
  for (const char *parent : {"/run", "/dev/shm", "/tmp"}) {
    // The loader maps code from the copies: never from a noexec mount.
    struct statvfs mount;
    if (statvfs(parent, &mount) != 0 || (mount.f_flag & ST_NOEXEC) != 0) continue;
    std::string folder = std::string(parent) + "/krv-load.XXXXXX";
    if (mkdtemp(folder.data()) != nullptr) {
      privateFolder = folder;
      folderOwner = getpid();
      std::atexit(removeCopies);
      return true;
    }
  }
  return false;
}

// Puts the sealed copy at path in the private folder, whole or not at all:
// written beside it and linked into place, so that a name, once there, only
// ever holds the one object. An object already there stays.
bool publish(int copy, const std::string &path) {
  struct stat status;
  if (lstat(path.c_str(), &status) == 0) return true;
  if (!makeFolders(path) || fstat(copy, &status) != 0) return false;
  std::string temporary = privateFolder + "/.copy.XXXXXX";
  int fd = mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return false;
  off_t offset = 0;
  bool written = true;
  while (written && offset < status.st_size) {
    ssize_t sent = sendfile(fd, copy, &offset, static_cast<std::size_t>(status.st_size - offset));
    written = sent > 0 || (sent < 0 && errno == EINTR);
  }
  written = written && fchmod(fd, 0500) == 0;
  written = close(fd) == 0 && written;
  bool linked = written && (link(temporary.c_str(), path.c_str()) == 0 || errno == EEXIST);
  unlink(temporary.c_str());
  return linked;
}

const std::string &privateFolderPath() { return privateFolder; }

void removeCopies() {
  if (privateFolder.empty() || getpid() != folderOwner) return;
  (void)nftw(
      privateFolder.c_str(),
      [](const char *path, const struct stat *, int, struct FTW *) { return remove(path), 0; }, 16,
      FTW_DEPTH | FTW_PHYS);
}

}  // namespace verifiedload
