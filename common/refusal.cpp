// SPDX-License-Identifier: ISC
// The door every refused start leaves by: a refusal's outputs in its order,
// then its reason to the system log, next to sudo's, and status 1.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/common.h"
#include "krv_settings.h"

namespace {

// Room for a reason with a few paths in it; a longer one is cut, never
// overrun.
constexpr std::size_t kReasonSize = 4096;

// A control byte from a value (a file name holding a line feed, say) is
// shown as \ooo, so that no record can pass for a second one.
void appendVisible(char *into, std::size_t size, std::size_t *length, const char *text) {
  for (; *text != '\0' && *length + kVisibleByteMax < size; ++text) {
    *length += appendVisibleByte(into + *length, static_cast<unsigned char>(*text));
  }
  into[*length] = '\0';
}

// The installation directory as far as the start got: myResolvedPath once it
// is resolved, before that the launcher's own folder.
void installationDirectory(char *into, std::size_t size) {
  if (myResolvedPath != nullptr && myResolvedPath[0] != '\0') {
    std::snprintf(into, size, "%s", myResolvedPath);
    return;
  }
  ssize_t length = readlink("/proc/self/exe", into, size - 2);
  if (length <= 0) {
    std::snprintf(into, size, "%s", "(unknown)");
    return;
  }
  into[length] = '\0';
  char *slash = std::strrchr(into, '/');
  if (slash != nullptr) slash[1] = '\0';
}

// The log's socket must never become fd 0, 1 or 2, where output meant for a
// standard stream would reach it: each closed one is held by /dev/null.
bool standardDescriptorsHeld() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    if (open("/dev/null", O_RDWR | O_CLOEXEC) != fd) return false;
  }
  return true;
}

// How long a log that takes nothing may hold a refusal up.
constexpr int kLogWaitMilliseconds = 100;

// Sends text, formatted as syslog(3) formats a record for the local log, to
// /dev/log without blocking: syslog(3) would wait for as long as the log
// takes nothing (a stalled journal, a full queue), and the refusal with it.
// A log that does not take it within the bound goes without the record.
void sendToLog(const char *text) {
  char stamp[32] = "";
  time_t now = time(nullptr);
  struct tm local;
  if (localtime_r(&now, &local) != nullptr) strftime(stamp, sizeof stamp, "%h %e %T", &local);
  char record[3 * kReasonSize];
  int length = std::snprintf(record, sizeof record, "<%d>%s krv-launcher[%d]: %s",
                             LOG_AUTHPRIV | LOG_ERR, stamp, static_cast<int>(getpid()), text);
  if (length <= 0) return;
  auto size = std::min(static_cast<std::size_t>(length), sizeof record - 1);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, "/dev/log", sizeof "/dev/log");
  // A datagram socket, as syslog(3) tries first; a stream one where the log
  // is one, the record then ending in a null byte.
  for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
    int fd = socket(AF_UNIX, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return;
    if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
      bool otherType = errno == EPROTOTYPE;
      close(fd);
      if (otherType) continue;
      return;
    }
    std::size_t sending = size + (type == SOCK_STREAM ? 1 : 0);
    if (send(fd, record, sending, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 &&
        (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd ready{fd, POLLOUT, 0};
      if (poll(&ready, 1, kLogWaitMilliseconds) == 1 && (ready.revents & POLLOUT) != 0) {
        (void)send(fd, record, sending, MSG_NOSIGNAL | MSG_DONTWAIT);
      }
    }
    close(fd);
    return;
  }
}

// One LOG_AUTHPRIV|LOG_ERR record: the installation, the real user id and
// the reason. The connection is opened here and closed again, so nothing of
// it outlives the record.
void logRefusal(const char *reason) {
  if (!KRV_SYSLOG || !standardDescriptorsHeld()) return;
  char directory[4096];
  installationDirectory(directory, sizeof directory);
  char record[2 * kReasonSize];
  std::size_t length = 0;
  appendVisible(record, sizeof record, &length, "refused ");
  appendVisible(record, sizeof record, &length, directory);
  char uid[40];
  std::snprintf(uid, sizeof uid, " for uid %u: ", static_cast<unsigned>(getuid()));
  appendVisible(record, sizeof record, &length, uid);
  appendVisible(record, sizeof record, &length, reason[0] != '\0' ? reason : "no reason given");
  sendToLog(record);
}

}  // namespace

void carryOutRefusal(bool atOnce, const Refusal *refusal, ...) {
  va_list values;
  va_start(values, refusal);
  if (refusal->status != nullptr && refusal->order == RefusalOrder::statusFirst) {
    writeStatus(refusal->status);
  }
  if (refusal->message != nullptr) {
    va_list printed;
    va_copy(printed, values);
    std::vprintf(refusal->message, printed);
    va_end(printed);
  }
  if (refusal->status != nullptr && refusal->order == RefusalOrder::messageFirst) {
    writeStatus(refusal->status);
  }
  char reason[kReasonSize];
  if (std::vsnprintf(reason, sizeof reason, refusal->reason, values) < 0) reason[0] = '\0';
  va_end(values);
  // What the standard streams hold goes out first: the log must not wait for
  // it, nor it for the log.
  std::fflush(nullptr);
  logRefusal(reason);
  if (atOnce) _exit(1);
  std::exit(1);
}
