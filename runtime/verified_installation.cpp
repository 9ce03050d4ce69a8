// SPDX-License-Identifier: ISC
// What is the installation's: a name is decided by where it leads, never by
// its spelling, through "..", links, bind mounts of DIR and DIR moved since
// the launcher checked it. Every door asks here, and only here.
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/common.h"
#include "runtime/verified_internal.h"

namespace verifiedload {

namespace {

// ---- The installation under another name: a bind mount of DIR or of a
// folder of it shows its files by the mount's path. A path is the
// installation's when, on its file system, it lies below DIR.

struct Mount {
  std::string device;  // major:minor
  std::string root;    // the mounted folder, on its file system
  std::string point;   // where it is mounted
};

// A field of mountinfo, its octal escapes (\040 for a blank) undone.
std::string unescaped(std::string_view field) {
  std::string text;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '3') {
      text += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                (field[i + 3] - '0'));
      i += 3;
    } else {
      text += field[i];
    }
  }
  return text;
}

// The process's mounts, read once: what the application mounts later it
// mounts as root, with code that was checked.
const std::vector<Mount> &mounts() {
  static const std::vector<Mount> table = [] {
    std::vector<Mount> found;
    std::FILE *info = std::fopen("/proc/self/mountinfo", "re");
    if (info == nullptr) return found;
    char *line = nullptr;
    std::size_t capacity = 0;
    while (getline(&line, &capacity, info) > 0) {
      std::string_view rest(line);
      std::string_view fields[5];
      for (std::string_view &field : fields) {
        std::size_t end = rest.find(' ');
        field = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
      }
      found.push_back({std::string(fields[2]), unescaped(fields[3]), unescaped(fields[4])});
    }
    std::free(line);
    std::fclose(info);
    return found;
  }();
  return table;
}

// path as its file system has it: the device and the path below its root,
// through the last mount on the longest folder of path.
std::pair<std::string, std::string> onItsFileSystem(const std::string &path) {
  const Mount *owner = nullptr;
  for (const Mount &mount : mounts()) {
    const std::string &point = mount.point;
    bool below = point == "/" || (path.compare(0, point.size(), point) == 0 &&
                                  (path.size() == point.size() || path[point.size()] == '/'));
    if (below && (owner == nullptr || point.size() >= owner->point.size())) owner = &mount;
  }
  if (owner == nullptr) return {"", path};
  std::string rest = owner->point == "/" ? path : path.substr(owner->point.size());
  std::string inside = owner->root == "/" ? rest : owner->root + rest;
  return {owner->device, inside.empty() ? "/" : inside};
}

// DIR as its file system has it: the device, and the path below its root.
const std::pair<std::string, std::string> &mountedInstallation() {
  static const auto installation =
      onItsFileSystem(std::string(installationDir, installationDirLength - 1));
  return installation;
}

// DIR itself, as it was when the launcher checked it: whoever may rename it
// (its owner in a sticky /tmp, the owner of the folder above) can move it
// while the application runs, and its files stay the installation's under
// any path.
struct Identity {
  dev_t device = 0;
  ino_t inode = 0;
  bool known = false;
};

Identity &installationIdentity() {
  static Identity identity;
  return identity;
}

// The length of the folder of path that is DIR by identity, 0 when none is:
// the folder above each name of path, from the nearest up.
std::size_t movedInstallationIn(const std::string &path) {
  const Identity &identity = installationIdentity();
  if (!identity.known) return 0;
  for (std::size_t end = path.rfind('/'); end != std::string::npos && end > 0;
       end = path.rfind('/', end - 1)) {
    struct stat status;
    if (lstat(path.substr(0, end).c_str(), &status) == 0 && S_ISDIR(status.st_mode) &&
        status.st_dev == identity.device && status.st_ino == identity.inode) {
      return end;
    }
  }
  return 0;
}

// Whether path, without a trailing "/", is DIR or a folder above it: a link
// met there leads DIR's own name elsewhere.
bool onTheWayToInstallation(const std::string &path) {
  return path.size() < installationDirLength &&
         std::strncmp(installationDir, path.c_str(), path.size()) == 0 &&
         installationDir[path.size()] == '/';
}

// Whether the real path lies in the installation, under its own name, a
// mount's, or the one it has since it moved.
bool realPathInInstallation(std::string_view path) {
  // DIR itself or a path below it, the common case, without a copy of path.
  if (path.size() + 1 >= installationDirLength &&
      path.compare(0, installationDirLength - 1, installationDir, installationDirLength - 1) == 0 &&
      (path.size() + 1 == installationDirLength || path[installationDirLength - 1] == '/')) {
    return true;
  }
  if (movedInstallationIn(std::string(path) + "/") != 0) return true;
  const auto &installation = mountedInstallation();
  auto where = onItsFileSystem(std::string(path));
  const std::string &dir = installation.second;
  return !installation.first.empty() && where.first == installation.first &&
         where.second.compare(0, dir.size(), dir) == 0 &&
         (where.second.size() == dir.size() || where.second[dir.size()] == '/' || dir == "/");
}

}  // namespace

void rememberInstallation() {
  struct stat status {};
  Identity &identity = installationIdentity();
  identity.known = stat(installationDir, &status) == 0;
  identity.device = status.st_dev;
  identity.inode = status.st_ino;
}

std::string pathInInstallation(const char *real) {
  if (spelledInInstallation(real)) return real + installationDirLength;
  if (std::size_t moved = movedInstallationIn(real)) return real + moved + 1;
  const auto &installation = mountedInstallation();
  std::string inside = onItsFileSystem(real).second;
  std::size_t skip = installation.second == "/" ? 1 : installation.second.size() + 1;
  return inside.size() > skip ? inside.substr(skip) : "";
}

namespace {

// Where a name leads, resolved as the kernel resolves it when opening: the
// real path, and the first link met in a folder of the installation.
struct Resolution {
  bool resolved = false;
  std::string real;
  std::string linkInInstallation;
};

constexpr int kMaxLinks = 40;  // as the kernel allows

Resolution resolve(const std::string &absolute) {
  Resolution result;
  std::string done;  // resolved so far, without a trailing "/"
  std::string rest = absolute;
  for (int links = 0; !rest.empty();) {
    std::size_t begin = rest.find_first_not_of('/');
    if (begin == std::string::npos) break;
    std::size_t end = rest.find('/', begin);
    std::string part = rest.substr(begin, end - begin);
    rest.erase(0, end == std::string::npos ? rest.size() : end);
    if (part == ".") continue;
    if (part == "..") {
      done.erase(done.empty() ? 0 : done.rfind('/'));
      continue;
    }
    std::string next = done + "/" + part;
    struct stat status;
    if (lstat(next.c_str(), &status) != 0) return result;
    if (!S_ISLNK(status.st_mode)) {
      done = next;
      continue;
    }
    char target[PATH_MAX];
    ssize_t length = readlink(next.c_str(), target, sizeof target - 1);
    if (length <= 0 || ++links > kMaxLinks) return result;
    if (result.linkInInstallation.empty() &&
        (realPathInInstallation(done.empty() ? "/" : done) || onTheWayToInstallation(next))) {
      result.linkInInstallation = next;
    }
    if (target[0] == '/') done.clear();
    rest.insert(0, std::string(target, static_cast<std::size_t>(length)) + "/");
  }
  result.resolved = true;
  result.real = done.empty() ? "/" : done;
  return result;
}

}  // namespace

// Joined by hand: every load asks, and a formatted print costs more than the copy.
bool absoluteName(const char *named, char (&absolute)[PATH_MAX]) {
  std::size_t length = 0;
  if (named[0] != '/') {
    if (getcwd(absolute, sizeof absolute) == nullptr) return false;
    length = std::strlen(absolute);
    while (named[0] == '.' && named[1] == '/') named += 2;
    if (length + 1 >= sizeof absolute) return false;
    absolute[length++] = '/';
  }
  std::size_t rest = std::strlen(named);
  if (length + rest >= sizeof absolute) return false;
  std::memcpy(absolute + length, named, rest + 1);
  return length + rest > 0;
}

namespace {

bool hasDotDot(const char *path) {
  for (const char *dots = std::strstr(path, "/.."); dots != nullptr;
       dots = std::strstr(dots + 1, "/..")) {
    if (dots[3] == '/' || dots[3] == '\0') return true;
  }
  return false;
}

}  // namespace

void realPathOf(int fd, char (&path)[PATH_MAX]) {
  static constexpr char kPrefix[] = "/proc/self/fd/";
  char link[sizeof kPrefix + 12];
  std::memcpy(link, kPrefix, sizeof kPrefix - 1);
  char digits[12];
  int count = 0;
  for (unsigned value = static_cast<unsigned>(fd); count == 0 || value != 0; value /= 10) {
    digits[count++] = static_cast<char>('0' + value % 10);
  }
  for (int i = 0; i < count; ++i) link[sizeof kPrefix - 1 + i] = digits[count - 1 - i];
  link[sizeof kPrefix - 1 + count] = '\0';
  ssize_t length = readlink(link, path, sizeof path - 1);
  path[length < 0 ? 0 : length] = '\0';
}

bool spelledInInstallation(const char *path) {
  return std::strncmp(path, installationDir, installationDirLength) == 0;
}

// The file opened decides first: one whose real path lies in the
// installation is the installation's, whatever name reached it (a "..", a
// linked prefix, a bind mount of DIR shows as DIR here). A file elsewhere is
// the system's, unless the name reached it through a link in a folder of the
// installation: such a link is the installation's code too, and it may lead
// only where nobody but root can change what it finds. shown gets the
// absolute name when it plainly lies in the installation, else the file's
// own path, or for a link the link's.
Belonging fileInInstallation(const char *named, int fd, char (&shown)[PATH_MAX]) {
  char absolute[PATH_MAX];
  bool haveAbsolute = absoluteName(named, absolute);
  realPathOf(fd, shown);
  if (realPathInInstallation(shown)) {
    if (haveAbsolute && spelledInInstallation(absolute) && !hasDotDot(absolute)) {
      std::memcpy(shown, absolute, std::strlen(absolute) + 1);
    }
    return Belonging::installation;
  }
  if (!haveAbsolute) return Belonging::refused;
  Resolution resolution = resolve(absolute);
  // A name that no longer leads where the open went was changed meanwhile.
  if (!resolution.resolved || resolution.real != shown) {
    if (spelledInInstallation(absolute)) std::memcpy(shown, absolute, sizeof shown);
    return Belonging::refused;
  }
  if (resolution.linkInInstallation.empty()) return Belonging::system;
  if (onlyRootCanChange(resolution.real.c_str())) return Belonging::system;
  std::snprintf(shown, sizeof shown, "%s", resolution.linkInInstallation.c_str());
  return Belonging::refused;
}

// Whether the folder at dir (length bytes) is the installation's, for a name
// in it that could not be opened; false when that cannot be told either.
bool folderInInstallation(const char *dir, std::size_t length) {
  char folder[PATH_MAX];
  if (length == 0 || length >= sizeof folder) return false;
  std::memcpy(folder, dir, length);
  folder[length] = '\0';
  int fd = openForLoad(folder);
  if (fd < 0) return false;
  char shown[PATH_MAX];
  bool inside = fileInInstallation(folder, fd, shown) != Belonging::system;
  close(fd);
  return inside;
}

bool folderOfNameInInstallation(const char *path) {
  const char *slash = std::strrchr(path, '/');
  return slash != nullptr &&
         folderInInstallation(path, slash == path ? 1 : static_cast<std::size_t>(slash - path));
}

// Whether a path that could not be opened would lie in the installation:
// decided by the nearest folder above it that is there, so that neither the
// file nor a folder on its way can be put there before the loader looks.
bool nearestFolderInInstallation(const std::string &path) {
  for (std::size_t slash = path.rfind('/'); slash != std::string::npos && slash > 0;
       slash = path.rfind('/', slash - 1)) {
    std::string folder = path.substr(0, slash);
    int fd = openForLoad(folder.c_str());
    if (fd < 0) continue;
    char shown[PATH_MAX];
    bool inside = fileInInstallation(folder.c_str(), fd, shown) != Belonging::system;
    close(fd);
    return inside;
  }
  return false;
}

}  // namespace verifiedload
