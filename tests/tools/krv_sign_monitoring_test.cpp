// SPDX-License-Identifier: ISC
// What a fleet's monitoring reads of a check: the journal's records when
// systemd runs it, Prometheus metrics, and the note on a bundle's copies of
// the launcher and runtime library that the installed tools have outgrown.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/harness.h"
#include "tests/tools/sign_support.h"

namespace {

using krvtest::formatted;
using krvtest::krvSign;
using krvtest::readFile;
using krvtest::RunResult;
using krvtest::Tree;

using Record = std::map<std::string, std::string>;

// One datagram of the journal's native protocol: KEY=VALUE lines, or KEY, a
// line feed, the value's size in 8 little-endian bytes, the value and a line
// feed for a value that holds a line feed.
Record parseDatagram(const std::string &data) {
  Record record;
  for (std::size_t at = 0; at < data.size();) {
    std::size_t end = data.find('\n', at);
    std::size_t equals = data.find('=', at);
    if (equals != std::string::npos && equals < end) {
      record[data.substr(at, equals - at)] = data.substr(equals + 1, end - equals - 1);
      at = end + 1;
      continue;
    }
    std::string key = data.substr(at, end - at);
    std::uint64_t size = 0;
    for (int i = 7; i >= 0; --i) size = size << 8 | static_cast<unsigned char>(data[end + 1 + i]);
    record[key] = data.substr(end + 9, size);
    at = end + 9 + size + 1;
  }
  return record;
}

struct JournalRun {
  std::string out;               // what reached standard output
  std::vector<Record> records;   // what reached the journal, in order
  int exitCode = -1;
  std::string skipped;           // why it could not run here
};

// Runs krv-sign as a unit's command: standard output a stream named by
// JOURNAL_STREAM (or, with matching false, one it does not name), and a
// journal socket of the test's own in a mount namespace.
JournalRun runAsUnit(const std::vector<std::string> &args, bool matching = true) {
  JournalRun run;
  krvtest::TempDir scratch;
  const std::string out = scratch.path + "/out", records = scratch.path + "/records",
                    status = scratch.path + "/status";
  pid_t child = fork();
  if (child == 0) {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) {
      _exit(100);
    }
    mkdir("/run/systemd", 0755);
    mkdir("/run/systemd/journal", 0755);
    int journal = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, "/run/systemd/journal/socket");
    if (bind(journal, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) _exit(101);
    int stream = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    struct stat named;
    fstat(stream, &named);
    std::string value = std::to_string(named.st_dev) + ":" +
                        std::to_string(named.st_ino + (matching ? 0 : 1));
    setenv("JOURNAL_STREAM", value.c_str(), 1);
    pid_t tool = fork();
    if (tool == 0) {
      dup2(stream, STDOUT_FILENO);
      std::vector<char *> argv;
      std::string binary = krvtest::signBinary();
      argv.push_back(binary.data());
      for (const std::string &argument : args) argv.push_back(const_cast<char *>(argument.c_str()));
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    // The socket's queue is short: read while the tool writes.
    int saved = open(records.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int toolStatus = 0;
    for (bool done = false;;) {
      pollfd ready{journal, POLLIN, 0};
      if (poll(&ready, 1, 50) > 0) {
        char datagram[65536];
        ssize_t got = recv(journal, datagram, sizeof datagram, 0);
        std::uint64_t size = static_cast<std::uint64_t>(got);
        if (write(saved, &size, sizeof size) < 0 || write(saved, datagram, size) < 0) _exit(102);
        continue;
      }
      if (done) break;
      done = waitpid(tool, &toolStatus, WNOHANG) == tool;
    }
    _exit(WIFEXITED(toolStatus) ? WEXITSTATUS(toolStatus) : 103);
  }
  int childStatus = 0;
  waitpid(child, &childStatus, 0);
  run.exitCode = WIFEXITED(childStatus) ? WEXITSTATUS(childStatus) : -1;
  if (run.exitCode == 100 || run.exitCode == 101) {
    run.skipped = "no mount namespace with a journal socket of the test's own here";
    return run;
  }
  run.out = readFile(out);
  std::string saved = readFile(records);
  for (std::size_t at = 0; at + 8 <= saved.size();) {
    std::uint64_t size;
    std::memcpy(&size, saved.data() + at, sizeof size);
    run.records.push_back(parseDatagram(saved.substr(at + 8, size)));
    at += 8 + size;
  }
  return run;
}

// Under systemd the lines go to the journal, once each, with the priority
// and fields to search by; a failing file and a failing summary are errors.
TEST(KrvSignJournal, UnderSystemdEachLineIsARecordWithItsPriorityAndFields) {
  if (!krvtest::runningAsRoot()) GTEST_SKIP() << "a mount namespace of the test's own needs root";
  Tree tree;
  tree.add("bin/KRV.pm", "1;\n");
  ASSERT_EQ(krvSign({tree.root}).exitCode, 0);
  tree.add("lib64/a\nb.so", "added");  // a line feed in a field's value
  const std::string resolved = krvtest::realPath(tree.root);
  const std::string summaryStart = "krv-sign: checked 2 files, 1 failed";
  struct Case {
    const char *form;
    std::vector<std::pair<std::string, std::string>> expected;  // priority, verdict
  } cases[] = {
      {"--format=human", {{"3", "not listed"}, {"3", "fail"}}},
      {"--format=jsonl", {{"6", "ok"}, {"3", "not listed"}, {"3", "fail"}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.form);
    JournalRun run = runAsUnit({"--check", c.form, tree.root});
    if (!run.skipped.empty()) GTEST_SKIP() << run.skipped;
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.out, "") << "printed twice";
    ASSERT_EQ(run.records.size(), c.expected.size());
    RunResult plain = krvSign({"--check", c.form, tree.root});
    std::regex seconds("[0-9]+\\.[0-9]+ seconds|\"seconds\":[0-9.]+");
    for (std::size_t i = 0; i < run.records.size(); ++i) {
      Record &record = run.records[i];
      EXPECT_EQ(record["PRIORITY"], c.expected[i].first);
      EXPECT_EQ(record["KRV_VERDICT"], c.expected[i].second);
      EXPECT_EQ(record["KRV_INSTALLATION"], resolved);
      // The message is the line standard output would carry.
      std::string line = plain.out.substr(0, plain.out.find('\n'));
      plain.out.erase(0, line.size() + 1);
      EXPECT_EQ(std::regex_replace(record["MESSAGE"], seconds, "S"),
                std::regex_replace(line, seconds, "S"));
    }
    EXPECT_EQ(run.records.front().count("KRV_PATH") + run.records.back().count("KRV_PATH"), 1u);
    std::string path = c.expected.size() == 2 ? run.records[0]["KRV_PATH"] : run.records[1]["KRV_PATH"];
    EXPECT_EQ(path, tree.root + "/lib64/a\nb.so");
  }
  // A stream the unit's command redirected elsewhere keeps its lines.
  JournalRun elsewhere = runAsUnit({"--check", tree.root}, false);
  EXPECT_TRUE(elsewhere.records.empty());
  EXPECT_EQ(elsewhere.out.substr(0, elsewhere.out.find('\n') + 1),
            formatted(kCheckFails, tree.root + "/lib64/a\\012b.so", kNotListed));
}

// The textfile collector's form, checked by Prometheus's own tool.
std::string masked(const std::string &metrics) {
  return std::regex_replace(metrics, std::regex("(duration_seconds\\{[^}]*\\}) [0-9.]+"), "$1 S");
}

TEST(KrvSignMetrics, PromtoolAcceptsThemAndTheyCountWhatTheCheckFound) {
  Tree tree;
  // A label value with what the format escapes.
  const std::string dir = tree.root + "/in\"st\\1";
  krvtest::makeDirectories(dir + "/lib64");
  krvtest::makeDirectories(dir + "/bin");
  krvtest::putFile(dir, "bin/KRV.pm", "1;\n");
  ASSERT_EQ(krvSign({dir}).exitCode, 0);
  krvtest::putFile(dir, "lib64/new.so", "x");
  RunResult result = krvSign({"--check", "--format=prometheus", dir});
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(result.err, "");
  const std::string label = "{installation=\"" + tree.root + "/in\\\"st\\\\1\"}";
  EXPECT_EQ(masked(result.out),
            "# HELP krv_check_exit_status Exit status of the last check: 0 passed, 1 a file "
            "fails, 2 the check could not be done.\n# TYPE krv_check_exit_status gauge\n"
            "krv_check_exit_status" + label + " 1\n"
            "# HELP krv_check_files Files the last check decided.\n"
            "# TYPE krv_check_files gauge\nkrv_check_files" + label + " 2\n"
            "# HELP krv_check_failed_files Files that fail the last check.\n"
            "# TYPE krv_check_failed_files gauge\nkrv_check_failed_files" + label + " 1\n"
            "# HELP krv_check_duration_seconds Seconds the last check took.\n"
            "# TYPE krv_check_duration_seconds gauge\nkrv_check_duration_seconds" + label + " S\n");
  std::string promtool = "/usr/bin/promtool";
  if (access(promtool.c_str(), X_OK) != 0) {
    GTEST_SKIP() << "promtool (Debian's prometheus package) is not installed: the format went "
                    "unchecked by it";
  }
  std::vector<std::vector<std::string>> runs = {{"--check", "--format=prometheus", dir}};
  if (krvtest::runningAsRoot()) {
    krvtest::TempDir state;
    runs.push_back({"--check", "--format=prometheus", "--state", state.path + "/s", dir});
    runs.push_back(runs.back());
    ASSERT_EQ(krvSign(runs.back()).exitCode, 1);
  }
  for (const auto &args : runs) {
    krvtest::TempDir scratch;
    krvtest::writeFile(scratch.path + "/metrics", krvSign(args).out);
    RunResult check = krvtest::runCommand({"/bin/sh", "-c", promtool + " check metrics < " +
                                                                scratch.path + "/metrics"});
    EXPECT_EQ(check.exitCode, 0) << check.out << check.err;
    EXPECT_EQ(check.out + check.err, "");
  }
}

TEST(KrvSignMetrics, TheFileIsReplacedWholeAndOnlyWhereItsFolderIs) {
  if (!krvtest::runningAsRoot()) GTEST_SKIP() << "the state is written only by root";
  Tree tree;
  tree.add("bin/KRV.pm", "1;\n");
  ASSERT_EQ(krvSign({tree.root}).exitCode, 0);
  krvtest::TempDir collector;
  const std::string file = collector.path + "/krv.prom", state = collector.path + "/s";
  RunResult first = krvSign({"--check", "--format=jsonl", "--state", state,
                             "--prometheus-file", file, tree.root});
  EXPECT_EQ(first.exitCode, 0);
  std::string metrics = readFile(file);
  EXPECT_NE(metrics.find("krv_check_exit_status{installation=\"" + krvtest::realPath(tree.root) +
                         "\"} 0\n"),
            std::string::npos)
      << metrics;
  // The last pass is the state's: a later failing check still has it.
  std::smatch passed;
  ASSERT_TRUE(std::regex_search(metrics, passed,
                                std::regex("krv_check_last_pass_timestamp_seconds\\{[^}]*\\} ([0-9]+)")));
  tree.add("bin/KRV.pm", "2;\n");
  RunResult failing = krvSign({"--check", "--state", state, "--prometheus-file", file, tree.root});
  EXPECT_EQ(failing.exitCode, 1);
  std::string after = readFile(file);
  EXPECT_NE(after.find("krv_check_exit_status{"), std::string::npos);
  EXPECT_NE(after.find("} 1\n"), std::string::npos);
  EXPECT_NE(after.find("krv_check_changed_files{installation=\"" + krvtest::realPath(tree.root) + "\"} 1\n"),
            std::string::npos) << after;
  EXPECT_NE(after.find("krv_check_last_pass_timestamp_seconds{installation=\"" +
                       krvtest::realPath(tree.root) + "\"} " + passed[1].str() + "\n"),
            std::string::npos) << after;
  struct stat status;
  ASSERT_EQ(stat(file.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0644u);
  // Nothing but the two files: no temporary left behind.
  RunResult listing = krvtest::runCommand({"/bin/ls", "-A", collector.path});
  EXPECT_EQ(listing.out, "krv.prom\ns\n");
  // A check that cannot be done shows there too.
  chmod(state.c_str(), 0666);
  EXPECT_EQ(krvSign({"--check", "--state", state, "--prometheus-file", file, tree.root}).exitCode, 2);
  EXPECT_NE(readFile(file).find("krv_check_exit_status{installation=\"" +
                                krvtest::realPath(tree.root) + "\"} 2\n"),
            std::string::npos)
      << readFile(file);
  chmod(state.c_str(), 0600);
  // A host without the collector's folder gets nothing, and the same verdict.
  RunResult without = krvSign({"--check", "--prometheus-file", collector.path + "/none/krv.prom",
                               tree.root});
  EXPECT_EQ(without.exitCode, 1);
  EXPECT_NE(access((collector.path + "/none").c_str(), F_OK), 0);
}

// A bundle whose launcher or runtime library is not the installed tools'
// own is told so, as a note: the check's verdict stays as it is.
TEST(KrvSignBundleCopies, ACopyThatDiffersFromTheToolsIsNotedInBothFormsAndFailsNothing) {
  Tree tree;
  tree.add("bin/KRV.pm", "1;\n");
  tree.add("krv-launcher", readFile(krvtest::launcherBinary()), 0755);
  tree.add("lib64/libkrv.so", readFile(krvtest::realRuntime()), 0755);
  tree.add("krv-bundle.manifest", "");
  ASSERT_EQ(krvSign({tree.root}).exitCode, 0);
  RunResult fresh = krvSign({"--check", tree.root});
  EXPECT_EQ(fresh.exitCode, 0);
  EXPECT_EQ(fresh.out.find("note:"), std::string::npos) << fresh.out;
  tree.add("krv-launcher", readFile(krvtest::launcherBinary()) + "older", 0755);
  tree.add("lib64/libkrv.so", readFile(krvtest::realRuntime()) + "older", 0755);
  ASSERT_EQ(krvSign({tree.root}).exitCode, 0);
  RunResult stale = krvSign({"--check", tree.root});
  EXPECT_EQ(stale.exitCode, 0);
  const std::string launcher = krvtest::realPath(krvtest::launcherBinary());
  const std::string runtime = krvtest::realPath(krvtest::realRuntime());
  EXPECT_EQ(stale.out.substr(0, stale.out.rfind("krv-sign: checked")),
            formatted(kStaleCopy, tree.root + "/krv-launcher", launcher) +
                formatted(kStaleCopy, tree.root + "/lib64/libkrv.so", runtime));
  RunResult json = krvSign({"--check", "--format=jsonl", tree.root});
  EXPECT_EQ(json.exitCode, 0);
  EXPECT_NE(json.out.find("{\"path\":\"" + tree.root + "/krv-launcher\",\"note\":\"" +
                          kStaleCopyNote + "\",\"installed\":\"" + launcher + "\"}\n"),
            std::string::npos)
      << json.out;
  // Not a bundle: its launcher is its own business.
  unlink((tree.root + "/krv-bundle.manifest").c_str());
  EXPECT_EQ(krvSign({"--check", tree.root}).out.find("note:"), std::string::npos);
}

}  // namespace
