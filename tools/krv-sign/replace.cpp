// SPDX-License-Identifier: ISC
// The replacement of a file krv-sign writes (krv.sig, the state, the
// metrics): a temporary file beside it, flushed to disk and renamed over it,
// so that no reader ever sees a partial file and a failure leaves the old one
// as it was; and the release signature a new krv.sig outdates.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/common.h"
#include "tools/krv-sign/krv_sign.h"
#include "tools/krv-sign/messages.h"

namespace {

bool writeAll(int fd, const std::string &data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t wrote = write(fd, data.data() + done, data.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    done += static_cast<std::size_t>(wrote);
  }
  return true;
}

}  // namespace

void replaceFile(const std::string &path, const std::string &shown, const std::string &content,
                 mode_t mode) {
  std::size_t slash = path.rfind('/');
  std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  std::size_t shownSlash = shown.rfind('/');
  std::string shownFolder = shownSlash == std::string::npos ? "." : shown.substr(0, shownSlash);
  while (shownFolder.size() > 1 && shownFolder.back() == '/') shownFolder.pop_back();
  std::string temporary = folder + "." + name + ".XXXXXX";
  int fd = mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) exitUnusable(formatted(kCannotCreateTemporary, shownFolder.c_str()), errno, "");
  bool written = writeAll(fd, content) && fchmod(fd, mode) == 0 && fsync(fd) == 0;
  int error = errno;
  if (close(fd) != 0 && written) {
    written = false;
    error = errno;
  }
  if (written && rename(temporary.c_str(), path.c_str()) != 0) {
    written = false;
    error = errno;
  }
  if (!written) {
    unlink(temporary.c_str());
    exitUnusable(formatted(kCannotWrite, shown.c_str()), error, "");
  }
  int directory = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory < 0 || fsync(directory) != 0) {
    exitUnusable(formatted(kCannotFlush, shownFolder.c_str()), errno, "");
  }
  close(directory);
}

void replaceSignatureFile(const Installation &installation, const std::string &content) {
  replaceFile(installation.resolved + "/" + kSignatureFileName, shownSignatureFile(installation),
              content, 0644);
}

std::optional<std::vector<unsigned char>> currentSignatureFile(const Installation &installation) {
  std::vector<unsigned char> bytes;
  int error = 0;
  if (readSignatureFile(signatureFilePath(installation).c_str(), bytes, &error) !=
      TableLoad::loaded) {
    return std::nullopt;
  }
  return bytes;
}

// A signature of other bytes can no longer match: it goes unless krv.sig
// came out byte for byte as before.
std::string removeStaleReleaseSignature(const Installation &installation,
                                        const std::optional<std::vector<unsigned char>> &previous,
                                        const std::string &content) {
  if (previous && previous->size() == content.size() &&
      std::equal(previous->begin(), previous->end(), content.begin(),
                 [](unsigned char a, char b) { return a == static_cast<unsigned char>(b); })) {
    return {};
  }
  std::string path = signatureFilePath(installation, kReleaseSignatureSuffix);
  std::string shown = shownSignatureFile(installation, kReleaseSignatureSuffix);
  if (unlink(path.c_str()) != 0) {
    if (errno == ENOENT) return {};
    exitUnusable(formatted(kCannotRemoveStale, shown.c_str()), errno, "");
  }
  return formatted(kStaleReleaseRemoved, visibleText(shown).c_str(), kSignatureFileName);
}
