// Hostile installations and invocations: each must end with a clear message
// or a clean run, within a time limit, and leave every byte and attribute of
// the installation as it found it.
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/process/handoff_support.h"
#include "tests/process/sequence.h"
#include "tests/support/harness.h"

namespace {

using namespace krvtest;

// What a case expects of its run, given the installation it prepared.
struct Plan {
  RunOptions run{};
  std::string out{};  // exact standard output
  int exitCode = 0;
  std::string err{};
  // Entries the test itself removes while the launcher runs: left out of the
  // comparison, with the times of the folders that held them.
  std::vector<std::string> removedByTest{};
  // Further checks of a clean run; returns "" when they pass.
  std::function<std::string(const Installation &)> check{};
  // Undoes what the case set up outside the installation.
  std::function<void()> cleanup{};
};

struct Hostile {
  const char *name;
  std::function<Plan(Installation &)> prepare;
  InstallOptions install{};
  const char *needs = nullptr;  // why the case cannot run here, or null
};

const std::string kStatusOpenFailure =
    "KRV Error: Wrapper unable to open statusfile: ./krv-remote-results/ApplicationLogs/status.txt "
    "- Error:";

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
  expect(result.out == plan.out, "standard output:\n" + result.out + "\nexpected:\n" + plan.out);
  expect(result.err == plan.err, "standard error:\n" + result.err);
  expect(result.exitCode == plan.exitCode, "exit status " + std::to_string(result.exitCode));
  if (plan.check) {
    std::string problem = plan.check(installation);
    expect(problem.empty(), problem);
  }
  auto after = comparable(treeDigest(installation.dir), plan.removedByTest);
  expect(after == comparable(before, plan.removedByTest), "the installation changed");
  return ok;
}

RunOptions withArgs(std::vector<std::string> args) { return {.args = withPrivilege(std::move(args))}; }

// ---- Invocations

Plan manyArguments(Installation &) {
  std::vector<std::string> args;
  for (int i = 0; i < 9999; ++i) args.push_back("a" + std::to_string(i));
  Plan plan = cleanRun(withArgs(args));
  plan.check = [args](const Installation &installation) -> std::string {
    auto record = readRecord(installation);
    if (!record) return "the application did not start";
    // The five fixed entries, "--unpriv" and the rest.
    if (record->argc != 10005 || record->argv.size() != 10005) return "argc " + std::to_string(record->argc);
    return record->argv.back() == args.back() ? "" : "last argument " + record->argv.back();
  };
  return plan;
}

Plan argumentOfLength(std::size_t length) {
  std::string argument(length, 'x');
  if (length > 2048) {
    return endsWith(withArgs({argument}), "KRV Error: wrapper argument too long (" +
                                              std::to_string(length) + " > 2048 ) Exiting.\n");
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

// ---- Status files

Plan statusRun(Installation &installation, const std::string &message) {
  makeDirectories(installation.root + "/krv-remote-results/ApplicationLogs");
  Plan plan = cleanRun(withArgs({"-rs"}));
  plan.out = message + plan.out;
  return plan;
}

Plan statusLinkToSignatures(Installation &installation) {
  Plan plan = statusRun(installation, kStatusOpenFailure + "Too many levels of symbolic links.\n");
  // Followed, the link would let a run empty the signature file.
  if (symlink((installation.dir + "/krv.sig").c_str(), statusFilePath(installation.root).c_str()) != 0) {
    ADD_FAILURE() << "symlink: " << std::strerror(errno);
  }
  return plan;
}

Plan statusFifo(Installation &installation) {
  Plan plan = statusRun(installation, kStatusOpenFailure + "Invalid argument.\n");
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

std::vector<Hostile> hostileCases() {
  return {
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
      {"status path a link to the signature file", statusLinkToSignatures},
      {"status path a FIFO", statusFifo},
      {"status file on a full file system", statusOnFullFileSystem, {}, mountNeeds()},
  };
}

TEST(HostileInstallations, EachEndsWithAClearMessageOrACleanRunAndChangesNothing) {
  int run = 0, clear = 0;
  std::vector<std::string> notRun;
  for (const Hostile &c : hostileCases()) {
    SCOPED_TRACE(c.name);
    if (c.needs != nullptr) {
      notRun.push_back(std::string(c.name) + " (" + c.needs + ")");
      continue;
    }
    auto installation = makeInstallation(c.install);
    Plan plan = c.prepare(installation);
    if (plan.run.timeoutSeconds == 60) plan.run.timeoutSeconds = 30;
    auto before = treeDigest(installation.dir);
    auto result = runLauncher(installation, plan.run);
    ++run;
    if (held(plan, result, installation, before)) ++clear;
    if (plan.cleanup) plan.cleanup();
  }
  std::printf("hostile cases run: %d; ended with a clear message or a clean run: %d\n", run, clear);
  for (const std::string &name : notRun) std::printf("not run here: %s\n", name.c_str());
  EXPECT_EQ(clear, run);
}

}  // namespace
