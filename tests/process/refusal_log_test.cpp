// SPDX-License-Identifier: ISC
// Every refused start leaves one record in the system log (facility authpriv,
// priority err, identity krv-launcher) naming the installation, the real user
// id and the reason; a normal start leaves none. The records are caught on a
// datagram socket that a private mount namespace shows the launcher as
// /dev/log; everything else of /dev is the host's own, bound in. A build
// with KRV_SYSLOG=OFF must send none at all.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "integrity/messages.h"
#include "krv_settings.h"
#include "launcher/messages.h"
#include "tests/support/harness.h"
#include "tests/support/not_listed.h"

namespace {

using krvtest::formatted;
using krvtest::Installation;
using krvtest::RunOptions;
using krvtest::RunResult;

constexpr unsigned kUnprivileged = krvtest::kUnprivilegedUid;

bool writeText(const std::string &path, const std::string &text) {
  int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  return close(fd) == 0 && written;
}

// A stand-in for /dev: the host's entries (bound in by the child) and a
// socket of the test's own as "log".
struct LogCapture {
  krvtest::TempDir scratch;
  std::string dev = scratch.path + "/dev";
  std::vector<std::string> bound;  // entries to bind from the host's /dev
  int socket = -1;
  std::string failure;

  LogCapture() {
    mkdir(dev.c_str(), 0755);
    chmod(dev.c_str(), 0755);
    DIR *host = opendir("/dev");
    if (host == nullptr) {
      failure = std::string("cannot list /dev: ") + std::strerror(errno);
      return;
    }
    while (dirent *entry = readdir(host)) {
      std::string name = entry->d_name;
      if (name == "." || name == ".." || name == "log") continue;
      std::string from = "/dev/" + name, to = dev + "/" + name;
      struct stat status;
      if (lstat(from.c_str(), &status) != 0) continue;
      if (S_ISLNK(status.st_mode)) {
        char target[4096];
        ssize_t length = readlink(from.c_str(), target, sizeof target - 1);
        if (length > 0 && symlink(std::string(target, length).c_str(), to.c_str()) == 0) continue;
      } else if (S_ISDIR(status.st_mode) ? mkdir(to.c_str(), 0755) == 0
                                         : close(open(to.c_str(), O_CREAT | O_WRONLY, 0644)) == 0) {
        bound.push_back(name);
        continue;
      }
      failure = "cannot make a stand-in for " + from;
    }
    closedir(host);
    socket = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string path = dev + "/log";
    if (path.size() >= sizeof address.sun_path) {
      failure = "socket path too long: " + path;
      return;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (socket < 0 || bind(socket, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        chmod(path.c_str(), 0666) != 0) {
      failure = std::string("cannot bind the log socket: ") + std::strerror(errno);
    }
  }
  ~LogCapture() {
    if (socket >= 0) close(socket);
  }
  LogCapture(const LogCapture &) = delete;
  LogCapture &operator=(const LogCapture &) = delete;

  // In the child, before exec: a mount namespace of its own (inside a user
  // namespace of its own when not root) in which the stand-in is /dev; then,
  // when asked, the real and effective uid become the unprivileged one.
  // Says on standard error what failed.
  bool enter(bool dropToUnprivileged) const {
    auto failed = [](const char *what) {
      std::fprintf(stderr, "%s: %s\n", what, std::strerror(errno));
      return false;
    };
    uid_t uid = getuid();
    gid_t gid = getgid();
    if (uid == 0) {
      if (unshare(CLONE_NEWNS) != 0) return failed("unshare(CLONE_NEWNS)");
    } else {
      if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return failed("unshare(CLONE_NEWUSER)");
      if (!writeText("/proc/self/setgroups", "deny") ||
          !writeText("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
          !writeText("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1")) {
        return failed("user namespace maps");
      }
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return failed("private /");
    for (const std::string &name : bound) {
      std::string from = "/dev/" + name, to = dev + "/" + name;
      if (mount(from.c_str(), to.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
        return failed(from.c_str());
      }
    }
    if (mount(dev.c_str(), "/dev", nullptr, MS_BIND | MS_REC, nullptr) != 0) return failed("/dev");
    if (dropToUnprivileged && uid == 0) {
      if (setgroups(0, nullptr) != 0 || setresgid(kUnprivileged, kUnprivileged, kUnprivileged) != 0 ||
          setresuid(kUnprivileged, kUnprivileged, kUnprivileged) != 0) {
        return failed("dropping to the unprivileged uid");
      }
    }
    return true;
  }

  // The records sent so far, taken off the socket.
  std::vector<std::string> records() const {
    std::vector<std::string> taken;
    char buffer[16384];
    for (;;) {
      ssize_t got = recv(socket, buffer, sizeof buffer, MSG_DONTWAIT);
      if (got < 0) break;
      taken.emplace_back(buffer, static_cast<std::size_t>(got));
    }
    return taken;
  }
};

// Why no capture can be made here, or "".
std::string captureUnavailable(const LogCapture &capture) {
  if (!capture.failure.empty()) return capture.failure;
  RunOptions options;
  options.childSetup = [&capture] { return capture.enter(false); };
  RunResult probe = krvtest::runCommand({"/bin/true"}, options);
  if (probe.exitCode == 0) return "";
  return "no private mount namespace with its own /dev/log: " + probe.err;
}

// The text after the "<PRI>TIMESTAMP krv-launcher[PID]: " that syslog(3)
// puts before it, checked on the way.
std::string message(const std::string &record) {
  EXPECT_EQ(record.rfind("<83>", 0), 0u) << record;  // LOG_AUTHPRIV | LOG_ERR
  std::size_t identity = record.find(" krv-launcher[");
  std::size_t end = record.find("]: ", identity);
  EXPECT_NE(identity, std::string::npos) << record;
  if (identity == std::string::npos || end == std::string::npos) return record;
  return record.substr(end + 3);
}

// A reason as the record shows it: a line feed in a value (a file's name)
// as \012, so that a name cannot make the record pass for two.
std::string shownInRecord(std::string reason) {
  for (std::size_t at; (at = reason.find('\n')) != std::string::npos;) {
    reason.replace(at, 1, "\\012");
  }
  return reason;
}

// The verification failure's reason for a file the table does not list,
// under the record of the bucket's case.
std::string unlistedReason(const Installation &installation, const std::string &relative,
                           const std::string &content) {
  std::string path = krvtest::launcherPath(installation, relative);
  krvtest::TempDir copy;
  krvtest::writeFile(copy.path + "/file", content);
  std::string signature = krvtest::opensslSignature(copy.path + "/file");
  std::string shown = signature.substr(0, 20);
  if (krvtest::bucketUsed(krvtest::readFile(installation.dir + "/krv.sig"), signature)) {
    return shownInRecord(formatted(kRefusalSignatureNotListed.reason, path, shown));
  }
  int first = std::stoi(signature.substr(0, 2), nullptr, 16);
  return shownInRecord(formatted(kRefusalSignatureIndexMissing.reason, first, path, shown));
}

struct Case {
  const char *name;
  std::vector<std::string> args{};
  bool unprivileged = false;  // the launcher runs with a real uid other than 0
  bool needsRoot = false;
  bool needsVerifiedLoading = false;
  bool needsReleaseLauncher = false;  // built only where minisign made the tests' key
  krvtest::InstallOptions install{};
  std::function<void(const Installation &, RunOptions &)> prepare{};
  // The reason the record must give for this installation.
  std::function<std::string(const Installation &)> reason{};
};

std::string resolvedDir(const Installation &installation) {
  return krvtest::realPath(installation.dir) + "/";
}

// A signed Perl source that the unprivileged launcher cannot read.
void unreadablePerlSource(const Installation &installation, RunOptions &) {
  krvtest::putFile(installation.dir, "bin/Secret.pm", "1;\n");
  krvtest::sign(installation);
  chmod((installation.dir + "/bin/Secret.pm").c_str(), 0);
}

std::string unreadablePerlSourceReason(const Installation &installation) {
  return formatted(kRefusalPerlSourceUnopenable.reason,
                   krvtest::launcherPath(installation, "bin/Secret.pm"), "");
}

TEST(RefusalLog, EveryRefusalSendsOneAuthprivRecordAndANormalStartNone) {
  LogCapture probe;
  std::string unavailable = captureUnavailable(probe);
  if (!unavailable.empty()) GTEST_SKIP() << unavailable;
  bool root = krvtest::runningAsRoot();

  const Case cases[] = {
      {.name = "privilege check",
       .unprivileged = true,
       .reason = [](const Installation &) { return formatted(kRefusalPrivilege.reason); }},
      {.name = "launcher path names no installation",
       .prepare = [](const Installation &, RunOptions &options) { options.argv0 = "krv-launcher"; },
       .reason =
           [](const Installation &) { return formatted(kRefusalUnknownInstallation.reason); }},
      {.name = "space in the installation's path",
       .install = {.dirName = "in st"},
       .reason =
           [](const Installation &installation) {
             return formatted(kRefusalSpaces.reason, resolvedDir(installation));
           }},
      {.name = "signature file missing",
       .prepare = [](const Installation &installation,
                     RunOptions &) { unlink((installation.dir + "/krv.sig").c_str()); },
       .reason =
           [](const Installation &installation) {
             return formatted(kRefusalSignatureFileUnopenable.reason,
                              resolvedDir(installation) + "/krv.sig");
           }},
      {.name = "signature file cut short",
       .prepare =
           [](const Installation &installation, RunOptions &) {
             krvtest::writeFile(installation.dir + "/krv.sig", std::string(64, 'a'));
           },
       .reason =
           [](const Installation &) { return formatted(kRefusalSignatureFileShortRead.reason); }},
      {.name = "release signature missing",
       .needsReleaseLauncher = true,
       .install = {.launcher = krvtest::releaseLauncherBinary()},
       .reason =
           [](const Installation &installation) {
             return formatted(kRefusalReleaseSignatureUnreadable.reason,
                              resolvedDir(installation) + "/krv.sig.minisig",
                              std::strerror(ENOENT));
           }},
      {.name = "shared object not listed",
       .prepare =
           [](const Installation &installation, RunOptions &) {
             krvtest::putFile(installation.dir, "lib64/libextra.so", "added\n");
           },
       .reason =
           [](const Installation &installation) {
             return unlistedReason(installation, "lib64/libextra.so", "added\n");
           }},
      {.name = "line feed in the name of a file not listed",
       .prepare =
           [](const Installation &installation, RunOptions &) {
             krvtest::putFile(installation.dir, "lib64/a\nb.so", "added\n");
           },
       .reason =
           [](const Installation &installation) {
             return unlistedReason(installation, "lib64/a\nb.so", "added\n");
           }},
      {.name = "Perl source unreadable",
       .args = {"--unpriv"},
       .unprivileged = true,
       .prepare = unreadablePerlSource,
       .reason = unreadablePerlSourceReason},
      // The trace line that ends the message when debugging is none of the reason.
      {.name = "Perl source unreadable, debugging",
       .args = {"--unpriv", "-d"},
       .unprivileged = true,
       .prepare = unreadablePerlSource,
       .reason = unreadablePerlSourceReason},
      // perror prints the message: the record's words are the walk's and the system's.
      {.name = "script tree missing",
       .prepare = [](const Installation &installation,
                     RunOptions &) { krvtest::removeTree(installation.dir + "/bin"); },
       .reason =
           [](const Installation &installation) {
             return formatted(kRefusalWalkFailed.reason, krvtest::launcherPath(installation, "bin"),
                              std::strerror(ENOENT));
           }},
      {.name = "module added while the application runs",
       .needsRoot = true,
       .needsVerifiedLoading = true,
       .install = {.runtime = krvtest::Runtime::real,
                   .entryScript = "open my $f, '>', 'lib64/perl/KRV/Late.pm' or die; "
                                  "print $f qq{2;\\n}; close $f; require KRV::Late;\n"},
       .prepare =
           [](const Installation &installation, RunOptions &) {
             krvtest::putFile(installation.dir, "lib64/perl/KRV/Signed.pm", "1;\n");
             krvtest::sign(installation);
           },
       .reason =
           [](const Installation &installation) {
             return formatted(kRefusalLoadNotListed.reason,
                              krvtest::realPath(installation.dir) + "/lib64/perl/KRV/Late.pm");
           }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    if ((c.needsRoot && !root) || (c.needsVerifiedLoading && !KRV_VERIFIED_LOADING)) {
      std::printf("[ SKIPPED  ] %s: needs root and verified loading\n", c.name);
      continue;
    }
    if (c.needsReleaseLauncher && krvtest::minisignBinary().empty()) {
      std::printf("[ SKIPPED  ] %s: no launcher with a release key was built\n", c.name);
      continue;
    }
    LogCapture capture;
    ASSERT_EQ(capture.failure, "");
    Installation installation = krvtest::makeInstallation(c.install);
    RunOptions options;
    options.args = c.args;
    // Not root: only the privilege check's own case is to stop there.
    if (!root && !c.unprivileged) options.args.push_back("--unpriv");
    if (c.prepare) c.prepare(installation, options);
    options.childSetup = [&capture, &c] { return capture.enter(c.unprivileged); };
    RunResult result = krvtest::runLauncher(installation, options);
    EXPECT_EQ(result.exitCode, 1) << result.out << result.err;
    std::vector<std::string> records = capture.records();
    // A build with KRV_SYSLOG=OFF sends none.
    ASSERT_EQ(records.size(), KRV_SYSLOG ? 1u : 0u) << result.out;
    if (!KRV_SYSLOG) continue;
    unsigned uid = c.unprivileged && root ? kUnprivileged : getuid();
    EXPECT_EQ(message(records[0]), "refused " + resolvedDir(installation) + " for uid " +
                                       std::to_string(uid) + ": " + c.reason(installation));
  }

  // A normal start, with its application returning 0 or not, writes nothing.
  LogCapture capture;
  Installation installation = krvtest::makeInstallation();
  RunOptions options;
  options.args = {"--unpriv", "hello"};
  options.childSetup = [&capture] { return capture.enter(false); };
  RunResult result = krvtest::runLauncher(installation, options);
  EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
  EXPECT_TRUE(krvtest::readRecord(installation).has_value());
  EXPECT_EQ(capture.records(), std::vector<std::string>{});
}

// A log that takes nothing (a stalled journal, a full queue) holds no refusal
// up: the start still prints its message and exits 1 at once.
TEST(RefusalLog, ALogThatTakesNothingHoldsNoRefusalUp) {
  if (!KRV_SYSLOG) GTEST_SKIP() << "this build sends no records";
  LogCapture capture;
  std::string unavailable = captureUnavailable(capture);
  if (!unavailable.empty()) GTEST_SKIP() << unavailable;
  // The capture's queue filled up by another sender and never read again.
  int filler = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  ASSERT_GE(filler, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string path = capture.dev + "/log";
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(connect(filler, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
  int sent = 0;
  while (sent < 1000000 && send(filler, "filler", 6, 0) == 6) ++sent;
  ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << std::strerror(errno);

  Installation installation = krvtest::makeInstallation();
  RunOptions options;
  options.argv0 = "krv-launcher";
  options.timeoutSeconds = 20;
  options.childSetup = [&capture] { return capture.enter(false); };
  RunResult result = krvtest::runLauncher(installation, options);
  EXPECT_EQ(result.signal, 0) << "held up by the log until killed";
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(result.out, kUnknownInstallation);
  EXPECT_EQ(result.err, "");
  close(filler);
}

}  // namespace
