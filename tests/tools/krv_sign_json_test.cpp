// krv-sign --check --format=jsonl: one JSON object per checked file, then a
// summary, however the run ends; paths kept exactly, byte for byte.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/harness.h"

namespace {

using krvtest::RunOptions;
using krvtest::RunResult;
using Json = nlohmann::json;

constexpr char kMarker[] = "use Filter::Crypto::Decrypt;";

struct Tree {
  krvtest::TempDir dir;
  std::string root = dir.path;
  Tree() {
    krvtest::makeDirectories(root + "/lib64");
    krvtest::makeDirectories(root + "/bin");
  }
  void add(const std::string &relative, const std::string &content, unsigned mode = 0644) const {
    krvtest::putFile(root, relative, content, mode);
  }
};

RunResult krvSign(std::vector<std::string> args, const RunOptions &options = {}) {
  args.insert(args.begin(), krvtest::signBinary());
  return krvtest::runCommand(args, options);
}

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
  ASSERT_EQ(krvSign({tree.root}).exitCode, 0);
  tree.add("lib64/a.so", "ELF, changed");  // 12 bytes
  tree.add("bin/added.pm", "4;");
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
          "/bin/tool.pl\",\"class\":\"perl source\",\"verdict\":\"unreadable\","
          "\"error\":\"Permission denied\"}\n" +
          "{\"path\":\"" + r +
          "/lib64/a.so\",\"class\":\"shared object\",\"verdict\":\"not "
          "listed\"}\n" +
          "{\"path\":\"" + r + "/lib64/b.pl\",\"class\":\"perl source\",\"verdict\":\"ok\"}\n" +
          "{\"checked\":6,\"failed\":3,\"bytes\":18,\"seconds\":S,\"exit\":1}\n");
  std::vector<Json> lines = parsedLines(result.out);
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(fromHex(lines[2]["path_hex"]), r + "/bin/caf\xe9.pm");
  EXPECT_TRUE(lines.back()["seconds"].is_number());
  EXPECT_GE(lines.back()["seconds"].get<double>(), 0.0);

  // The same verdicts as the human form's, which lists only the failures.
  RunResult human = krvSign({"--check", tree.root}, options);
  EXPECT_EQ(human.exitCode, 1);
  EXPECT_EQ(human.out.substr(0, human.out.rfind("krv-sign: ")),
            r + "/bin/added.pm: not listed\n" + r +
                "/bin/tool.pl: unreadable (Permission denied)\n" + r + "/lib64/a.so: not listed\n");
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
       }) {
    SCOPED_TRACE(args.front());
    RunResult result = krvSign(args);
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_EQ(result.out, "");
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
