// SPDX-License-Identifier: ISC
// The package on a host where systemd runs for real: systemd boots as PID 1
// of a container (systemd-nspawn) over an overlay of this machine's own tree,
// with nothing but a loopback network, and an administrator's day is played
// there: the package installed, README's commands for the daily check typed
// as it gives them, a changed file found and mailed, the launcher refused, and
// the package purged leaving nothing of the check behind. The overlay lives in
// a mount namespace of the container's own and on a tmpfs, so that nothing of
// it outlives the container, whichever way the test ends.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/harness.h"
#include "tests/tools/package_support.h"

namespace {

using krvtest::RunResult;

constexpr char kNsenter[] = "/usr/bin/nsenter";
constexpr char kMachine[] = "krv-booted";
constexpr char kShare[] = "/krv-test";  // the test's folder inside the container
constexpr char kInstallation[] = "/opt/krv";

std::string nspawnBinary() {
  for (const char *candidate :
       {"/usr/bin/systemd-nspawn", KRV_SOURCE_DIR "/.deps/systemd-container/usr/bin/systemd-nspawn"}) {
    if (access(candidate, X_OK) == 0) return candidate;
  }
  return "";
}

bool waitFor(const std::function<bool()> &done, int seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return done();
}

// In the child, before systemd-nspawn: the overlay of / on a tmpfs, in a
// mount namespace that ends with the container. Returns what failed, or "".
std::string mountOverlay(const std::string &layers) {
  if (unshare(CLONE_NEWNS) != 0) return "unshare";
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "private /";
  if (mount("tmpfs", layers.c_str(), "tmpfs", 0, "mode=0755") != 0) return "tmpfs";
  for (const char *folder : {"/upper", "/work", "/root"}) {
    if (mkdir((layers + folder).c_str(), 0755) != 0) return std::string("mkdir ") + folder;
  }
  std::string options = "lowerdir=/,upperdir=" + layers + "/upper,workdir=" + layers + "/work";
  if (mount("overlay", (layers + "/root").c_str(), "overlay", 0, options.c_str()) != 0) {
    return "overlay";
  }
  return "";
}

// What the container's tree gets beyond the host's: the host's own timers
// stay off (they would run apt and man-db), so does its policy-rc.d, a
// stand-in for the mail transfer agent writes each mail into the shared
// folder, and the mount points.
void prepareRoot(const std::string &root) {
  krvtest::removeTree(root + "/etc/systemd/system/timers.target.wants");
  // A build image's veto on starting and stopping services (as Debian's
  // images for containers carry) is no part of a host an administrator runs.
  unlink((root + "/usr/sbin/policy-rc.d").c_str());
  krvtest::writeFile(root + "/usr/sbin/sendmail",
                     std::string("#!/bin/sh\n{ printf 'sendmail %s\\n' \"$*\"; cat; } >") + kShare +
                         "/mail\n",
                     0755);
  krvtest::makeDirectories(root + kShare);
  krvtest::makeDirectories(root + kInstallation);
}

// A booted container; shut down (and killed, if it will not go) on
// destruction.
struct BootedHost {
  krvtest::TempDir scratch;
  std::string share = scratch.path + "/share";
  std::string log = scratch.path + "/nspawn.log";
  pid_t nspawn = -1;
  pid_t init = -1;  // the container's PID 1, as this host numbers it
  std::string unavailable;  // why systemd could not be booted here

  explicit BootedHost(const std::string &installation) {
    krvtest::makeDirectories(share);
    std::string layers = scratch.path + "/layers";
    krvtest::makeDirectories(layers);
    std::string binary = nspawnBinary();
    nspawn = fork();
    if (nspawn == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);  // a test that dies takes the container along
      int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int in = open("/dev/null", O_RDONLY);
      if (out < 0 || in < 0) _exit(120);
      dup2(in, 0);
      dup2(out, 1);
      dup2(out, 2);
      std::string failed = mountOverlay(layers);
      if (!failed.empty()) {
        dprintf(2, "cannot mount the overlay: %s: %s\n", failed.c_str(), strerror(errno));
        _exit(121);
      }
      prepareRoot(layers + "/root");
      std::vector<std::string> args = {binary,
                                       "--directory=" + layers + "/root",
                                       "--boot",
                                       "--register=no",
                                       "--keep-unit",
                                       "--private-network",
                                       std::string("--machine=") + kMachine,
                                       "--bind=" + share + ":" + kShare,
                                       "--bind=" + installation + ":" + kInstallation,
                                       "--",
                                       "systemd.unit=basic.target"};
      std::vector<char *> argv;
      for (std::string &arg : args) argv.push_back(arg.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    if (!waitFor([&] { return findInit() || exited(); }, 60) || init < 0) {
      unavailable = "systemd-nspawn did not start a container: " + krvtest::readFile(log);
      return;
    }
  }

  ~BootedHost() {
    if (nspawn <= 0) return;
    // nspawn passes this on as the container's poweroff.
    kill(nspawn, SIGTERM);
    if (!waitFor([&] { return exited(); }, 30)) {
      kill(nspawn, SIGKILL);
      while (!exited()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  bool exited() {
    if (nspawn <= 0) return true;
    int status = 0;
    if (waitpid(nspawn, &status, WNOHANG) == nspawn) nspawn = -1;
    return nspawn <= 0;
  }

  // nspawn is the subreaper of its container: the init is a child of its
  // own, the one numbered 1 in the container's process namespace.
  bool findInit() {
    std::istringstream children(
        krvtest::readFile("/proc/" + std::to_string(nspawn) + "/task/" + std::to_string(nspawn) +
                          "/children"));
    for (pid_t child; children >> child;) {
      std::istringstream status(krvtest::readFile("/proc/" + std::to_string(child) + "/status"));
      for (std::string line; std::getline(status, line);) {
        if (line.rfind("NSpid:", 0) == 0 && line.size() > 2 &&
            line.compare(line.size() - 2, 2, "\t1") == 0) {
          init = child;
          return true;
        }
      }
    }
    return false;
  }

  // Records reach journald on sockets of their own, apart from the command
  // that sent them: once this returns, journalctl shows all sent before.
  void syncJournal() const { shell("journalctl --sync"); }

  // A command inside the container, as its root would type it in a shell.
  RunResult shell(const std::string &command, int timeoutSeconds = 60) const {
    krvtest::RunOptions options;
    options.timeoutSeconds = timeoutSeconds;
    return krvtest::runCommand(
        {kNsenter, "--target", std::to_string(init), "--mount", "--uts", "--ipc", "--net", "--pid",
         "--cgroup", "--root", "--wd", "--", "/usr/bin/env", "-i",
         "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C.UTF-8",
         "SYSTEMD_COLORS=0", "SYSTEMD_PAGER=", "/bin/sh", "-c", command},
        options);
  }
};

std::string shown(const RunResult &result) {
  return "status " + std::to_string(result.exitCode) + "\nout:\n" + result.out + "err:\n" +
         result.err;
}

// The commands README gives in a section, as typed (without sudo, which the
// container's root needs not). Where a block shows a prompt, only the lines
// behind one are commands; the rest is what they print.
std::vector<std::string> readmeCommands(const std::string &heading) {
  std::istringstream readme(krvtest::readFile(KRV_SOURCE_DIR "/README.md"));
  std::vector<std::string> lines;
  bool inside = false, prompted = false;
  for (std::string line; std::getline(readme, line);) {
    if (line.rfind("#", 0) == 0) {
      inside = line == heading;
      continue;
    }
    if (!inside || line.rfind("    ", 0) != 0) continue;
    lines.push_back(line.substr(4));
    prompted = prompted || lines.back().rfind("$ ", 0) == 0;
  }
  std::vector<std::string> commands;
  for (std::string command : lines) {
    if (prompted && command.rfind("$ ", 0) != 0) continue;
    if (prompted) command.erase(0, 2);
    for (std::size_t sudo; (sudo = command.find("sudo ")) != std::string::npos;) {
      command.erase(sudo, 5);
    }
    commands.push_back(command);
  }
  return commands;
}

// The check's JSON lines as the journal holds them: each file's verdict, and
// of the summary what was checked, failed and the exit status (what else a
// line or the summary tells, of the state say, is left to krv-sign's tests).
std::vector<nlohmann::json> checkLines(const std::string &text) {
  std::vector<nlohmann::json> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] != '{') continue;
    nlohmann::json parsed = nlohmann::json::parse(line, nullptr, false);
    if (parsed.is_discarded()) continue;
    if (parsed.contains("class")) {
      lines.push_back(parsed);
    } else if (parsed.contains("checked")) {
      lines.push_back({{"checked", parsed["checked"]},
                       {"failed", parsed["failed"]},
                       {"exit", parsed["exit"]}});
    }
  }
  return lines;
}

#ifdef KRV_SANITIZE
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// A sanitizer build's package is left out: its krv-sign fails under the check
// unit's sandbox (the service exits 1 on a tree that passes), which says
// nothing of the package; the plain build's run of these tests covers it.
#define REQUIRE_BOOTABLE()                                                                    \
  if (kSanitized)                                                                             \
    GTEST_SKIP() << "a sanitizer build's krv-sign does not run under the unit's sandbox";     \
  if (!krvtest::runningAsRoot()) GTEST_SKIP() << "booting a container needs root";            \
  if (nspawnBinary().empty())                                                                 \
    GTEST_SKIP() << "systemd-nspawn is neither installed nor unpacked by make deps";          \
  if (access(kNsenter, X_OK) != 0) GTEST_SKIP() << "nsenter is not installed";               \
  REQUIRE_PACKAGE()

// Waits for the container's boot to end and installs the package there.
void bootWithPackage(const BootedHost &host) {
  // The init is there before it is systemd, and systemd before it listens.
  ASSERT_TRUE(waitFor([&] { return host.shell("test -S /run/systemd/private").exitCode == 0; }, 60))
      << krvtest::readFile(host.log);
  RunResult booted = host.shell("systemctl is-system-running --wait", 120);
  ASSERT_TRUE(booted.out == "running\n" || booted.out == "degraded\n")
      << shown(booted) << krvtest::readFile(host.log);
  krvtest::writeFile(host.share + "/krv-tools.deb", krvtest::readFile(krvtest::package().deb));
  RunResult installed = host.shell(std::string("cd ") + kShare +
                                       " && DEBIAN_FRONTEND=noninteractive apt-get install --yes "
                                       "./krv-tools.deb",
                                   120);
  ASSERT_EQ(installed.exitCode, 0) << shown(installed);
}

TEST(BootedHost, ADayOfTheDailyCheckFromInstallToPurge) {
  REQUIRE_BOOTABLE();
  krvtest::Installation installation = krvtest::makeInstallation();
  BootedHost host(installation.dir);
  if (!host.unavailable.empty()) GTEST_SKIP() << host.unavailable;
  ASSERT_NO_FATAL_FAILURE(bootWithPackage(host));

  const std::string service = "krv-check@opt-krv.service";
  auto check = [&](bool changed) {
    RunResult own = krvtest::runCommand(
        {krvtest::signBinary(), "--check", "--format=jsonl", installation.dir});
    std::string lines = own.out;
    for (std::size_t at; (at = lines.find(installation.dir)) != std::string::npos;) {
      lines.replace(at, installation.dir.size(), kInstallation);
    }
    EXPECT_EQ(own.exitCode, changed ? 1 : 0) << own.out;
    std::vector<nlohmann::json> parsed = checkLines(lines);
    EXPECT_GE(parsed.size(), 3u) << own.out;  // files and the summary
    return parsed;
  };
  // The lines of the service's last run alone.
  auto lastRun = [&] {
    return host.shell("journalctl -o cat _SYSTEMD_INVOCATION_ID=$(systemctl show -p InvocationID "
                      "--value " + service + ")");
  };

  // README's commands, each with what it must print.
  struct Step {
    std::string command;
    std::function<void(const RunResult &)> expect;
  };
  auto quiet = [](const RunResult &result) {
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
  };
  const Step daily[] = {
      {"systemctl enable --now krv-check@$(systemd-escape --path /opt/krv).timer",
       [](const RunResult &result) {
         EXPECT_EQ(result.exitCode, 0);
         EXPECT_EQ(result.err,
                   "Created symlink /etc/systemd/system/timers.target.wants/krv-check@opt-krv.timer"
                   " \u2192 /lib/systemd/system/krv-check@.timer.\n");
       }},
      {"systemctl list-timers 'krv-check@*'",
       [](const RunResult &result) {
         EXPECT_EQ(result.exitCode, 0);
         EXPECT_NE(result.out.find(" krv-check@opt-krv.timer krv-check@opt-krv.service\n"),
                   std::string::npos);
         EXPECT_NE(result.out.find("\n1 timers listed.\n"), std::string::npos);
       }},
      {"systemctl start krv-check@opt-krv.service    # check now", quiet},
      {"journalctl -u krv-check@opt-krv.service -o cat    # the JSON lines",
       [&](const RunResult &result) {
         EXPECT_EQ(result.exitCode, 0);
         EXPECT_EQ(checkLines(result.out), check(false));
       }},
      {"systemctl list-units --failed 'krv-check@*'",
       [](const RunResult &result) {
         EXPECT_EQ(result.exitCode, 0);
         EXPECT_EQ(result.out, "  UNIT LOAD ACTIVE SUB DESCRIPTION\n0 loaded units listed.\n");
       }},
      {"mkdir -p /etc/systemd/system/krv-check@.service.d", quiet},
      {"printf '[Unit]\\nOnFailure=krv-check-mail@%%n.service\\n' | tee "
       "/etc/systemd/system/krv-check@.service.d/mail.conf >/dev/null",
       quiet},
      {"systemctl daemon-reload", quiet},
  };
  std::vector<std::string> commands;
  for (const Step &step : daily) commands.push_back(step.command);
  ASSERT_EQ(readmeCommands("### A daily check"), commands) << "README's commands changed";
  for (const Step &step : daily) {
    SCOPED_TRACE(step.command);
    RunResult result = host.shell(step.command);
    host.syncJournal();
    step.expect(result);
    if (::testing::Test::HasFailure()) FAIL() << shown(result);
  }

  RunResult security = host.shell("systemd-analyze security " + service);
  EXPECT_EQ(security.exitCode, 0) << shown(security);
  EXPECT_NE(security.out.find("\u2192 Overall exposure level for " + service + ": "),
            std::string::npos)
      << security.out;

  // A file of the installation changes: the next check fails, says which
  // file in the journal, at err priority too, and mails it all to root.
  krvtest::writeFile(installation.dir + "/bin/KRV.pm", "1;\n# changed\n");
  {
    SCOPED_TRACE("the check of a changed file");
    RunResult start = host.shell("systemctl start " + service);
    host.syncJournal();
    EXPECT_EQ(start.exitCode, 1);
    EXPECT_EQ(start.err, "Job for " + service +
                             " failed because the control process exited with error code.\n"
                             "See \"systemctl status " + service + "\" and \"journalctl -xeu " +
                             service + "\" for details.\n");
    EXPECT_NE(host.shell("systemctl list-units --failed 'krv-check@*'")
                  .out.find("\u25cf " + service +
                            " loaded failed failed Integrity check of the krv installation "
                            "/opt/krv\n"),
              std::string::npos);
    EXPECT_EQ(checkLines(lastRun().out), check(true));
  }
  {
    SCOPED_TRACE("the mail");
    const std::string mailed = host.share + "/mail";
    ASSERT_TRUE(waitFor([&] {
      return access(mailed.c_str(), R_OK) == 0 &&
             host.shell("systemctl is-active krv-check-mail@" + service + ".service").out ==
                 "inactive\n";
    }, 60));
    std::string mail = krvtest::readFile(mailed);
    std::string hostname = host.shell("hostname").out;
    hostname.pop_back();
    const std::string head = "sendmail -t -oi\nTo: root\nSubject: " + hostname +
                             ": Integrity check of the krv installation /opt/krv failed\n"
                             "Auto-Submitted: auto-generated\n"
                             "Content-Type: text/plain; charset=UTF-8\n\n";
    EXPECT_EQ(mail.substr(0, head.size()), head);
    EXPECT_NE(mail.find("\n\u00d7 " + service +
                        " - Integrity check of the krv installation /opt/krv\n"),
              std::string::npos)
        << mail;
    EXPECT_EQ(checkLines(mail), check(true)) << mail;
  }
  {
    SCOPED_TRACE("the launcher on the changed installation");
    RunResult launch = host.shell(std::string(kInstallation) + "/krv-launcher");
    host.syncJournal();
    EXPECT_EQ(launch.exitCode, 1);
    std::size_t from = launch.out.find("wrapper - "), to = launch.out.find("hash.");
    ASSERT_NE(to, std::string::npos) << launch.out;
    const std::string record = "refused /opt/krv/ for uid 0: " + launch.out.substr(from, to + 5 - from);
    EXPECT_EQ(host.shell("journalctl -t krv-launcher SYSLOG_FACILITY=10 -p err -o cat").out,
              record + "\n");
    std::vector<std::string> log = readmeCommands("### The system log");
    ASSERT_EQ(log, std::vector<std::string>{"journalctl -t krv-launcher"});
    std::string shownLog = host.shell(log[0]).out;
    EXPECT_EQ(std::count(shownLog.begin(), shownLog.end(), '\n'), 1) << shownLog;
    EXPECT_NE(shownLog.find(" krv-launcher["), std::string::npos) << shownLog;
    EXPECT_EQ(shownLog.substr(shownLog.find("]: ") + 3), record + "\n");
  }

  // The package purged: nothing of the check is loaded, enabled or kept, but
  // for the administrator's own drop-in, which is theirs to remove.
  ASSERT_EQ(host.shell("test -e /var/lib/systemd/timers/stamp-krv-check@opt-krv.timer").exitCode, 0);
  RunResult purged = host.shell("DEBIAN_FRONTEND=noninteractive apt-get purge --yes krv-tools", 120);
  EXPECT_EQ(purged.exitCode, 0) << shown(purged);
  EXPECT_EQ(purged.err, "");
  EXPECT_EQ(host.shell("systemctl list-units --all 'krv-check*'").out,
            "  UNIT LOAD ACTIVE SUB DESCRIPTION\n0 loaded units listed.\n"
            "To show all installed unit files use 'systemctl list-unit-files'.\n");
  EXPECT_EQ(host.shell("systemctl list-timers --all 'krv-check*'").out,
            "NEXT LEFT LAST PASSED UNIT ACTIVATES\n\n0 timers listed.\n");
  EXPECT_EQ(host.shell("find /etc /var /run /usr -name '*krv-check*'").out,
            "/etc/systemd/system/krv-check@.service.d\n");
}

// Under systemd krv-sign writes its records to the journal itself, a failing
// file and a failing summary at err priority, the files that pass at info: so
// `journalctl -p err` names what failed, and only that.
TEST(BootedHost, AFailedCheckNamesTheFailingFileAtErrPriority) {
  REQUIRE_BOOTABLE();
  if (krvtest::readFile(krvtest::signBinary()).find("libsystemd.so.0") == std::string::npos) {
    GTEST_SKIP() << "this krv-sign does not write to the journal itself";
  }
  krvtest::Installation installation = krvtest::makeInstallation();
  BootedHost host(installation.dir);
  if (!host.unavailable.empty()) GTEST_SKIP() << host.unavailable;
  ASSERT_NO_FATAL_FAILURE(bootWithPackage(host));

  const std::string service = "krv-check@opt-krv.service";
  ASSERT_EQ(host.shell("systemctl start " + service).exitCode, 0);
  host.syncJournal();
  EXPECT_EQ(host.shell("journalctl -p err -u " + service + " -o cat").out, "");
  krvtest::writeFile(installation.dir + "/bin/KRV.pm", "1;\n# changed\n");
  ASSERT_EQ(host.shell("systemctl start " + service).exitCode, 1);
  host.syncJournal();
  std::string errors = host.shell("journalctl -p err -u " + service + " -o cat").out;
  EXPECT_NE(errors.find("/opt/krv/bin/KRV.pm"), std::string::npos) << errors;
  EXPECT_EQ(errors.find("/opt/krv/lib64/libkrv.so"), std::string::npos) << errors;
  EXPECT_NE(errors.find("Failed to start " + service), std::string::npos) << errors;
  // Each record names its unit itself: journald reads a native record's unit
  // from the sender's cgroup, which a check that has ended no longer has, and
  // `journalctl -u` also takes what root sent about the unit.
  std::string about =
      host.shell("journalctl -p err _UID=0 OBJECT_SYSTEMD_UNIT=" + service + " -o cat").out;
  EXPECT_NE(about.find("/opt/krv/bin/KRV.pm"), std::string::npos) << about;
}

}  // namespace
