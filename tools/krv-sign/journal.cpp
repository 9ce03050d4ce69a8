// SPDX-License-Identifier: ISC
// Where the report's lines go: standard output, or, when standard output is
// the journal's stream (a systemd unit), the journal itself, each line once,
// with the priority and the fields an administrator filters on.
#include <sys/stat.h>
#include <syslog.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tools/krv-sign/krv_sign.h"

namespace {

// systemd names the stream it connects to standard output in JOURNAL_STREAM
// ("DEVICE:INODE"); only while standard output is still that stream are the
// lines the journal's to take, and not, say, a pipe the unit's command
// redirected them to.
bool journalIsStandardOutput() {
  const char *stream = std::getenv("JOURNAL_STREAM");
  if (stream == nullptr) return false;
  unsigned long long device = 0, inode = 0;
  char end = '\0';
  if (std::sscanf(stream, "%llu:%llu%c", &device, &inode, &end) != 2) return false;
  struct stat status;
  return fstat(STDOUT_FILENO, &status) == 0 && status.st_dev == device && status.st_ino == inode;
}

int journalState = -1;  // -1 undecided, 0 standard output, 1 the journal

}  // namespace

bool reportingToJournal() {
  if (journalState < 0) journalState = journalIsStandardOutput() ? 1 : 0;
  return journalState == 1;
}

void emitLine(const std::string &line, const char *verdict, const std::string &path, bool error) {
  if (!reportingToJournal()) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    return;
  }
  std::string message = line.substr(0, line.size() - (!line.empty() && line.back() == '\n'));
  int priority = error ? LOG_ERR : LOG_INFO;
  int sent = path.empty()
                 ? sd_journal_send("MESSAGE=%s", message.c_str(), "PRIORITY=%d", priority,
                                   "KRV_VERDICT=%s", verdict, "KRV_INSTALLATION=%s",
                                   reportedInstallation().c_str(), nullptr)
                 : sd_journal_send("MESSAGE=%s", message.c_str(), "PRIORITY=%d", priority,
                                   "KRV_VERDICT=%s", verdict, "KRV_PATH=%s", path.c_str(),
                                   "KRV_INSTALLATION=%s", reportedInstallation().c_str(), nullptr);
  // A journal that cannot take the line still has the stream: nothing is lost.
  if (sent < 0) std::fwrite(line.data(), 1, line.size(), stdout);
}
