// SPDX-License-Identifier: ISC
// Where the report's lines go: standard output, or, when standard output is
// the journal's stream (a systemd unit), the journal itself, each line once,
// with the priority and the fields an administrator filters on.
#include <sys/stat.h>
#include <sys/uio.h>
#include <syslog.h>
#include <systemd/sd-journal.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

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

// The unit this process runs in, named in each record as the unit the record
// is about. journald learns a native record's unit from the sender's cgroup
// when it reads the record; a check that has ended by then would leave its
// records out of `journalctl -u`, which also takes a record root sent about
// the unit (OBJECT_SYSTEMD_UNIT). Empty outside a unit.
const std::string &ownUnit() {
  static const std::string unit = [] {
    char *name = nullptr;
    std::string found;
    if (sd_pid_get_unit(0, &name) >= 0 && name != nullptr) found = name;
    std::free(name);
    return found;
  }();
  return unit;
}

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
  std::vector<std::string> fields = {
      "MESSAGE=" + line.substr(0, line.size() - (!line.empty() && line.back() == '\n')),
      "PRIORITY=" + std::to_string(error ? LOG_ERR : LOG_INFO),
      std::string("KRV_VERDICT=") + verdict,
      "KRV_INSTALLATION=" + reportedInstallation()};
  if (!path.empty()) fields.push_back("KRV_PATH=" + path);
  if (!ownUnit().empty()) fields.push_back("OBJECT_SYSTEMD_UNIT=" + ownUnit());
  std::vector<iovec> parts;
  for (std::string &field : fields) parts.push_back({field.data(), field.size()});
  // A journal that cannot take the line still has the stream: nothing is lost.
  if (sd_journal_sendv(parts.data(), static_cast<int>(parts.size())) < 0) {
    std::fwrite(line.data(), 1, line.size(), stdout);
  }
}
