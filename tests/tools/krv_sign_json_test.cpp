// krv-sign --check --format=jsonl: one JSON object per checked file, then a
// summary, however the run ends; paths kept exactly, byte for byte.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/harness.h"
#include "tests/tools/sign_support.h"

namespace {

using krvtest::RunOptions;
using krvtest::RunResult;
using Json = nlohmann::json;

using krvtest::krvSign;
using krvtest::kMarker;
using krvtest::Tree;

RunResult checkAsJson(const std::string &dir, const RunOptions &options = {}) {
  return krvSign({"--check", "--format=jsonl", dir}, options);
}

// The seconds vary from run to run: they show as S, and must be a number.
std::string maskedSeconds(std::string out) {
  const std::string key = "\"seconds\":";
  for (std::size_t at = out.find(key); at != std::string::npos; at = out.find(key, at)) {
    at += key.size();
    std::size_t end = out.find_first_not_of("0123456789.e-", at);
    bool number = end != at && end != std::string::npos && (out[end] == ',' || out[end] == '}') &&
                  out[at] >= '0' && out[at] <= '9';
    out.replace(at, end - at, number ? "S" : "(not a number)");
  }
  return out;
}

std::vector<Json> parsedLines(const std::string &out) {
  std::vector<Json> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) lines.push_back(Json::parse(line));
  return lines;
}

std::string fromHex(const std::string &hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return bytes;
}

TEST(KrvSignJsonLines, EveryCheckedFileInPathOrderThenTheSummary) {
  Tree tree;
  tree.add("lib64/a.so", "ELF");
  tree.add("lib64/b.pl", "1;");
  tree.add("lib64/README", "never checked");
  tree.add("bin/Enc.pm", std::string(kMarker) + "\n\x01");
  tree.add("bin/tool.pl", "2;");
  tree.add("bin/caf\xe9.pm", "3;");
  tree.add("bin/tool", "5;");
  krvtest::TempDir outside;
  chmod(outside.path.c_str(), 0777);
  ASSERT_EQ(symlink((outside.path + "/Out.pm").c_str(), (tree.root + "/lib64/Out.pm").c_str()), 0);
  krvtest::writeFile(outside.path + "/Out.pm", "1;");
  ASSERT_EQ(krvSign({tree.root}).exitCode, 0);
  tree.add("lib64/a.so", "ELF, changed");  // 12 bytes
  tree.add("bin/added.pm", "4;");
  tree.add("bin/tool", "6;");  // run with do: the load refuses it
  tree.add("bin/tool.pl", "2;", 0);
  RunOptions options;
  if (krvtest::runningAsRoot()) options.identity = krvtest::Identity::unprivileged;
  RunResult result = checkAsJson(tree.root, options);
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(result.err, "");
  const std::string r = tree.root;
  const std::string hex = [&] {
    std::string digits;
    for (unsigned char byte : r + "/bin/caf\xe9.pm") {
      char pair[3];
      std::snprintf(pair, sizeof pair, "%02x", byte);
      digits += pair;
    }
    return digits;
  }();
  EXPECT_EQ(
      maskedSeconds(result.out),
      "{\"path\":\"" + r + "/bin/Enc.pm\",\"class\":\"encrypted perl\",\"verdict\":\"ok\"}\n" +
          "{\"path\":\"" + r +
          "/bin/added.pm\",\"class\":\"perl source\",\"verdict\":\"not listed\"}\n" +
          "{\"path\":\"" + r + "/bin/caf\xef\xbf\xbd.pm\",\"path_hex\":\"" + hex +
          "\",\"class\":\"perl source\",\"verdict\":\"ok\"}\n" + "{\"path\":\"" + r +
          "/bin/tool\",\"class\":\"other\",\"verdict\":\"not listed\","
          "\"reason\":\"refused when loaded\"}\n" +
          "{\"path\":\"" + r +
          "/bin/tool.pl\",\"class\":\"perl source\",\"verdict\":\"unreadable\","
          "\"error\":\"Permission denied\"}\n" +
          "{\"path\":\"" + r +
          "/lib64/Out.pm\",\"class\":\"link\",\"verdict\":\"refused\","
          "\"target\":\"" +
          krvtest::realPath(outside.path) +
          "/Out.pm\","
          "\"reason\":\"refused when loaded\"}\n" +
          "{\"path\":\"" + r + "/lib64/README\",\"class\":\"other\",\"verdict\":\"ok\"}\n" +
          "{\"path\":\"" + r +
          "/lib64/a.so\",\"class\":\"shared object\",\"verdict\":\"not "
          "listed\"}\n" +
          "{\"path\":\"" + r + "/lib64/b.pl\",\"class\":\"perl source\",\"verdict\":\"ok\"}\n" +
          "{\"checked\":9,\"failed\":5,\"bytes\":63,\"seconds\":S,\"exit\":1}\n");
  std::vector<Json> lines = parsedLines(result.out);
  ASSERT_EQ(lines.size(), 10u);
  EXPECT_EQ(fromHex(lines[2]["path_hex"]), r + "/bin/caf\xe9.pm");
  EXPECT_TRUE(lines.back()["seconds"].is_number());
  EXPECT_GE(lines.back()["seconds"].get<double>(), 0.0);

  // The same verdicts as the human form's, which lists only the failures.
  RunResult human = krvSign({"--check", tree.root}, options);
  EXPECT_EQ(human.exitCode, 1);
  EXPECT_EQ(human.out.substr(0, human.out.rfind("krv-sign: ")),
            r + "/bin/added.pm: not listed\n" + r +
                "/bin/tool: not listed (refused when loaded)\n" + r +
                "/bin/tool.pl: unreadable (Permission denied)\n" + r + "/lib64/Out.pm: link to " +
                krvtest::realPath(outside.path) +
                "/Out.pm, which others may change (refused when loaded)\n" + r +
                "/lib64/a.so: not listed\n");
}

// A name is bytes: whatever is not UTF-8 comes back exactly from path_hex,
// and what is UTF-8 stands in path as it is, escaped only as JSON requires.
TEST(KrvSignJsonLines, PathsThatAreNotUtf8KeepEveryByte) {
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
    Tree tree;
    tree.add("bin/" + c.name, "1;");
    ASSERT_EQ(krvSign({tree.root}).exitCode, 0);
    RunResult result = checkAsJson(tree.root);
    EXPECT_EQ(result.exitCode, 0);
    std::vector<Json> lines = parsedLines(result.out);
    ASSERT_EQ(lines.size(), 2u);
    const std::string path = tree.root + "/bin/" + c.name;
    EXPECT_EQ(lines[0].contains("path_hex"), !c.utf8);
    if (c.utf8) {
      EXPECT_EQ(lines[0]["path"], path);
    } else {
      EXPECT_EQ(fromHex(lines[0]["path_hex"]), path);
      EXPECT_NE(lines[0]["path"].get<std::string>().find("\xef\xbf\xbd"), std::string::npos);
    }
    EXPECT_EQ(lines[0]["verdict"], "ok");
  }
}

TEST(KrvSignJsonLines, ARunThatCannotBeDoneStillEndsWithItsSummary) {
  Tree passing;
  passing.add("lib64/a.so", "x");
  ASSERT_EQ(krvSign({passing.root}).exitCode, 0);
  Tree noScripts;
  krvtest::removeTree(noScripts.root + "/bin");
  Tree unsigned_, cutShort;
  krvtest::writeFile(cutShort.root + "/krv.sig", std::string(64, '0'));
  const std::string zero = "{\"checked\":0,\"failed\":0,\"bytes\":0,\"seconds\":S,";
  struct Case {
    const char *what;
    std::string dir;
    int exit;
    std::string out, err;
  } cases[] = {
      {"nothing fails", passing.root, 0,
       "{\"path\":\"" + passing.root +
           "/lib64/a.so\",\"class\":\"shared object\",\"verdict\":\"ok\"}\n"
           "{\"checked\":1,\"failed\":0,\"bytes\":1,\"seconds\":S,\"exit\":0}\n",
       ""},
      {"no such folder", passing.root + "/missing", 2,
       zero + "\"exit\":2,\"error\":\"No such file or directory\",\"path\":\"" + passing.root +
           "/missing\"}\n",
       "krv-sign: " + passing.root + "/missing: No such file or directory\n"},
      {"no such folder, not UTF-8", passing.root + "/\xff", 2,
       zero + "\"exit\":2,\"error\":\"No such file or directory\",\"path\":\"" + passing.root +
           "/\xef\xbf\xbd\",\"path_hex\":\"" +
           [&] {
             std::string digits;
             for (unsigned char byte : passing.root) {
               char pair[3];
               std::snprintf(pair, sizeof pair, "%02x", byte);
               digits += pair;
             }
             return digits + "2fff";
           }() +
           "\"}\n",
       "krv-sign: " + passing.root + "/\xff: No such file or directory\n"},
      {"no script tree", noScripts.root, 2,
       zero + "\"exit\":2,\"error\":\"No such file or directory\",\"path\":\"" + noScripts.root +
           "/bin\"}\n",
       "krv-sign: " + noScripts.root + "/bin: No such file or directory\n"},
      {"no signature file", unsigned_.root, 1,
       zero + "\"exit\":1,\"error\":\"No such file or directory\",\"path\":\"" + unsigned_.root +
           "/krv.sig\"}\n",
       ""},
      {"signature file cut short", cutShort.root, 1,
       zero +
           "\"exit\":1,\"error\":\"short read: its size is not a multiple of 65 bytes\","
           "\"path\":\"" +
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
                     "\"error\":\"usage\"}\n"
                   : "");
    EXPECT_EQ(result.err.rfind("usage: krv-sign ", 0), 0u);
  }
  EXPECT_NE(access((tree.root + "/krv.sig").c_str(), F_OK), 0);
  // The human form by name is the default form; -v adds nothing to JSON lines.
  ASSERT_EQ(krvSign({tree.root}).exitCode, 0);
  RunResult human = krvSign({"--format=jsonl", "--format=human", "--check", tree.root});
  EXPECT_EQ(human.exitCode, 0);
  EXPECT_EQ(human.out.rfind("krv-sign: checked 1 files, 0 failed", 0), 0u);
  EXPECT_EQ(maskedSeconds(krvSign({"-v", "--check", "--format=jsonl", tree.root}).out),
            maskedSeconds(checkAsJson(tree.root).out));
}

TEST(KrvSign, VersionIsTheProjectsVersion) {
  RunResult result = krvSign({"--version"});
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.out, std::string("krv-sign ") + KRV_VERSION + "\n");
  EXPECT_EQ(result.err, "");
}

}  // namespace
