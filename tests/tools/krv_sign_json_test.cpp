// SPDX-License-Identifier: ISC
// krv-sign --check --format=jsonl: one JSON object per checked file, then a
// summary, however the run ends; paths kept exactly, byte for byte.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "integrity/integrity.h"
#include "tests/support/harness.h"
#include "tests/tools/sign_support.h"

namespace {

using krvtest::RunOptions;
using krvtest::RunResult;
using Json = nlohmann::json;

using krvtest::formatted;
using krvtest::krvSign;
using krvtest::kMarker;
using krvtest::Tree;

// Signs small temporary trees with krv-sign, changes them, then checks them and compares what the
// tool prints with lines built by hand. The comparison is mostly made on the raw text, once the
// varying seconds are masked, so member order and escaping count too; the same output is then
// parsed to prove that each line is JSON by itself. Order matters in the tests: what is added or
// changed after the signing run is what the check should fail. Exit codes and standard error are
// held to the same cases, including runs that stop before any file is checked.
RunResult checkAsJson(const std::string &dir, const RunOptions &options = {}) {
  return krvSign({"--check", "--format=jsonl", dir}, options);
}

// The seconds vary from run to run: they show as S, and must be a number.
std::string maskedSeconds(std::string out) {
  // Takes the characters a number can hold after each key and swaps them for S, so
  // "seconds":0.012,"exit":1 becomes "seconds":S,"exit":1. Anything else is marked in the text,
  // which makes the caller's comparison fail and show it.
  const std::string key = "\"seconds\":";
  // The next search starts at the replacement, which never contains the key, so the loop moves on
  // through the text and ends.
  for (std::size_t at = out.find(key); at != std::string::npos; at = out.find(key, at)) {
    at += key.size();
    std::size_t end = out.find_first_not_of("0123456789.e-", at);
    // The tests on end come first because out[end] and out[at] may be read only once a character
    // is known to be there. A value such as null gives end == at, and one that runs to the end of
    // the text gives npos; neither counts as a number.
    bool number = end != at && end != std::string::npos && (out[end] == ',' || out[end] == '}') &&
                  out[at] >= '0' && out[at] <= '9';
    // With end at npos the count is larger than what is left, and replace then cuts to the end of
    // the string.
    out.replace(at, end - at, number ? "S" : "(not a number)");
  }
  return out;
}

// Json::parse throws on a line that is not one complete JSON value, an empty line included, so a
// record broken over two lines fails the calling test.
std::vector<Json> parsedLines(const std::string &out) {
  std::vector<Json> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) lines.push_back(Json::parse(line));
  return lines;
}

// Reads two digits per byte: "2fff" gives a slash and the byte 0xff. Writing the bound as i + 1
// keeps an empty string from wrapping around, and an odd last digit is dropped.
std::string fromHex(const std::string &hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return bytes;
}

// One file's line: its path as JSON has it, its class and verdict, and the
// members that follow them.
std::string fileLine(const std::string &path, const char *label, const char *verdict,
                     const std::string &more = "") {
  // The path goes in as given, without escaping, so callers pass it already in its JSON form. The
  // members in more must bring their own leading comma.
  return "{\"path\":\"" + path + "\",\"class\":\"" + label + "\",\"verdict\":\"" + verdict + "\"" +
         more + "}\n";
}

const char *label(EntryKind kind, bool encrypted = false) {
  return entryClass(kind, encrypted).label;
}

const std::string kWhenLoaded = std::string(",\"reason\":\"") + kRefusedWhenLoaded + "\"";

// Uses the system's own text for the error number, so the expectation does not depend on one C
// library's wording.
std::string withError(int error) {
  return std::string(",\"error\":\"") + std::strerror(error) + "\"";
}

TEST(KrvSignJsonLines, EveryCheckedFileInPathOrderThenTheSummary) {
  Tree tree;
  tree.add("lib64/a.so", "ELF");
  tree.add("lib64/b.pl", "1;");
  tree.add("lib64/README", "never checked");
  // The marker at the start is what makes the expected class the encrypted one, though the name is
  // that of an ordinary module.
  tree.add("bin/Enc.pm", std::string(kMarker) + "\n\x01");
  tree.add("bin/tool.pl", "2;");
  tree.add("bin/caf\xe9.pm", "3;");
  tree.add("bin/tool", "5;");
  krvtest::TempDir outside;
  // Everyone may write to the folder the link leads to, which is why the link is expected to be
  // refused even though its target exists and can be read.
  chmod(outside.path.c_str(), 0777);
  ASSERT_EQ(symlink((outside.path + "/Out.pm").c_str(), (tree.root + "/lib64/Out.pm").c_str()), 0);
  krvtest::writeFile(outside.path + "/Out.pm", "1;");
  // The signature file records the tree as it is here. The additions below come too late for it,
  // and a listed file whose content changes gets the same verdict as one never listed.
  ASSERT_EQ(krvSign({tree.root}).exitCode, 0);
  tree.add("lib64/a.so", "ELF, changed");  // 12 bytes
  tree.add("bin/added.pm", "4;");
  tree.add("bin/tool", "6;");  // run with do: the load refuses it
  // Mode 0 makes the file unreadable, but not for root, who passes over permission bits; the check
  // therefore runs under an unprivileged identity when the test itself is root.
  tree.add("bin/tool.pl", "2;", 0);
  RunOptions options;
  if (krvtest::runningAsRoot()) options.identity = krvtest::Identity::unprivileged;
  RunResult result = checkAsJson(tree.root, options);
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(result.err, "");
  const std::string r = tree.root;
  // The bytes are taken as unsigned char: a plain char may be negative, and 0xe9 would then print
  // as ffffffe9, of which the three-byte buffer keeps only ff.
  const std::string hex = [&] {
    std::string digits;
    for (unsigned char byte : r + "/bin/caf\xe9.pm") {
      char pair[3];
      std::snprintf(pair, sizeof pair, "%02x", byte);
      digits += pair;
    }
    return digits;
  }();
  // Order is by byte value, so capitals come before small letters and bin/tool before bin/tool.pl.
  // For the name that is not UTF-8, the path argument closes its own string and opens path_hex,
  // which the quote added by fileLine then closes.
  EXPECT_EQ(maskedSeconds(result.out),
            fileLine(r + "/bin/Enc.pm", label(EntryKind::perlSource, true), kVerdictOk) +
                fileLine(r + "/bin/added.pm", label(EntryKind::perlSource), kVerdictNotListed) +
                fileLine(r + "/bin/caf\xef\xbf\xbd.pm\",\"path_hex\":\"" + hex,
                         label(EntryKind::perlSource), kVerdictOk) +
                fileLine(r + "/bin/tool", label(EntryKind::otherFile), kVerdictNotListed,
                         kWhenLoaded) +
                fileLine(r + "/bin/tool.pl", label(EntryKind::perlSource), kVerdictUnreadable,
                         withError(EACCES)) +
                fileLine(r + "/lib64/Out.pm", kLinkClass, kVerdictRefused,
                         ",\"target\":\"" + krvtest::realPath(outside.path) + "/Out.pm\"" +
                             kWhenLoaded) +
                fileLine(r + "/lib64/README", label(EntryKind::otherFile), kVerdictOk) +
                fileLine(r + "/lib64/a.so", label(EntryKind::sharedObject), kVerdictNotListed) +
                fileLine(r + "/lib64/b.pl", label(EntryKind::perlSource), kVerdictOk) +
                "{\"checked\":9,\"failed\":5,\"bytes\":63,\"seconds\":S,\"exit\":1}\n");
  // Nine files and the summary make ten lines; index 2 is the Latin-1 name, third in path order.
  std::vector<Json> lines = parsedLines(result.out);
  ASSERT_EQ(lines.size(), 10u);
  EXPECT_EQ(fromHex(lines[2]["path_hex"]), r + "/bin/caf\xe9.pm");
  EXPECT_TRUE(lines.back()["seconds"].is_number());
  EXPECT_GE(lines.back()["seconds"].get<double>(), 0.0);

  // The same verdicts as the human form's, which lists only the failures.
  RunResult human = krvSign({"--check", tree.root}, options);
  EXPECT_EQ(human.exitCode, 1);
  // Cuts the output before the last "krv-sign: ", where the summary starts, since its time differs
  // between runs.
  EXPECT_EQ(human.out.substr(0, human.out.rfind("krv-sign: ")),
            formatted(kCheckFails, r + "/bin/added.pm", kNotListed) +
                formatted(kCheckFailsWhenLoaded, r + "/bin/tool", kNotListed) +
                formatted(kCheckFails, r + "/bin/tool.pl", krvtest::unreadable(EACCES)) +
                formatted(kCheckLinkFails, r + "/lib64/Out.pm",
                          krvtest::realPath(outside.path) + "/Out.pm", kOthersMayChange) +
                formatted(kCheckFails, r + "/lib64/a.so", kNotListed));
}

// A name is bytes: whatever is not UTF-8 comes back exactly from path_hex,
// and what is UTF-8 stands in path as it is, escaped only as JSON requires.
TEST(KrvSignJsonLines, PathsThatAreNotUtf8KeepEveryByte) {
  // The last five names break UTF-8 in different ways: 0xc3 needs a continuation byte but meets a
  // full stop, and f4 90 80 80 would encode 0x110000, one past the highest code point.
  struct Case {
    const char *what;
    std::string name;
    bool utf8;
  } cases[] = {
      {"two-byte character", "caf\xc3\xa9.pm", true},
      {"four-byte character", "\xf0\x9f\x90\xaa.pm", true},
      {"control character and quote", "\x01q\"\\.pm", true},
      {"Latin-1 byte", "caf\xe9.pm", false},
      {"sequence cut short", "x\xc3.pm", false},
      {"overlong slash", "\xc0\xaf.pm", false},
      {"surrogate", "\xed\xa0\x80.pm", false},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80.pm", false},
      {"stray continuation byte", "\x80.pm", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // A new tree for each name keeps the output at exactly two lines, the file and the summary.
    Tree tree;
    tree.add("bin/" + c.name, "1;");
    ASSERT_EQ(krvSign({tree.root}).exitCode, 0);
    RunResult result = checkAsJson(tree.root);
    EXPECT_EQ(result.exitCode, 0);
    std::vector<Json> lines = parsedLines(result.out);
    ASSERT_EQ(lines.size(), 2u);
    const std::string path = tree.root + "/bin/" + c.name;
    // path_hex must also be absent for valid names, so a reader can take its presence as the sign
    // that path is not exact.
    EXPECT_EQ(lines[0].contains("path_hex"), !c.utf8);
    if (c.utf8) {
      EXPECT_EQ(lines[0]["path"], path);
    } else {
      EXPECT_EQ(fromHex(lines[0]["path_hex"]), path);
      // Only the presence of the replacement character U+FFFD is asked for, not how many stand in
      // for a bad sequence.
      EXPECT_NE(lines[0]["path"].get<std::string>().find("\xef\xbf\xbd"), std::string::npos);
    }
    EXPECT_EQ(lines[0]["verdict"], kVerdictOk);
  }
}

// The cases separate two outcomes: a missing folder or script tree exits 2 with a line on standard
// error, while a missing or short signature file exits 1 and leaves standard error empty. In both,
// the summary names the error and the path it concerns.
TEST(KrvSignJsonLines, ARunThatCannotBeDoneStillEndsWithItsSummary) {
  Tree passing;
  passing.add("lib64/a.so", "x");
  ASSERT_EQ(krvSign({passing.root}).exitCode, 0);
  Tree noScripts;
  krvtest::removeTree(noScripts.root + "/bin");
  Tree unsigned_, cutShort;
  krvtest::writeFile(cutShort.root + "/krv.sig", std::string(64, '0'));
  // Stops before the exit member, because the exit code and what follows it differ from case to
  // case.
  const std::string zero = "{\"checked\":0,\"failed\":0,\"bytes\":0,\"seconds\":S,";
  const std::string noSuch = std::strerror(ENOENT);
  auto unusable = [&](const std::string &path) { return formatted(kUnusable, path, noSuch); };
  struct Case {
    const char *what;
    std::string dir;
    int exit;
    std::string out, err;
  } cases[] = {
      {"nothing fails", passing.root, 0,
       fileLine(passing.root + "/lib64/a.so", label(EntryKind::sharedObject), kVerdictOk) +
           "{\"checked\":1,\"failed\":0,\"bytes\":1,\"seconds\":S,\"exit\":0}\n",
       ""},
      {"no such folder", passing.root + "/missing", 2,
       zero + "\"exit\":2,\"error\":\"" + noSuch + "\",\"path\":\"" + passing.root +
           "/missing\"}\n",
       unusable(passing.root + "/missing")},
      {"no such folder, not UTF-8", passing.root + "/\xff", 2,
       zero + "\"exit\":2,\"error\":\"" + noSuch + "\",\"path\":\"" + passing.root +
           "/\xef\xbf\xbd\",\"path_hex\":\"" +
           [&] {
             std::string digits;
             for (unsigned char byte : passing.root) {
               char pair[3];
               std::snprintf(pair, sizeof pair, "%02x", byte);
               digits += pair;
             }
             // The appended digits are the slash and the byte 0xff, the part of the path after the
             // tree's root.
             return digits + "2fff";
           }() +
           "\"}\n",
       unusable(passing.root + "/\xff")},
      {"no script tree", noScripts.root, 2,
       zero + "\"exit\":2,\"error\":\"" + noSuch + "\",\"path\":\"" + noScripts.root +
           "/bin\"}\n",
       unusable(noScripts.root + "/bin")},
      {"no signature file", unsigned_.root, 1,
       zero + "\"exit\":1,\"error\":\"" + noSuch + "\",\"path\":\"" + unsigned_.root +
           "/krv.sig\"}\n",
       ""},
      {"signature file cut short", cutShort.root, 1,
       zero +
           "\"exit\":1,\"error\":\"" + kShortRead + "\",\"path\":\"" +
           cutShort.root + "/krv.sig\"}\n",
       ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    RunResult result = checkAsJson(c.dir);
    EXPECT_EQ(result.exitCode, c.exit);
    EXPECT_EQ(maskedSeconds(result.out), c.out);
    EXPECT_EQ(result.err, c.err);
    EXPECT_NO_THROW(parsedLines(result.out));
  }
}

TEST(KrvSignJsonLines, OnlyForACheckAndOnlyByItsName) {
  Tree tree;
  tree.add("lib64/a.so", "x");
  // The first case would be a signing run without its format option, and the last asks for JSON
  // lines properly but adds an unknown option. The three between them spell the format in ways
  // that are not accepted, so they get no JSON at all.
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"--format=jsonl", tree.root},
           {"--format=xml", "--check", tree.root},
           {"--format", "jsonl", "--check", tree.root},
           {"--format=", "--check", tree.root},
           {"--check", "--format=jsonl", "--bogus", tree.root},
       }) {
    SCOPED_TRACE(args.front());
    RunResult result = krvSign(args);
    EXPECT_EQ(result.exitCode, 2);
    // Asked for JSON lines, a usage error ends with its summary too.
    bool json = std::find(args.begin(), args.end(), "--format=jsonl") != args.end();
    EXPECT_EQ(maskedSeconds(result.out),
              json ? "{\"checked\":0,\"failed\":0,\"bytes\":0,\"seconds\":S,\"exit\":2,"
                     "\"error\":\"" + std::string(kUsageError) + "\"}\n"
                   : "");
    // The fault's line comes first, then the usage.
    EXPECT_TRUE(result.err.starts_with("krv-sign: ")) << result.err;
    EXPECT_TRUE(result.err.ends_with(kUsage)) << result.err;
    // Counting line feeds pins the fault to a single line before the usage. The sizeof works
    // because kUsage is an array, and the 1 taken off is its terminating null.
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'),
              std::count(kUsage, kUsage + sizeof kUsage - 1, '\n') + 1);
  }
  // None of the rejected command lines may have signed the tree on the way to its error.
  EXPECT_NE(access((tree.root + "/krv.sig").c_str(), F_OK), 0);
  // The human form by name is the default form; -v adds nothing to JSON lines.
  ASSERT_EQ(krvSign({tree.root}).exitCode, 0);
  // Of two formats given, the later one holds.
  RunResult human = krvSign({"--format=jsonl", "--format=human", "--check", tree.root});
  EXPECT_EQ(human.exitCode, 0);
  const std::string summary = krvtest::checkedSummary(1, 0, 1);
  // rfind from position 0 tests for a prefix: the summary comes first because a passing file has
  // no line in the human form. The part from ", hashed" on is left out of the comparison.
  EXPECT_EQ(human.out.rfind(summary.substr(0, summary.find(", hashed")), 0), 0u);
  EXPECT_EQ(maskedSeconds(krvSign({"-v", "--check", "--format=jsonl", tree.root}).out),
            maskedSeconds(checkAsJson(tree.root).out));
}

TEST(KrvSign, VersionIsTheProjectsVersion) {
  RunResult result = krvSign({"--version"});
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.out, formatted(kVersion, KRV_VERSION));
  EXPECT_EQ(result.err, "");
}

}  // namespace
