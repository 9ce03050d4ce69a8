// SPDX-License-Identifier: ISC
// The launch's private folder and the sealed copies put into it.
#include "loadfolder/loadfolder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace loadfolder {

namespace {

constexpr unsigned kSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL;
// MFD_EXEC (Linux 6.3): lets a system that makes memory files non-executable
// by default still map an XS object from one. Older kernels refuse the flag.
constexpr unsigned kMemoryFileExec = 0x0010U;
constexpr std::size_t kCopyPiece = 1024 * 1024;

// Where folders are made, first usable first: the loader maps code from the
// copies, so never on a noexec mount.
constexpr const char *kParents[] = {"/run", "/dev/shm", "/tmp"};
// The "l" tells a folder that has the lock from those of launchers before
// it, which had none: such a folder may still be in use and is left alone.
constexpr std::string_view kPrefix = "krv-load.l";
constexpr std::size_t kUniqueLength = 6;  // mkdtemp's XXXXXX
// A reclaimer may take a new folder's lock in the moment before its maker
// does; the maker then makes another.
constexpr int kAttempts = 8;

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

const int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;

bool sameFile(const struct stat &a, const struct stat &b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Everything in the folder open as dir, removed without following a link:
// a link is removed as itself, a folder entered through its own descriptor.
void removeContents(int dir) {
  int listing = dup(dir);
  DIR *entries = listing < 0 ? nullptr : fdopendir(listing);
  if (entries == nullptr) {
    if (listing >= 0) close(listing);
    return;
  }
  while (dirent *entry = readdir(entries)) {
    const char *name = entry->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    struct stat status;
    if (fstatat(dir, name, &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(status.st_mode)) {
      int inner = openat(dir, name, kDirectoryFlags);
      if (inner >= 0) {
        removeContents(inner);
        close(inner);
      }
      unlinkat(dir, name, AT_REMOVEDIR);
    } else {
      unlinkat(dir, name, 0);
    }
  }
  closedir(entries);
}

// Removes the folder name of parent, open as dir, when nobody holds its lock
// and the name still leads to it. Takes the lock for good: dir's closing lets go.
void removeIfUnheld(int parent, const char *name, int dir) {
  struct stat opened, named;
  if (flock(dir, LOCK_EX | LOCK_NB) != 0 || fstat(dir, &opened) != 0) return;
  removeContents(dir);
  if (fstatat(parent, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && sameFile(opened, named)) {
    unlinkat(parent, name, AT_REMOVEDIR);
  }
}

bool isFolderName(std::string_view name) {
  return name.size() == kPrefix.size() + kUniqueLength && name.substr(0, kPrefix.size()) == kPrefix;
}

// Whether the descriptor still holds the folder as it was made: a number the
// application closed and reused, or a folder someone removed, is not held.
bool stillHeld(const LaunchFolder &folder) {
  struct stat status;
  return folder.path[0] != '\0' && folder.lock >= 0 && fstat(folder.lock, &status) == 0 &&
         S_ISDIR(status.st_mode) && status.st_dev == folder.device &&
         status.st_ino == folder.inode && status.st_nlink > 0;
}

void forget(LaunchFolder &folder) {
  folder.path[0] = '\0';
  folder.lock = -1;
}

// A new folder in parent, its lock taken before anything is put in it.
bool makeFolderIn(const char *parent, LaunchFolder &folder) {
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    char path[PATH_MAX];
    std::snprintf(path, sizeof path, "%s/%.*sXXXXXX", parent, static_cast<int>(kPrefix.size()),
                  kPrefix.data());
    if (mkdtemp(path) == nullptr) return false;
    int lock = open(path, kDirectoryFlags);
    struct stat opened, named;
    // Held, and still the folder by that name: a reclaimer that took the
    // lock first has removed it, or is removing it.
    if (lock >= 0 && flock(lock, LOCK_SH | LOCK_NB) == 0 && fstat(lock, &opened) == 0 &&
        lstat(path, &named) == 0 && sameFile(opened, named) && opened.st_nlink > 0) {
      std::memcpy(folder.path, path, sizeof path);
      folder.lock = lock;
      folder.device = opened.st_dev;
      folder.inode = opened.st_ino;
      return true;
    }
    if (lock >= 0) close(lock);
  }
  return false;
}

bool makeFolders(const LaunchFolder &folder, const std::string &path) {
  for (std::size_t slash = std::strlen(folder.path) + 1;
       (slash = path.find('/', slash)) != std::string::npos; ++slash) {
    if (mkdir(path.substr(0, slash).c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  return true;
}

}  // namespace

int sealedCopy(int source, off_t size) {
  int copy = memfd_create("krv-load", MFD_CLOEXEC | MFD_ALLOW_SEALING | kMemoryFileExec);
  if (copy < 0 && errno == EINVAL) copy = memfd_create("krv-load", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (copy < 0) return -1;
  if (copyAll(source, copy, size) && fcntl(copy, F_ADD_SEALS, kSeals) == 0 &&
      lseek(copy, 0, SEEK_SET) == 0) {
    return copy;
  }
  close(copy);
  return -1;
}

int sealedBytes(const unsigned char *bytes, std::size_t size) {
  int copy = memfd_create("krv-load", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (copy < 0) return -1;
  std::size_t done = 0;
  while (done < size) {
    ssize_t put = write(copy, bytes + done, size - done);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) break;
    done += static_cast<std::size_t>(put);
  }
  if (done == size && fcntl(copy, F_ADD_SEALS, kSeals) == 0) return copy;
  close(copy);
  return -1;
}

void reclaimFolders(const char *parent) {
  int dir = open(parent, kDirectoryFlags & ~O_NOFOLLOW);
  if (dir < 0) return;
  int listing = dup(dir);
  DIR *entries = listing < 0 ? nullptr : fdopendir(listing);
  if (entries == nullptr) {
    if (listing >= 0) close(listing);
    close(dir);
    return;
  }
  while (dirent *entry = readdir(entries)) {
    if (!isFolderName(entry->d_name)) continue;
    int folder = openat(dir, entry->d_name, kDirectoryFlags);
    if (folder < 0) continue;
    struct stat status;
    if (fstat(folder, &status) == 0 && status.st_uid == geteuid() &&
        (status.st_mode & 07777) == 0700) {
      removeIfUnheld(dir, entry->d_name, folder);
    }
    close(folder);
  }
  closedir(entries);
  close(dir);
}

bool holdFolder(LaunchFolder &folder) {
  if (stillHeld(folder)) return true;
  // Not closed: the number may be the application's own file by now.
  forget(folder);
  for (const char *parent : kParents) {
    struct statvfs mount;
    if (statvfs(parent, &mount) != 0 || (mount.f_flag & ST_NOEXEC) != 0) continue;
    reclaimFolders(parent);
    if (makeFolderIn(parent, folder)) return true;
  }
  return false;
}

// Written beside it and linked into place, so that a name, once there, only
// ever holds the one object.
bool publish(const LaunchFolder &folder, int copy, const std::string &path) {
  struct stat status;
  if (lstat(path.c_str(), &status) == 0) return true;
  if (!makeFolders(folder, path) || fstat(copy, &status) != 0) return false;
  std::string temporary = std::string(folder.path) + "/.copy.XXXXXX";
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

void releaseFolder(LaunchFolder &folder) {
  if (!stillHeld(folder)) {
    forget(folder);
    return;
  }
  close(folder.lock);
  // The lock is free now unless another process of the launch holds it.
  int dir = open(folder.path, kDirectoryFlags);
  struct stat status;
  if (dir >= 0 && fstat(dir, &status) == 0 && status.st_dev == folder.device &&
      status.st_ino == folder.inode) {
    std::string path = folder.path;
    std::size_t slash = path.rfind('/');
    int parent = open(path.substr(0, slash).c_str(), kDirectoryFlags & ~O_NOFOLLOW);
    if (parent >= 0) {
      removeIfUnheld(parent, path.c_str() + slash + 1, dir);
      close(parent);
    }
  }
  if (dir >= 0) close(dir);
  forget(folder);
}

}  // namespace loadfolder
