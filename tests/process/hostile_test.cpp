// SPDX-License-Identifier: ISC
// Hostile installations and invocations: each must end with a clear message
// or a clean run, within a time limit, and leave every byte and attribute of
// the installation as it found it.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "common/common.h"
#include "common/messages.h"
#include "integrity/messages.h"
#include "krv_settings.h"
#include "krv_test_perl.h"
#include "launcher/messages.h"
#include "status/messages.h"
#include "status/status.h"
#include "tests/process/handoff_support.h"
#include "tests/process/sequence.h"
#include "tests/support/harness.h"
#include "tests/support/not_listed.h"

namespace {

using namespace krvtest;

// What a case expects of its run, given the installation it prepared.
struct Plan {
  RunOptions run{};
  std::string out{};  // exact standard output
  int exitCode = 0;
  std::string err{};
  // Entries the test itself removes or changes while the launcher runs: left
  // out of the comparison, with the times of the folders that held them.
  std::vector<std::string> removedByTest{};
  // Further checks of a clean run; returns "" when they pass.
  std::function<std::string(const Installation &)> check{};
  // Undoes what the case set up outside the installation.
  std::function<void()> cleanup{};
  // For a case with more than one sound ending: replaces the comparison of
  // the output and the exit status.
  std::function<bool(const RunResult &)> accepts{};
};

struct Hostile {
  const char *name;
  std::function<Plan(Installation &)> prepare;
  InstallOptions install{};
  const char *needs = nullptr;  // why the case cannot run here, or null
  // As needs, for a reason that takes trying: asked only when the case runs.
  const char *(*needsTrying)() = nullptr;
};

std::string statusOpenFailure(const char *error) {
  return formatted(kUnopenableStatusFile, kStatusFilePath, error);
}

// A clean run of a case: the privilege warning when unprivileged, nothing
// else, and the application started.
Plan cleanRun(RunOptions run) {
  Plan plan;
  plan.out = privilegeWarning();
  plan.run = std::move(run);
  plan.check = [](const Installation &installation) {
    return readRecord(installation) ? "" : "the application did not start";
  };
  return plan;
}

Plan endsWith(RunOptions run, std::string message, int exitCode = 1) {
  Plan plan;
  plan.out = privilegeWarning() + message;
  plan.exitCode = exitCode;
  plan.run = std::move(run);
  plan.check = [](const Installation &installation) {
    return readRecord(installation) ? "the application started" : "";
  };
  return plan;
}

std::string parentOf(const std::string &path) { return path.substr(0, path.rfind('/')); }

// The digest without what the test removed, nor the times of the folders
// that held it.
std::map<std::string, std::string> comparable(std::map<std::string, std::string> digest,
                                              const std::vector<std::string> &removed) {
  for (const std::string &path : removed) {
    digest.erase(path);
    digest.erase(parentOf(path));
  }
  return digest;
}

// Whether the run did what the plan says; reports each difference.
bool held(const Plan &plan, const RunResult &result, const Installation &installation,
          const std::map<std::string, std::string> &before) {
  bool ok = true;
  auto expect = [&ok](bool condition, const std::string &what) {
    EXPECT_TRUE(condition) << what;
    ok = ok && condition;
  };
  expect(result.signal == 0, "ended by signal " + std::to_string(result.signal) +
                                 " (a hang is killed after the time limit)");
  if (plan.accepts) {
    expect(plan.accepts(result),
           "standard output:\n" + result.out + "\nexit status " + std::to_string(result.exitCode));
  } else {
    expect(result.out == plan.out, "standard output:\n" + result.out + "\nexpected:\n" + plan.out);
    expect(result.exitCode == plan.exitCode, "exit status " + std::to_string(result.exitCode));
  }
  expect(result.err == plan.err, "standard error:\n" + result.err);
  if (plan.check) {
    std::string problem = plan.check(installation);
    expect(problem.empty(), problem);
  }
  auto after = comparable(treeDigest(installation.dir), plan.removedByTest);
  expect(after == comparable(before, plan.removedByTest), "the installation changed");
  return ok;
}

RunOptions withArgs(std::vector<std::string> args) {
  return {.args = withPrivilege(std::move(args))};
}

// ---- Invocations

Plan manyArguments(Installation &) {
  std::vector<std::string> args;
  for (int i = 0; i < 9999; ++i) args.push_back("a" + std::to_string(i));
  Plan plan = cleanRun(withArgs(args));
  plan.check = [args](const Installation &installation) -> std::string {
    auto record = readRecord(installation);
    if (!record) return "the application did not start";
    // The five fixed entries, "--unpriv" and the rest.
    if (record->argc != 10005 || record->argv.size() != 10005)
      return "argc " + std::to_string(record->argc);
    return record->argv.back() == args.back() ? "" : "last argument " + record->argv.back();
  };
  return plan;
}

Plan argumentOfLength(std::size_t length) {
  std::string argument(length, 'x');
  if (length > kJoinLimit) {
    return endsWith(withArgs({argument}), formatted(kJoinTooLong, length, kJoinLimit));
  }
  Plan plan = cleanRun(withArgs({argument}));
  plan.check = [argument](const Installation &installation) -> std::string {
    auto record = readRecord(installation);
    if (!record) return "the application did not start";
    return record->argv.back() == argument ? "" : "the argument did not arrive whole";
  };
  return plan;
}

Plan megabyteEnvironment(Installation &installation) {
  std::vector<std::string> env = {"PATH=/usr/bin:/bin"};
  for (int i = 0; i < 1024; ++i) {
    std::string name = "KRVTEST_V" + std::to_string(i) + "=";
    env.push_back(name + std::string(1024 - name.size(), 'v'));
  }
  Plan plan = cleanRun({.args = withPrivilege({}), .env = env});
  plan.check = [env](const Installation &installation) -> std::string {
    auto record = readRecord(installation);
    if (!record) return "the application did not start";
    std::vector<std::string> expected = {kPathPrefix + "/usr/bin:/bin"};
    expected.insert(expected.end(), env.begin() + 1, env.end());
    expected.push_back(recordEntry(installation));
    return record->env == expected ? "" : "the child environment differs";
  };
  static_cast<void>(installation);
  return plan;
}

Plan invokedAs(Installation &installation, const std::string &argv0, const std::string &cwd) {
  RunOptions run = withArgs({});
  run.argv0 = argv0;
  run.cwd = cwd;
  static_cast<void>(installation);
  return cleanRun(run);
}

// ---- Signatures, computed with openssl

// What the launcher prints for a file that is not listed in signatures (the
// text of a signature file).
// The file's content is that of hashed, when given.
std::string unlistedMessage(const Installation &installation, const std::string &relative,
                            const std::string &signatures, const std::string &hashed = "") {
  std::string signature =
      opensslSignature(hashed.empty() ? installation.dir + "/" + relative : hashed);
  return notListed(launcherPath(installation, relative), signature, signatures).out;
}

std::string unopenableSignatureFile(const Installation &installation) {
  return formatted(kSignatureFileUnopenable, realPath(installation.dir) + "//krv.sig");
}

std::string unopenableSharedObject(const Installation &installation, const std::string &relative,
                                   const std::string &error) {
  return formatted(kFileUnopenable, launcherPath(installation, relative), error);
}

std::string unopenablePerlSource(const Installation &installation, const std::string &relative) {
  return formatted(kPerlSourceUnopenable, launcherPath(installation, relative), "");
}

// A fixed sequence of bytes that looks like nothing.
std::string pseudoRandomBytes(std::size_t count, unsigned seed) {
  std::string bytes;
  for (std::size_t i = 0; i < count; ++i) {
    seed = seed * 1103515245u + 12345u;
    bytes += static_cast<char>(seed >> 16);
  }
  return bytes;
}

std::string signatureFile(const Installation &installation) {
  return installation.dir + "/krv.sig";
}

// ---- Signature files

Plan truncatedSignatures(Installation &installation) {
  std::string whole = readFile(signatureFile(installation));
  writeFile(signatureFile(installation), whole.substr(0, whole.size() - 1));
  return endsWith(withArgs({}), kSignatureFileShortRead);
}

Plan oversizedSignatures(Installation &installation) {
  // 200,000 records of other signatures (13 MB) before the real ones.
  std::string records;
  std::string digits = pseudoRandomBytes(100000 * 32, 7);
  const char *hex = "0123456789abcdef";
  for (std::size_t i = 0; i < 200000; ++i) {
    for (std::size_t j = 0; j < 16; ++j) {
      unsigned char byte = static_cast<unsigned char>(digits[(i * 16 + j) % digits.size()]);
      records += hex[byte >> 4];
      records += hex[byte & 15];
      records += hex[(byte * 7) & 15];
      records += hex[(byte * 13) & 15];
    }
    records += '\n';
  }
  writeFile(signatureFile(installation), records + readFile(signatureFile(installation)));
  return cleanRun(withArgs({}));
}

Plan garbageSignatures(Installation &installation) {
  // Ten records of bytes that hold no lowercase hexadecimal digit.
  std::string garbage;
  for (char byte : pseudoRandomBytes(4000, 11)) {
    bool digit = (byte >= '0' && byte <= '9') || (byte >= 'a' && byte <= 'f');
    if (!digit && garbage.size() < 650) garbage += byte;
  }
  writeFile(signatureFile(installation), garbage);
  return endsWith(withArgs({}), unlistedMessage(installation, "lib64/libkrv.so", garbage));
}

Plan signaturesAsFolder(Installation &installation) {
  unlink(signatureFile(installation).c_str());
  makeDirectories(signatureFile(installation));
  return endsWith(withArgs({}), unopenableSignatureFile(installation));
}

Plan unreadableSignatures(Installation &installation) {
  chmod(signatureFile(installation).c_str(), 0);
  RunOptions run = withArgs({});
  // Root reads it all the same: the run is made by another user.
  if (runningAsRoot()) run.identity = Identity::unprivileged;
  Plan plan = endsWith(run, unopenableSignatureFile(installation));
  plan.out = kUnprivilegedWarning + unopenableSignatureFile(installation);
  return plan;
}

Plan signaturesAsFifo(Installation &installation) {
  unlink(signatureFile(installation).c_str());
  if (mkfifo(signatureFile(installation).c_str(), 0644) != 0) ADD_FAILURE() << "mkfifo";
  return endsWith(withArgs({}), unopenableSignatureFile(installation));
}

Plan signaturesLinkedToZero(Installation &installation) {
  unlink(signatureFile(installation).c_str());
  if (symlink("/dev/zero", signatureFile(installation).c_str()) != 0) ADD_FAILURE() << "symlink";
  return endsWith(withArgs({}), unopenableSignatureFile(installation));
}

// ---- Files that are no files

enum class Node { fifo, socket, zeroDevice, nullDevice };

void makeNode(const std::string &path, Node node) {
  int made = -1;
  switch (node) {
    case Node::fifo:
      made = mkfifo(path.c_str(), 0644);
      break;
    case Node::socket: {
      int fd = socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
      made = bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
      close(fd);
      break;
    }
    case Node::zeroDevice:
      made = mknod(path.c_str(), S_IFCHR | 0644, makedev(1, 5));
      break;
    case Node::nullDevice:
      made = mknod(path.c_str(), S_IFCHR | 0644, makedev(1, 3));
      break;
  }
  if (made != 0) ADD_FAILURE() << "cannot make " << path << ": " << std::strerror(errno);
}

// A node named like a file that must be listed, made after signing: it is a
// file that cannot be opened, never read.
Plan nodeNamed(Installation &installation, const std::string &relative, Node node) {
  makeNode(installation.dir + "/" + relative, node);
  bool perl =
      relative.find(".pm") != std::string::npos || relative.find(".pl") != std::string::npos;
  Plan plan = endsWith(
      withArgs({}), perl ? unopenablePerlSource(installation, relative)
                         : unopenableSharedObject(installation, relative, std::strerror(EINVAL)));
  plan.run.timeoutSeconds = 10;
  return plan;
}

const char *deviceNeeds() { return runningAsRoot() ? nullptr : "making a device needs root"; }

// ---- Trees

std::string deepFolder(const Installation &installation, int levels) {
  std::string folder = installation.dir + "/lib64";
  for (int i = 0; i < levels; ++i) folder += "/d" + std::to_string(i);
  makeDirectories(folder);
  return folder;
}

Plan deepTreeSigned(Installation &installation) {
  writeFile(deepFolder(installation, 40) + "/deep.so", "deep and signed");
  sign(installation);
  return cleanRun(withArgs({}));
}

Plan deepTreeUnlisted(Installation &installation) {
  std::string signatures = readFile(signatureFile(installation));
  std::string folder = deepFolder(installation, 40);
  writeFile(folder + "/deep.so", "deep and not listed");
  std::string relative = folder.substr(installation.dir.size() + 1) + "/deep.so";
  return endsWith(withArgs({}), unlistedMessage(installation, relative, signatures));
}

Plan hundredThousandFiles(Installation &installation) {
  // 1,000 folders of 100 files: one in ten a shared object or Perl source,
  // all of them signed; the rest are never opened.
  for (int folder = 0; folder < 1000; ++folder) {
    std::string dir =
        installation.dir + (folder % 2 ? "/lib64/f" : "/bin/f") + std::to_string(folder);
    makeDirectories(dir);
    for (int file = 0; file < 100; ++file) {
      const char *suffix = file % 10 != 0 ? ".txt" : folder % 2 ? ".so" : ".pm";
      writeFile(dir + "/x" + std::to_string(file) + suffix, std::to_string(folder * 100 + file));
    }
  }
  sign(installation);
  Plan plan = cleanRun(withArgs({}));
  plan.run.timeoutSeconds = 120;
  return plan;
}

Plan linkLoops(Installation &installation) {
  const std::string lib = installation.dir + "/lib64";
  bool made = symlink("loop-b.so", (lib + "/loop-a.so").c_str()) == 0 &&
              symlink("loop-a.so", (lib + "/loop-b.so").c_str()) == 0 &&
              symlink("self.pm", (lib + "/self.pm").c_str()) == 0 &&
              symlink("..", (lib + "/up.so").c_str()) == 0 &&
              symlink(lib.c_str(), (installation.dir + "/bin/lib.so").c_str()) == 0 &&
              symlink("/dev/zero", (lib + "/zero.so").c_str()) == 0;
  if (!made) ADD_FAILURE() << "symlink: " << std::strerror(errno);
  // Links are passed over, never followed: the walk ends and nothing needs
  // a signature.
  return cleanRun(withArgs({}));
}

// Removes victim once the launcher holds trigger open: the child forks a
// watcher that reads the launcher's open files before the launcher starts.
std::function<bool()> removeWhileOpen(const std::string &trigger, const std::string &victim) {
  return [trigger, victim] {
    pid_t launcher = getpid();
    pid_t watcher = fork();
    if (watcher != 0) return watcher > 0;
    for (int fd = 0; fd < 1024; ++fd) close(fd);  // the launcher's pipes stay its own
    std::string fds = "/proc/" + std::to_string(launcher) + "/fd";
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline && kill(launcher, 0) == 0) {
      if (DIR *dir = opendir(fds.c_str())) {
        bool open = false;
        while (dirent *entry = readdir(dir)) {
          char target[PATH_MAX];
          std::string link = fds + "/" + entry->d_name;
          ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
          if (length > 0 && std::string(target, static_cast<std::size_t>(length)) == trigger)
            open = true;
        }
        closedir(dir);
        if (open) {
          unlink(victim.c_str());
          _exit(0);
        }
      }
      usleep(200);
    }
    _exit(1);
  };
}

Plan fileRemovedDuringTheSweep(Installation &installation) {
  // A large file that is hashed first (largest first) and held open a while,
  // and many others ahead of the small victim: it goes while the launcher
  // works, after the walk has listed it.
  const std::string lib = installation.dir + "/lib64";
  writeFile(lib + "/big.so", std::string(96 << 20, 'b'));
  for (int i = 0; i < 300; ++i)
    writeFile(lib + "/m" + std::to_string(i) + ".so", std::string(256 << 10, 'm'));
  writeFile(installation.dir + "/bin/victim.pm", "1;\n");
  sign(installation);
  const std::string victim = "bin/victim.pm";
  Plan plan = endsWith(withArgs({}), unopenablePerlSource(installation, victim));
  plan.run.childSetup = removeWhileOpen(realPath(lib + "/big.so"), installation.dir + "/" + victim);
  plan.removedByTest = {"/" + victim};
  // Gone before the walk reached it, the file is simply not there: a clean
  // run is sound as well.
  std::string refused = plan.out;
  plan.accepts = [refused](const RunResult &result) {
    return (result.exitCode == 1 && result.out == refused) ||
           (result.exitCode == 0 && result.out == privilegeWarning());
  };
  plan.check = {};
  return plan;
}

Plan throughLinkedLauncher(Installation &installation) {
  // A link to the launcher from a folder of its own: the installation is
  // found from the invocation path, so that folder is taken for it and has no
  // signature file.
  std::string other = installation.root + "/other";
  makeDirectories(other);
  if (symlink(installation.launcher().c_str(), (other + "/krv-launcher").c_str()) != 0) {
    ADD_FAILURE() << "symlink: " << std::strerror(errno);
  }
  RunOptions run = withArgs({});
  run.argv0 = other + "/krv-launcher";
  return endsWith(run, formatted(kSignatureFileUnopenable, realPath(other) + "//krv.sig"));
}

// ---- Code that must be listed however it comes

// A file added after signing that the launcher must refuse; its content
// names it, so that it is no listed file's.
Plan unlistedFile(Installation &installation, const std::string &relative,
                  const std::string &content) {
  std::string signatures = readFile(signatureFile(installation));
  putFile(installation.dir, relative, content + "# " + relative + "\n");
  return endsWith(withArgs({}), unlistedMessage(installation, relative, signatures));
}

const std::string kEncryptedMarker = "use Filter::Crypto::Decrypt;";

Plan splitOverlayChangedEntryScript(Installation &installation) {
  std::string signatures = readFile(signatureFile(installation));
  const std::string changed = "print \"changed\\n\";\n1;\n";
  const std::string copy = installation.root + "/KRV.pm.changed";
  writeFile(copy, changed);
  Plan plan = endsWith(withArgs({}), unlistedMessage(installation, "bin/KRV.pm", signatures, copy));
  // Layers and change in the launcher's own mount namespace: the tree as the
  // test sees it stays as it was.
  plan.run.childSetup = [dir = installation.dir, root = installation.root, changed] {
    if (!mountSplitOverlay(dir, root + "/layers").empty()) return false;
    writeFile(dir + "/bin/KRV.pm", changed);
    return true;
  };
  return plan;
}

Plan growingSharedObject(Installation &installation) {
  const std::string relative = "lib64/grows.so";
  const std::size_t size = 32 << 20;
  putFile(installation.dir, relative, pseudoRandomBytes(size, 5));
  sign(installation);
  Plan plan = cleanRun(withArgs({}));
  const std::string path = installation.dir + "/" + relative;
  plan.run.childSetup = [path] { return extendOnceRead(path); };
  plan.removedByTest = {"/" + relative};
  auto started = plan.check;
  plan.check = [started, path, size](const Installation &installation) -> std::string {
    struct stat status {};
    if (stat(path.c_str(), &status) != 0 || static_cast<std::size_t>(status.st_size) <= size) {
      return "the writer never wrote";
    }
    return started(installation);
  };
  return plan;
}

Plan signedWithItsReaderGone(Installation &installation) {
  // A listing longer than a pipe's buffer, so that it is written before
  // krv.sig is replaced; and a file that only the new krv.sig lists.
  for (int i = 0; i < 200; ++i) {
    putFile(installation.dir, "lib64/doc/page" + std::to_string(i) + ".txt", "text");
  }
  putFile(installation.dir, "lib64/added.so", "added");
  RunOptions signing;
  signing.childSetup = stdoutReaderGone;
  RunResult result = runCommand({signBinary(), "-v", installation.dir}, signing);
  if (result.exitCode != 0) ADD_FAILURE() << "krv-sign -v: exit " << result.exitCode;
  return cleanRun(withArgs({}));
}

// ---- Links of the installation that lead out of it

// The entry script for the cases below: what it loads, and then "loaded".
std::string loadsThenSays(const std::string &load) {
  return "use FindBin;\n" + load + "\nprint \"loaded\\n\";\n";
}

const char *verifiedLoadingNeeds() {
  if (!KRV_VERIFIED_LOADING) return "verified loading is off in this build";
  return runningAsRoot() ? nullptr : "the real runtime's loading needs root";
}

// DIR/relative made a link to a file in a folder anyone may write: the link
// is refused, whatever name the application reaches it by.
Plan linkedOutOfTheInstallation(Installation &installation, const std::string &relative) {
  const std::string outside = installation.root + "/outside";
  makeDirectories(outside);
  chmod(outside.c_str(), 0777);
  writeFile(outside + "/target", "print \"OUTSIDE RAN\\n\"; 1;\n");
  makeDirectories(parentOf(installation.dir + "/" + relative));
  if (symlink((outside + "/target").c_str(), (installation.dir + "/" + relative).c_str()) != 0) {
    ADD_FAILURE() << "symlink: " << std::strerror(errno);
  }
  if (symlink(installation.dir.c_str(), (installation.root + "/alias").c_str()) != 0) {
    ADD_FAILURE() << "symlink: " << std::strerror(errno);
  }
  Plan plan = endsWith(withArgs({}),
                       formatted(kLoadUnreadable, realPath(installation.dir) + "/" + relative));
  plan.check = {};
  return plan;
}

// A script changed after signing (which the sweep does not read), run
// through a bind mount of DIR made in the launcher's own mount namespace:
// still the installation's.
Plan changedThroughABindMount(Installation &installation) {
  putFile(installation.dir, "bin/tool", "1;\n");
  sign(installation);
  putFile(installation.dir, "bin/tool", "print \"TOOL RAN\\n\"; 1;\n");
  const std::string bound = installation.root + "/bound";
  makeDirectories(bound);
  Plan plan = endsWith(withArgs({}), formatted(kLoadNotListed, realPath(bound) + "/bin/tool"));
  plan.check = {};
  plan.run.childSetup = [dir = installation.dir, bound] {
    return unshare(CLONE_NEWNS) == 0 &&
           mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           mount(dir.c_str(), bound.c_str(), nullptr, MS_BIND, nullptr) == 0;
  };
  return plan;
}

const std::string kSystemModule = std::string(krvtest::kPerlPrivLib) + "/Text/Abbrev.pm";

const char *systemModuleNeeds() {
  if (const char *needs = verifiedLoadingNeeds()) return needs;
  return access(kSystemModule.c_str(), R_OK) == 0 ? nullptr : "no system module Text/Abbrev.pm here";
}

Plan linkedToASystemModule(Installation &installation) {
  makeDirectories(installation.dir + "/lib64/perl");
  if (symlink(kSystemModule.c_str(), (installation.dir + "/lib64/perl/Linked.pm").c_str()) != 0) {
    ADD_FAILURE() << "symlink: " << std::strerror(errno);
  }
  Plan plan = endsWith(withArgs({}), "abbrev: 1\nloaded\n", 0);
  plan.check = {};
  return plan;
}

// ---- Status files

Plan statusRun(Installation &installation, const std::string &message) {
  makeDirectories(installation.root + "/krv-remote-results/ApplicationLogs");
  Plan plan = cleanRun(withArgs({"-rs"}));
  plan.out = message + plan.out;
  return plan;
}

Plan statusLinkToSignatures(Installation &installation) {
  Plan plan = statusRun(installation, statusOpenFailure(std::strerror(ELOOP)));
  // Followed, the link would let a run empty the signature file.
  if (symlink((installation.dir + "/krv.sig").c_str(), statusFilePath(installation.root).c_str()) !=
      0) {
    ADD_FAILURE() << "symlink: " << std::strerror(errno);
  }
  return plan;
}

Plan statusFifo(Installation &installation) {
  Plan plan = statusRun(installation, statusOpenFailure(std::strerror(EINVAL)));
  if (mkfifo(statusFilePath(installation.root).c_str(), 0644) != 0) {
    ADD_FAILURE() << "mkfifo: " << std::strerror(errno);
  }
  return plan;
}

Plan statusOnFullFileSystem(Installation &installation) {
  const std::string results = installation.root + "/krv-remote-results";
  makeDirectories(results);
  Plan plan = cleanRun(withArgs({"-rs"}));
  if (mount("tmpfs", results.c_str(), "tmpfs", 0, "size=16k") != 0) {
    ADD_FAILURE() << "mount: " << std::strerror(errno);
    return plan;
  }
  plan.cleanup = [results] { umount2(results.c_str(), MNT_DETACH); };
  makeStatusFile(installation.root);
  // Fill what is left, so that not one status message can be written.
  std::FILE *filler = std::fopen((results + "/filler").c_str(), "w");
  if (filler != nullptr) {
    std::string block(4096, 'f');
    while (std::fwrite(block.data(), 1, block.size(), filler) == block.size() &&
           std::fflush(filler) == 0) {
    }
    std::fclose(filler);
  }
  std::FILE *probe = std::fopen((results + "/probe").c_str(), "w");
  bool full = probe != nullptr && (std::fputc('x', probe), std::fflush(probe) != 0);
  if (probe != nullptr) std::fclose(probe);
  if (!full) ADD_FAILURE() << "the file system did not fill up";
  auto check = plan.check;
  plan.check = [check, results](const Installation &installation) -> std::string {
    std::string status = readFile(statusFilePath(installation.root));
    if (!status.empty()) return "status file holds " + status;
    return check(installation);
  };
  return plan;
}

const char *mountNeeds() {
  return runningAsRoot() ? nullptr : "mounting a small file system needs root";
}

Plan statusHardLinkToSignatures(Installation &installation) {
  Plan plan = statusRun(installation, statusOpenFailure(std::strerror(EMLINK)));
  // Emptied, the status file would be the signature file itself.
  if (link(signatureFile(installation).c_str(), statusFilePath(installation.root).c_str()) != 0) {
    ADD_FAILURE() << "link: " << std::strerror(errno);
  }
  return plan;
}

// ---- Standard descriptors

// Started with descriptor fd closed: the application still gets /dev/null
// there, and the status file, when asked for, stays the status file.
Plan startedWithClosed(Installation &installation, int fd, bool status) {
  Plan plan = status ? statusRun(installation, "") : cleanRun(withArgs({}));
  if (status) makeStatusFile(installation.root);
  plan.run.childSetup = [fd] { return close(fd) == 0; };
  if (fd == 1) plan.out = "";  // whatever it prints goes to /dev/null
  plan.check = [fd, status](const Installation &installation) -> std::string {
    auto record = readRecord(installation);
    if (!record) return "the application did not start";
    const std::string targets[] = {record->fd0, record->fd1, record->fd2};
    if (targets[fd] != "/dev/null") return "the application's fd is " + targets[fd];
    if (!status) return "";
    std::string file = readFile(statusFilePath(installation.root));
    return file == kStatusStartApplication ? "" : "the status file holds " + file;
  };
  return plan;
}

// ---- Libraries

// Plants the libraries named like system libraries in folder; returns what
// shows that one of them was loaded, or "".
std::function<std::string()> plantSystemLibraries(const std::string &folder) {
  makeDirectories(folder);
  std::vector<std::string> names;
  if (DIR *planted = opendir(plantedLibraries().c_str())) {
    while (dirent *entry = readdir(planted)) {
      std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      writeFile(folder + "/" + name, readFile(plantedLibraries() + "/" + name), 0755);
      names.push_back(name);
    }
    closedir(planted);
  }
  if (names.empty()) ADD_FAILURE() << "no planted libraries in " << plantedLibraries();
  return [folder, names] {
    for (const std::string &name : names) {
      if (access((folder + "/" + name + ".ran").c_str(), F_OK) == 0) return name + " was loaded";
    }
    return std::string();
  };
}

Plan noneLoaded(Plan plan, std::function<std::string()> loaded) {
  plan.check = [check = plan.check, loaded](const Installation &installation) {
    std::string problem = loaded();
    return problem.empty() ? check(installation) : problem;
  };
  return plan;
}

Plan systemLibrariesBesideTheInstallation(Installation &installation) {
  auto loaded = plantSystemLibraries(installation.root + "/lib64");
  return noneLoaded(cleanRun(withArgs({})), loaded);
}

Plan systemLibrariesInTheInstallation(Installation &installation) {
  std::string signatures = readFile(signatureFile(installation));
  auto loaded = plantSystemLibraries(installation.dir + "/lib64");
  // Not listed, the first of them that the sweep meets stops the launch.
  std::string first;
  for (const std::string &path : walkOrder(installation.dir + "/lib64")) {
    if (first.empty() && !path.ends_with("/libkrv.so")) first = path.substr(path.rfind('/') + 1);
  }
  return noneLoaded(
      endsWith(withArgs({}), unlistedMessage(installation, "lib64/" + first, signatures)), loaded);
}

std::vector<Hostile> hostileCases() {
  return {
      {"a truncated signature file", truncatedSignatures},
      {"an oversized signature file (13 MB)", oversizedSignatures},
      {"a signature file of garbage", garbageSignatures},
      {"a signature file that is a folder", signaturesAsFolder},
      {"a signature file that cannot be read", unreadableSignatures},
      {"a signature file that is a FIFO", signaturesAsFifo},
      {"a signature file linked to /dev/zero", signaturesLinkedToZero},
      {"a FIFO named like a shared object",
       [](Installation &i) { return nodeNamed(i, "lib64/fifo.so", Node::fifo); }},
      {"a FIFO named like a Perl source",
       [](Installation &i) { return nodeNamed(i, "bin/fifo.pm", Node::fifo); }},
      {"a socket named like a shared object",
       [](Installation &i) { return nodeNamed(i, "lib64/sock.so", Node::socket); }},
      {"a socket named like a Perl source",
       [](Installation &i) { return nodeNamed(i, "bin/sock.pl", Node::socket); }},
      {"/dev/zero's device named like a shared object",
       [](Installation &i) { return nodeNamed(i, "lib64/zero.so.1", Node::zeroDevice); },
       {},
       deviceNeeds()},
      {"/dev/null's device named like a Perl source",
       [](Installation &i) { return nodeNamed(i, "bin/null.pm", Node::nullDevice); },
       {},
       deviceNeeds()},
      {"a tree 40 levels deep, signed", deepTreeSigned},
      {"a tree 40 levels deep, its deepest file not listed", deepTreeUnlisted},
      {"a tree of 100,000 files", hundredThousandFiles},
      {"symbolic link loops", linkLoops},
      {"a file removed while the launcher sweeps", fileRemovedDuringTheSweep},
      {"an unlisted decryptor module made of the marker",
       [](Installation &i) {
         return unlistedFile(i, "lib64/perl/Filter/Crypto/Decrypt.pm", kEncryptedMarker + "\n1;\n");
       }},
      {"an unlisted XS bootstrap file",
       [](Installation &i) { return unlistedFile(i, "lib64/perl/auto/Mod/Mod.bs", "1;\n"); }},
      {"an unlisted .ph file",
       [](Installation &i) { return unlistedFile(i, "lib64/perl/syscall.ph", "1;\n"); }},
      {"an unlisted AutoLoader function",
       [](Installation &i) {
         return unlistedFile(i, "lib64/perl/auto/Mod/f.al", "sub Mod::f { 1 }\n1;\n");
       }},
      {"an unlisted autosplit index",
       [](Installation &i) { return unlistedFile(i, "lib64/perl/auto/Mod/autosplit.ix", "1;\n"); }},
      {"a module linked out of DIR, reached through \"..\"",
       [](Installation &i) { return linkedOutOfTheInstallation(i, "lib64/perl/Linked.pm"); },
       {.runtime = Runtime::real,
        .entryScript = loadsThenSays("use lib \"$FindBin::Bin/../lib64/perl\"; require Linked;")},
       nullptr,
       verifiedLoadingNeeds},
      {"a file linked out of DIR, required by a linked prefix of DIR",
       [](Installation &i) { return linkedOutOfTheInstallation(i, "bin/linked.pl"); },
       {.runtime = Runtime::real,
        .entryScript = loadsThenSays("require \"$FindBin::Bin/../../alias/bin/linked.pl\";")},
       nullptr,
       verifiedLoadingNeeds},
      {"an XS object linked out of DIR, reached through \"..\"",
       [](Installation &i) { return linkedOutOfTheInstallation(i, "lib64/Linked.so"); },
       {.runtime = Runtime::real,
        .entryScript =
            loadsThenSays("require DynaLoader; "
                          "DynaLoader::dl_load_file(\"$FindBin::Bin/../lib64/Linked.so\", 0);")},
       nullptr,
       verifiedLoadingNeeds},
      {"the entry script linked out of DIR",
       [](Installation &i) {
         unlink((i.dir + "/bin/KRV.pm").c_str());
         return linkedOutOfTheInstallation(i, "bin/KRV.pm");
       },
       {.runtime = Runtime::real},
       nullptr,
       verifiedLoadingNeeds},
      {"a changed script run through a bind mount of DIR",
       changedThroughABindMount,
       {.runtime = Runtime::real,
        .entryScript = loadsThenSays("do \"$FindBin::Bin/../../bound/bin/tool\";")},
       nullptr,
       verifiedLoadingNeeds},
      {"a module linked to a system module only root can change",
       linkedToASystemModule,
       {.runtime = Runtime::real,
        .entryScript = loadsThenSays(
            "require Linked; print 'abbrev: ', defined &Text::Abbrev::abbrev ? 1 : 0, \"\\n\";")},
       nullptr,
       systemModuleNeeds},
      {"a module by path linked to a system module only root can change",
       linkedToASystemModule,
       {.runtime = Runtime::real,
        .entryScript = loadsThenSays(
            "require \"$FindBin::Bin/../lib64/perl/Linked.pm\"; "
            "print 'abbrev: ', defined &Text::Abbrev::abbrev ? 1 : 0, \"\\n\";")},
       nullptr,
       systemModuleNeeds},
      {"KRV.pm changed on an overlay of layers on other file systems",
       splitOverlayChangedEntryScript,
       {},
       nullptr,
       splitOverlayUnavailable},
      {"a listed shared object a writer keeps extending", growingSharedObject},
      {"signed by krv-sign -v whose reader went away", signedWithItsReaderGone},
      {"10,000 arguments", manyArguments},
      {"an argument of 2048 characters", [](Installation &) { return argumentOfLength(2048); }},
      {"an argument of 2049 characters", [](Installation &) { return argumentOfLength(2049); }},
      {"an environment of 1 MB", megabyteEnvironment},
      {"relative invocation path",
       [](Installation &i) { return invokedAs(i, "inst/krv-launcher", i.root); }},
      {"./ from the installation",
       [](Installation &i) { return invokedAs(i, "./krv-launcher", i.dir); }},
      {"through a link to the installation",
       [](Installation &i) {
         if (symlink(i.dir.c_str(), (i.root + "/link").c_str()) != 0) ADD_FAILURE() << "symlink";
         return invokedAs(i, i.root + "/link/krv-launcher", i.root);
       }},
      {"\"//\" in the invocation path",
       [](Installation &i) { return invokedAs(i, i.root + "//inst//krv-launcher", i.root); }},
      {"a trailing space on the invocation path",
       [](Installation &i) {
         RunOptions run = withArgs({});
         run.argv0 = i.launcher() + " ";
         return endsWith(run, kUnknownInstallation);
       }},
      {"an empty invocation path",
       [](Installation &) {
         RunOptions run = withArgs({});
         run.argv0 = "";
         return endsWith(run, kUnknownInstallation);
       }},
      {"through a link to the launcher from another folder", throughLinkedLauncher},
      {"status path a link to the signature file", statusLinkToSignatures},
      {"status path a FIFO", statusFifo},
      {"status file on a full file system", statusOnFullFileSystem, {}, mountNeeds()},
      {"status file a hard link to the signature file", statusHardLinkToSignatures},
      {"started with fd 0 closed", [](Installation &i) { return startedWithClosed(i, 0, false); }},
      {"started with fd 1 closed", [](Installation &i) { return startedWithClosed(i, 1, false); }},
      {"started with fd 2 closed", [](Installation &i) { return startedWithClosed(i, 2, false); }},
      {"started with fd 0 closed, -rs",
       [](Installation &i) { return startedWithClosed(i, 0, true); }},
      {"started with fd 1 closed, -rs",
       [](Installation &i) { return startedWithClosed(i, 1, true); }},
      {"started with fd 2 closed, -rs",
       [](Installation &i) { return startedWithClosed(i, 2, true); }},
      {"system library names beside the installation", systemLibrariesBesideTheInstallation},
      {"system library names in its lib64, not listed", systemLibrariesInTheInstallation},
  };
}

// Shown by gtest for a case: its name, not its bytes.
void PrintTo(const Hostile &c, std::ostream *out) { *out << c.name; }

// The gtest name of a case: its words, each capitalised, letters and digits only.
std::string testName(const testing::TestParamInfo<Hostile> &info) {
  std::string name;
  bool wordStart = true;
  for (const char *c = info.param.name; *c != '\0'; ++c) {
    bool alnum = std::isalnum(static_cast<unsigned char>(*c)) != 0;
    if (alnum) name += wordStart ? static_cast<char>(std::toupper(*c)) : *c;
    wordStart = !alnum;
  }
  return name;
}

class HostileInstallations : public testing::TestWithParam<Hostile> {};

TEST_P(HostileInstallations, EndsWithAClearMessageOrACleanRunAndChangesNothing) {
  const Hostile &c = GetParam();
  const char *needs = c.needs != nullptr || c.needsTrying == nullptr ? c.needs : c.needsTrying();
  if (needs != nullptr) GTEST_SKIP() << needs;
  auto installation = makeInstallation(c.install);
  Plan plan = c.prepare(installation);
  if (plan.run.timeoutSeconds == 60) plan.run.timeoutSeconds = 30;
  auto before = treeDigest(installation.dir);
  auto started = std::chrono::steady_clock::now();
  auto result = runLauncher(installation, plan.run);
  double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  bool ok = held(plan, result, installation, before);
  std::string ending =
      result.out.substr(std::min(result.out.size(), privilegeWarning().size()), 60);
  std::printf("%-55s %s, exit %d in %.2f s%s%s\n", c.name, ok ? "held" : "FAILED",
              result.exitCode, seconds, ending.empty() ? "" : ": ",
              ending.substr(0, ending.find('\n')).c_str());
  if (plan.cleanup) plan.cleanup();
}

INSTANTIATE_TEST_SUITE_P(EachCase, HostileInstallations, testing::ValuesIn(hostileCases()),
                         testName);

}  // namespace
