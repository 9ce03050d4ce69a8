// SPDX-License-Identifier: ISC
// A bundle's launcher and runtime library are copies of the tools' own at
// the time it was made; an upgrade of the tools refreshes none of them, so a
// check says when they differ.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>

#include "tools/krv-sign/krv_sign.h"

namespace {

// The file krv-bundle names what it wrote in: only a bundle has one.
constexpr char kBundleManifest[] = "krv-bundle.manifest";

// The whole content of a regular file, or nothing when it cannot be read;
// a link is followed only when follow says so.
std::optional<std::string> contentOf(const std::string &path, bool follow) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
  if (fd < 0) return std::nullopt;
  struct stat status;
  std::optional<std::string> content;
  if (fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) {
    content.emplace();
    char piece[65536];
    for (ssize_t got; (got = read(fd, piece, sizeof piece)) != 0;) {
      if (got < 0) {
        content.reset();
        break;
      }
      content->append(piece, static_cast<std::size_t>(got));
    }
  }
  close(fd);
  return content;
}

// The folder the installed tools keep krv-bundle's copies in: under the
// prefix as installed (KRV_TOOLS_PAYLOAD, relative to this program's own
// folder), or beside this program in the build tree.
std::string payloadFolder() {
  char self[PATH_MAX];
  ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) return {};
  std::string folder(self, static_cast<std::size_t>(length));
  folder.erase(folder.rfind('/') + 1);
  std::string installed = folder + KRV_TOOLS_PAYLOAD + "/";
  struct stat status;
  return stat((installed + "krv-launcher").c_str(), &status) == 0 ? installed : folder;
}

}  // namespace

std::vector<Note> staleCopies(const Installation &installation) {
  std::vector<Note> notes;
  struct stat status;
  if (lstat((installation.base + kBundleManifest).c_str(), &status) != 0) return notes;
  const std::string payload = payloadFolder();
  if (payload.empty()) return notes;
  // As krv-bundle lays them out: the build tree keeps libkrv.so beside the launcher.
  bool installed = stat((payload + "lib64/libkrv.so").c_str(), &status) == 0;
  const struct {
    const char *inBundle;
    std::string copy;
  } copies[] = {
      {"krv-launcher", payload + "krv-launcher"},
      {"lib64/libkrv.so", payload + (installed ? "lib64/libkrv.so" : "libkrv.so")},
  };
  for (const auto &copy : copies) {
    // The tools' own may be links within their folder, as the build tree's are.
    std::optional<std::string> tools = contentOf(copy.copy, true);
    if (!tools) continue;  // no copy to compare with
    std::optional<std::string> bundled = contentOf(installation.base + copy.inBundle, false);
    if (bundled == tools) continue;
    char *real = realpath(copy.copy.c_str(), nullptr);
    std::string shownCopy = real != nullptr ? real : copy.copy;
    std::free(real);
    notes.push_back({shownPath(installation, installation.base + copy.inBundle), shownCopy});
  }
  return notes;
}
