// SPDX-License-Identifier: ISC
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
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include <span>

#include "common/common.h"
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

// Whether the real path lies in the installation, under its own name or another.
const std::pair<std::string, std::string> &installationOnItsFileSystem() {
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
std::size_t movedInstallationPrefix(const std::string &path) {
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
bool onInstallationsPath(const std::string &path) {
  return path.size() < installationDirLength &&
         std::strncmp(installationDir, path.c_str(), path.size()) == 0 &&
         installationDir[path.size()] == '/';
}

bool inInstallation(std::string_view path) {
  // DIR itself or a path below it, the common case, without a copy of path.
  if (path.size() + 1 >= installationDirLength &&
      path.compare(0, installationDirLength - 1, installationDir, installationDirLength - 1) == 0 &&
      (path.size() + 1 == installationDirLength || path[installationDirLength - 1] == '/')) {
    return true;
  }
  if (movedInstallationPrefix(std::string(path) + "/") != 0) return true;
  const auto &installation = installationOnItsFileSystem();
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

std::string relativeToInstallation(const char *real) {
  if (underInstallation(real)) return real + installationDirLength;
  if (std::size_t moved = movedInstallationPrefix(real)) return real + moved + 1;
  const auto &installation = installationOnItsFileSystem();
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
        (inInstallation(done.empty() ? "/" : done) || onInstallationsPath(next))) {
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

bool underInstallation(const char *path) {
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
Belonging insideInstallation(const char *named, int fd, char (&shown)[PATH_MAX]) {
  char absolute[PATH_MAX];
  bool haveAbsolute = absoluteName(named, absolute);
  realPathOf(fd, shown);
  if (inInstallation(shown)) {
    if (haveAbsolute && underInstallation(absolute) && !hasDotDot(absolute)) {
      std::memcpy(shown, absolute, std::strlen(absolute) + 1);
    }
    return Belonging::installation;
  }
  if (!haveAbsolute) return Belonging::refused;
  Resolution resolution = resolve(absolute);
  // A name that no longer leads where the open went was changed meanwhile.
  if (!resolution.resolved || resolution.real != shown) {
    if (underInstallation(absolute)) std::memcpy(shown, absolute, sizeof shown);
    return Belonging::refused;
  }
  if (resolution.linkInInstallation.empty()) return Belonging::system;
  if (onlyRootCanChange(resolution.real.c_str())) return Belonging::system;
  std::snprintf(shown, sizeof shown, "%s", resolution.linkInInstallation.c_str());
  return Belonging::refused;
}

namespace {

// The bytes the sweep hashed and kept for the file open as fd, found by its
// real path: what was signed, whatever the file holds now. data() is null
// when the sweep kept none (the file came later, or beyond its budget).
std::span<const unsigned char> sweptBytesOf(int fd) {
  if (sweptSourceLookup == nullptr) return {};
  char real[PATH_MAX];
  realPathOf(fd, real);
  std::string relative = real[0] == '/' ? relativeToInstallation(real) : std::string();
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

// Whether the folder at dir (length bytes) is the installation's, for a name
// in it that could not be opened; false when that cannot be told either.
bool folderOfInstallation(const char *dir, std::size_t length) {
  char folder[PATH_MAX];
  if (length == 0 || length >= sizeof folder) return false;
  std::memcpy(folder, dir, length);
  folder[length] = '\0';
  int fd = openForLoad(folder);
  if (fd < 0) return false;
  char shown[PATH_MAX];
  bool inside = insideInstallation(folder, fd, shown) != Belonging::system;
  close(fd);
  return inside;
}

bool inFolderOfInstallation(const char *path) {
  const char *slash = std::strrchr(path, '/');
  return slash != nullptr &&
         folderOfInstallation(path, slash == path ? 1 : static_cast<std::size_t>(slash - path));
}

int openForLoad(const char *path) { return open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK); }

bool isDirectory(int fd) {
  struct stat status;
  return fstat(fd, &status) == 0 && S_ISDIR(status.st_mode);
}


}  // namespace verifiedload
