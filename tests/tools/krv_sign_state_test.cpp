// SPDX-License-Identifier: ISC
// krv-sign --check --state: every entry of DIR compared with the state last
// accepted, which only an acceptance changes; and what a check must not pass
// over: folders it cannot read, files outside the trees.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/harness.h"
#include "tests/tools/sign_support.h"

namespace {

using krvtest::formatted;
using krvtest::krvSign;
using krvtest::readFile;
using krvtest::RunOptions;
using krvtest::RunResult;
using krvtest::Tree;
using Json = nlohmann::json;

// Names that begin with a dot are left out, "." and ".." among them. A folder that cannot be
// opened gives a null stream, which ends the loop at once and yields an empty list.
std::vector<std::string> namesIn(const std::string &folder) {
  std::vector<std::string> names;
  DIR *stream = opendir(folder.c_str());
  while (dirent *entry = stream != nullptr ? readdir(stream) : nullptr) {
    if (entry->d_name[0] != '.') names.push_back(entry->d_name);
  }
  if (stream != nullptr) closedir(stream);
  return names;
}

// Seconds and times vary from run to run: they show as S and TIME.
std::string masked(std::string out) {
  // The three patterns cover the human summary, the JSON field, whose number may carry an
  // exponent, and UTC times. The expected texts below are built with the same S and TIME, so both
  // sides have to change together.
  out = std::regex_replace(out, std::regex("in [0-9]+\\.[0-9]{2} seconds"), "in S seconds");
  out = std::regex_replace(out, std::regex("\"seconds\":[0-9.e-]+"), "\"seconds\":S");
  return std::regex_replace(out, std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}Z"), "TIME");
}

// The summary as masked() leaves it. A time of 0.0 prints as "0.00", which is then replaced by S;
// the other values are whole numbers and contain no point, so the first match is the time.
std::string summary(std::size_t files, std::size_t failed, unsigned long long bytes) {
  return formatted(kChecked, files, failed, bytes, 0.0).replace(
      formatted(kChecked, files, failed, bytes, 0.0).find("0.00"), 4, "S");
}

// A signed installation with a launcher, a state file beside it, not in it.
struct Signed {
  // The order of the members matters: state and dir are initialised from stateDir and tree, which
  // must be declared before them.
  Tree tree;
  krvtest::TempDir stateDir;
  std::string state = stateDir.path + "/inst.state";
  std::string dir = tree.root;
  Signed() {
    // The two trees hold four files of 3, 1, 1 and 14 bytes, the 4 files and 19 bytes of the
    // summaries below.
    tree.add("bin/KRV.pm", "1;\n");
    tree.add("lib64/a.so", "a");
    tree.add("lib64/b.so", "b");
    tree.add("lib64/perl/M.pm", "package M; 1;\n");
    // Outside bin and lib64, so the signature check does not count it; only the state notices when
    // it changes.
    tree.add("krv-launcher", "launcher", 0755);
    // EXPECT and not ASSERT, because ASSERT returns from the function and a constructor does not
    // allow that.
    EXPECT_EQ(krvSign({dir}).exitCode, 0);
  }
  // Further options go before DIR, which stays the last argument. The first call on a new
  // installation records the state; later ones compare with it and do not change it.
  RunResult check(std::vector<std::string> more = {}, const RunOptions &options = {}) const {
    std::vector<std::string> args = {"--check", "--state", state};
    args.insert(args.end(), more.begin(), more.end());
    args.push_back(dir);
    return krvSign(args, options);
  }
};

std::string recorded(const Signed &s, std::size_t entries) {
  // The state names the installation by its resolved path, though the state file itself is shown
  // as it was given.
  return formatted(kStateRecorded, s.state, krvtest::realPath(s.dir), entries);
}

std::string compared(const Signed &s, std::size_t added, std::size_t removed,
                     std::size_t changed) {
  // TIME stands for when the state was accepted, as masked() writes it; compare only with masked
  // output.
  return formatted(kStateCompared, s.state, added, removed, changed, "TIME");
}

// A macro, since the skip must return from the test itself. The tests that record a state need it.
#define REQUIRE_ROOT() \
  if (!krvtest::runningAsRoot()) GTEST_SKIP() << "the state is written only by root"

TEST(KrvSignState, TheFirstCheckRecordsTheStateAndSaysSoWithoutItNothingIsWritten) {
  REQUIRE_ROOT();
  Signed s;
  // Runs before any --state check, so that an empty folder afterwards shows that a plain check
  // records nothing.
  RunResult plain = krvSign({"--check", s.dir});
  EXPECT_EQ(masked(plain.out), summary(4, 0, 19));
  EXPECT_EQ(namesIn(s.stateDir.path).size(), 0u);
  RunResult first = s.check();
  EXPECT_EQ(first.exitCode, 0);
  EXPECT_EQ(first.err, "");
  // DIR, bin, lib64, lib64/perl, the five files and krv.sig.
  EXPECT_EQ(masked(first.out), recorded(s, 10) + summary(4, 0, 19));
  struct stat status;
  ASSERT_EQ(stat(s.state.c_str(), &status), 0);
  // Readable and writable by its owner alone. A later check refuses a state with wider
  // permissions, so the mode at creation is part of what makes the second check work.
  EXPECT_EQ(status.st_mode & 07777, 0600u);
  RunResult again = s.check();
  EXPECT_EQ(again.exitCode, 0);
  EXPECT_EQ(masked(again.out), compared(s, 0, 0, 0) + summary(4, 0, 19));
}

// Names are bytes: one that is not UTF-8, in DIR or below it, is kept
// exactly and compares equal the next time.
TEST(KrvSignState, NamesThatAreNotUtf8AreKeptExactly) {
  REQUIRE_ROOT();
  Tree tree;
  // The byte e9 opens a three-byte sequence in UTF-8 and here nothing completes it, so the path of
  // DIR itself is not valid UTF-8.
  const std::string dir = tree.root + "/caf\xe9";
  for (const char *folder : {"/lib64", "/bin"}) krvtest::makeDirectories(dir + folder);
  krvtest::putFile(dir, "bin/KRV.pm", "1;\n");
  krvtest::putFile(dir, "bin/\xff\xfe.txt", "x");
  ASSERT_EQ(krvSign({dir}).exitCode, 0);
  krvtest::TempDir state;
  // The same arguments serve for recording and comparing, so a difference can only come from how
  // the names were stored and read back.
  const std::vector<std::string> args = {"--check", "--state", state.path + "/s", dir};
  ASSERT_EQ(krvSign(args).exitCode, 0);
  RunResult again = krvSign(args);
  EXPECT_EQ(again.exitCode, 0);
  EXPECT_NE(again.out.find(" 0 added, 0 removed, 0 changed"), std::string::npos) << again.out;
  // Another byte of the same length: size and mode stay equal, and the digest alone has to show
  // the change under this name.
  krvtest::putFile(dir, "bin/\xff\xfe.txt", "y");
  RunResult changed = krvSign(args);
  EXPECT_EQ(changed.exitCode, 1);
  // The signature check reports first, and the state's line for the same file follows further
  // down.
  EXPECT_EQ(changed.out.substr(0, changed.out.find('\n') + 1),
            dir + "/bin/\xff\xfe.txt: not listed (refused when loaded)\n");
  EXPECT_NE(changed.out.find(dir + "/bin/\xff\xfe.txt: changed since the accepted state (digest)\n"),
            std::string::npos)
      << changed.out;
}

// Each change the signature file cannot see, or sees only as "not listed",
// is its own line, and any of them fails the check.
TEST(KrvSignState, EachEntryAddedRemovedOrChangedSinceTheAcceptedStateFailsTheCheck) {
  REQUIRE_ROOT();
  struct Case {
    const char *name;
    // A plain function pointer is enough, as none of the cases captures anything; what they need
    // comes in through Signed.
    void (*change)(const Signed &);
    std::string lines;        // below DIR, as "PATH: ..." with PATH for DIR's path
    // files and failed belong to the signature check, the other three to the state. In most cases
    // failed is 0 while the status is still 1: the state alone fails the check.
    std::size_t files, failed, added, removed, changed;
  } cases[] = {
      {"a listed file removed", [](const Signed &s) { unlink((s.dir + "/lib64/b.so").c_str()); },
       "PATH/lib64/b.so: removed since the accepted state\n", 3, 0, 0, 1, 0},
      {"a listed file overwritten with another listed file's bytes",
       [](const Signed &s) { s.tree.add("lib64/b.so", "a"); },
       "PATH/lib64/b.so: changed since the accepted state (digest)\n", 4, 0, 0, 0, 1},
      {"the launcher replaced",
       [](const Signed &s) { s.tree.add("krv-launcher", "other launcher", 0755); },
       "PATH/krv-launcher: changed since the accepted state (size, digest)\n", 4, 0, 0, 0, 1},
      {"a mode opened to others",
       [](const Signed &s) { chmod((s.dir + "/lib64").c_str(), 0777); },
       "PATH/lib64: changed since the accepted state (mode)\n", 4, 0, 0, 0, 1},
      {"an owner changed",
       [](const Signed &s) { EXPECT_EQ(chown((s.dir + "/bin/KRV.pm").c_str(), 1, 1), 0); },
       "PATH/bin/KRV.pm: changed since the accepted state (owner)\n", 4, 0, 0, 0, 1},
      {"a file added outside the trees",
       [](const Signed &s) { s.tree.add("notes.txt", "x"); },
       "PATH/notes.txt: added since the accepted state\n", 4, 0, 1, 0, 0},
      {"a file added to the trees: not listed, and added",
       [](const Signed &s) { s.tree.add("lib64/new.so", "new"); },
       "PATH/lib64/new.so: not listed\nPATH/lib64/new.so: added since the accepted state\n", 5,
       1, 1, 0, 0},
      {"a file made a link",
       [](const Signed &s) {
         // The link leads to a.so, whose bytes are listed, so the signature check finds no fault.
         // The state records the entry itself and not what it points to, and so sees the type,
         // size, mode, digest and target differ.
         unlink((s.dir + "/lib64/b.so").c_str());
         EXPECT_EQ(symlink("a.so", (s.dir + "/lib64/b.so").c_str()), 0);
       },
       "PATH/lib64/b.so: changed since the accepted state (type, size, mode, digest, target)\n", 3, 0,
       0, 0, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Signed s;
    // This check records the state, so it must come before the change; otherwise the change would
    // be part of what was accepted.
    ASSERT_EQ(s.check().exitCode, 0);
    c.change(s);
    RunResult result = s.check();
    EXPECT_EQ(result.exitCode, 1);
    std::string lines = std::regex_replace(c.lines, std::regex("PATH"), s.dir);
    // The signature check's lines come first, then the state's, its counts and the summary. The
    // bytes follow from the file count: 19 as signed, 18 without the one byte of b.so, 22 with the
    // three bytes of new.so.
    EXPECT_EQ(masked(result.out),
              lines + compared(s, c.added, c.removed, c.changed) +
                  summary(c.files, c.failed, c.files == 3 ? 18 : c.files == 5 ? 22 : 19));
    // The second run gives the same counts only because the failing check before it left the state
    // alone.
    RunResult json = s.check({"--format=jsonl"});
    Json last = Json::parse(json.out.substr(json.out.rfind('\n', json.out.size() - 2) + 1));
    EXPECT_EQ(last["exit"], 1);
    EXPECT_EQ(last["state"]["added"], c.added);
    EXPECT_EQ(last["state"]["removed"], c.removed);
    EXPECT_EQ(last["state"]["changed"], c.changed);
  }
}

TEST(KrvSignState, OnlyAnAcceptanceOfAPassingInstallationChangesTheState) {
  REQUIRE_ROOT();
  Signed s;
  ASSERT_EQ(s.check().exitCode, 0);
  // Not signed yet, so the check fails on the signature as well as on the state, and an acceptance
  // has to be refused.
  s.tree.add("lib64/new.so", "new");
  const std::string before = readFile(s.state);
  // Failing checks leave it as it was, and so does an acceptance that fails.
  EXPECT_EQ(s.check().exitCode, 1);
  // Accepting is a check too: the unlisted file fails it, and the state must not take over an
  // installation that does not pass.
  RunResult refused = krvSign({"--accept", "--state", s.state, s.dir});
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_NE(refused.out.find(formatted(kStateNotAccepted, s.state)), std::string::npos);
  EXPECT_EQ(readFile(s.state), before);
  // The planned change: signed, accepted, and from then on the state.
  ASSERT_EQ(krvSign({s.dir}).exitCode, 0);
  RunResult accepted = krvSign({"--accept", "--state", s.state, s.dir});
  EXPECT_EQ(accepted.exitCode, 0);
  // The differences are still listed, but here they do not fail the run. The entries go from 10 to
  // 11 and the bytes from 19 to 22, both through new.so.
  EXPECT_EQ(masked(accepted.out),
            s.dir + "/krv.sig: changed since the accepted state (size, digest)\n" + s.dir +
                "/lib64/new.so: added since the accepted state\n" +
                formatted(kStateAccepted, s.state, krvtest::realPath(s.dir), std::size_t{11}) +
                summary(5, 0, 22));
  RunResult after = s.check();
  EXPECT_EQ(after.exitCode, 0);
  EXPECT_EQ(masked(after.out), compared(s, 0, 0, 0) + summary(5, 0, 22));
}

TEST(KrvSignState, ExcludedPathsAndTheStateFileItselfAreLeftOut) {
  REQUIRE_ROOT();
  Signed s;
  s.tree.add("var/cache/x", "1");
  // Both spellings of the option, with a separate value and with "=", and both kinds of path: a
  // folder, which leaves out what lies below it, and a pattern.
  const std::vector<std::string> exclude = {"--exclude", "var/cache", "--exclude=lib64/*.so"};
  // Kept inside DIR, the state would differ at every check.
  const std::string inside = s.dir + "/krv-check.state";
  // The exclusions are given at each run, when recording as well as when comparing.
  auto check = [&] {
    std::vector<std::string> args = {"--check", "--state", inside};
    args.insert(args.end(), exclude.begin(), exclude.end());
    args.push_back(s.dir);
    return krvSign(args);
  };
  ASSERT_EQ(check().exitCode, 0);
  s.tree.add("var/cache/x", "2");
  s.tree.add("var/cache/y", "3");
  // The exclusion applies to the state alone. The pattern keeps this file out of the comparison,
  // but the signature check still reads it and reports it.
  s.tree.add("lib64/a.so", "changed");  // not listed, so it fails as before
  s.tree.add("lib64/perl/M.pm", "package M; 2;\n");
  RunResult result = check();
  EXPECT_EQ(result.exitCode, 1);
  // M.pm is reported by both checks, a.so by the signature check only, and nothing is said of
  // var/cache. The bytes are 3 for KRV.pm, 7 for a.so, 1 for b.so and 14 for M.pm, 25 in all.
  EXPECT_EQ(masked(result.out),
            s.dir + "/lib64/a.so: not listed\n" + s.dir + "/lib64/perl/M.pm: not listed\n" +
                s.dir + "/lib64/perl/M.pm: changed since the accepted state (digest)\n" +
                formatted(kStateCompared, inside, 0, 0, 1, "TIME") + summary(4, 2, 25));
}

TEST(KrvSignState, AStateThatIsDamagedNotRootsOrAnotherInstallationsIsAUsageError) {
  REQUIRE_ROOT();
  struct Case {
    const char *name;
    void (*spoil)(const std::string &state, const std::string &other);
    // OTHER stands for the other installation's resolved path. An empty text marks the case where
    // the state cannot be opened at all, which has a message of its own.
    std::string why;
  } cases[] = {
      {"cut short",
       [](const std::string &state, const std::string &) {
         std::string text = readFile(state);
         // Written with mode 0600, so that the missing end is the only fault and the permissions
         // are not what gets reported.
         krvtest::writeFile(state, text.substr(0, text.size() - 5), 0600);
       },
       kStateCut},
      {"not JSON",
       [](const std::string &state, const std::string &) {
         // The state of ten entries takes 11 lines, so the line added here is the twelfth, the
         // number the message must give.
         krvtest::writeFile(state, readFile(state) + "garbage\n", 0600);
       },
       "line 12 is not a state record"},
      {"empty", [](const std::string &state, const std::string &) { krvtest::writeFile(state, "", 0600); },
       kStateCut},
      {"writable by others",
       [](const std::string &state, const std::string &) { chmod(state.c_str(), 0666); },
       kStateNotRootOnly},
      {"a link to a state",
       [](const std::string &state, const std::string &) {
         // The file behind the link keeps its content, owner and mode; being reached through a
         // link is the only thing wrong with it.
         rename(state.c_str(), (state + ".real").c_str());
         EXPECT_EQ(symlink((state + ".real").c_str(), state.c_str()), 0);
       },
       ""},
      {"another installation's",
       [](const std::string &state, const std::string &other) {
         // A well-formed state with the right permissions, but recorded for another DIR: comparing
         // with it would report differences that mean nothing.
         krvtest::writeFile(state, readFile(other), 0600);
       },
       "the state of OTHER"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Signed s, other;
    ASSERT_EQ(s.check().exitCode, 0);
    // Each installation records its own state first, so that other.state is a genuine one.
    ASSERT_EQ(other.check().exitCode, 0);
    c.spoil(s.state, other.state);
    RunResult result = s.check();
    EXPECT_EQ(result.exitCode, 2);
    // Nothing on standard output: with an unusable state there is no summary that could be taken
    // for a verdict.
    EXPECT_EQ(result.out, "");
    std::string why = std::regex_replace(c.why, std::regex("OTHER"), krvtest::realPath(other.dir));
    if (why.empty()) {
      // ELOOP is the error that open gives for a link it was told not to follow.
      EXPECT_EQ(result.err, formatted(kUnusable, s.state, std::strerror(ELOOP)));
    } else {
      EXPECT_EQ(result.err, formatted(kStateDamaged, s.state, why));
    }
    RunResult json = s.check({"--format=jsonl"});
    EXPECT_EQ(json.exitCode, 2);
    // The JSON form does write to standard output, so that its reader learns of status 2 there
    // too.
    EXPECT_NE(json.out.find("\"exit\":2"), std::string::npos) << json.out;
  }
}

TEST(KrvSignState, OnlyRootWritesTheState) {
  REQUIRE_ROOT();
  Signed s;
  // Open to everyone, so the folder's permissions would let the unprivileged user create the file:
  // the refusal has to come from krv-sign itself.
  chmod(s.stateDir.path.c_str(), 0777);
  RunOptions nobody;
  nobody.identity = krvtest::Identity::unprivileged;
  RunResult result = s.check({}, nobody);
  EXPECT_EQ(result.exitCode, 2);
  EXPECT_EQ(result.err, formatted(kStateRootOnly, s.state));
  EXPECT_EQ(namesIn(s.stateDir.path).size(), 0u);
}

// What the check cannot see fails it; what loading refuses outside the trees
// is named, in both forms.
TEST(KrvSignCheck, NeverPassesWhatItCouldNotSee) {
  Signed s;
  s.tree.add("lib64/hidden/x.so", "x");
  s.tree.add("lib64/hidden/y.pm", "1;");
  // Signed while the folder is still readable, so its two files are listed. What fails later is
  // that they cannot be seen, not that they are unknown.
  ASSERT_EQ(krvSign({s.dir}).exitCode, 0);
  // Added after signing and outside bin and lib64. The first two have names of loadable code and
  // are reported; README does not, and appears nowhere in the expected output.
  s.tree.add("extra.pm", "1;");
  s.tree.add("share/libz.so.1", "ELF");
  s.tree.add("share/README", "not code");
  chmod((s.dir + "/lib64/hidden").c_str(), 0);
  RunOptions nobody;
  // Root reads past permissions; a user without them, or root on a root-squashed
  // share, does not.
  if (krvtest::runningAsRoot()) nobody.identity = krvtest::Identity::unprivileged;
  RunResult result = krvSign({"--check", s.dir}, nobody);
  EXPECT_EQ(result.exitCode, 1);
  const std::string hidden =
      formatted(kCheckFails, s.dir + "/lib64/hidden",
                formatted(kUnreadableFolder, std::strerror(EACCES)));
  // In path order. The count of 7 is the four readable files of the trees plus the three that
  // fail, the hidden folder counting as one; the 19 bytes are those of the four alone.
  EXPECT_EQ(masked(result.out),
            formatted(kCheckFailsWhenLoaded, s.dir + "/extra.pm", kOutsideTheTrees) + hidden +
                formatted(kCheckFailsWhenLoaded, s.dir + "/share/libz.so.1", kOutsideTheTrees) +
                summary(7, 3, 19));
  RunResult json = krvSign({"--check", "--format=jsonl", s.dir}, nobody);
  EXPECT_EQ(json.exitCode, 1);
  // The folder gets a record of its own, with a class and a verdict, since the names of the files
  // inside it cannot be read.
  EXPECT_NE(json.out.find("{\"path\":\"" + s.dir +
                          "/lib64/hidden\",\"class\":\"folder\",\"verdict\":\"unreadable\","
                          "\"error\":\"Permission denied\"}\n"),
            std::string::npos)
      << json.out;
  EXPECT_NE(json.out.find("{\"path\":\"" + s.dir +
                          "/extra.pm\",\"class\":\"perl source\",\"verdict\":\"refused\","
                          "\"reason\":\"refused when loaded\",\"error\":\"" +
                          kOutsideTheTrees + "\"}\n"),
            std::string::npos)
      << json.out;
  // Gives the folder its permissions back: without them a user other than root could not delete
  // the files in it when the tree is removed.
  chmod((s.dir + "/lib64/hidden").c_str(), 0755);
}

}  // namespace
