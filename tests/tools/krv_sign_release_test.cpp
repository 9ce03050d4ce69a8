// SPDX-License-Identifier: ISC
// krv-sign and the release signature: --check verifies krv.sig.minisig as
// minisign -V does and reports it; signing removes one that no longer matches.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/common.h"
#include "integrity/messages.h"
#include "tests/support/harness.h"
#include "tests/tools/sign_support.h"

namespace {

using krvtest::formatted;
using krvtest::keyIdOf;
using krvtest::krvSign;
using krvtest::makeKeyPair;
using krvtest::readFile;
using krvtest::replaceLine;
using krvtest::RunResult;
using krvtest::Tree;
using krvtest::writeFile;
using Json = nlohmann::json;

// GTEST_SKIP returns from the function it stands in, so this must be a macro used in the test body
// itself: inside a helper function it would leave the helper and the test would run on.
#define REQUIRE_MINISIGN()                                                                  \
  if (krvtest::minisignBinary().empty())                                                    \
  GTEST_SKIP() << "minisign was not found when the build was configured: no krv-sign with " \
                  "a release key was built"

// Signs the krv.sig that lies in the tree at this moment, so krv-sign has to run first. A second
// call signs the same file again, which is how the cases below exchange the signature for a legacy
// one or for another key's; extra carries further minisign options such as "-l".
void signRelease(const Tree &tree, const std::string &key, std::vector<std::string> extra = {}) {
  krvtest::minisignFile(tree.root + "/krv.sig", key, extra);
}

// A tree signed by krv-sign, then krv.sig by minisign with the tests' key.
void makeSignedTree(const Tree &tree) {
  tree.add("lib64/a.so", "ELF");
  tree.add("bin/KRV.pm", "1;");
  // A failed ASSERT returns from this helper only, which is why the helper must return void; the
  // calling test goes on.
  ASSERT_EQ(krvSign({tree.root}).exitCode, 0);
  signRelease(tree, krvtest::testReleaseKey());
}

// The fixed words that open the summary: kChecked cut before its first " %", so that the line can
// be found whatever counts follow.
const std::string kSummaryStart =
    std::string(kChecked).substr(0, std::string(kChecked).find(" %"));

// The release line of a human check, line feed included: the line before the summary.
std::string releaseLine(const std::string &out) {
  // Searched from the end, because the summary comes last and the same words could occur in an
  // earlier line.
  std::size_t summary = out.rfind(kSummaryStart);
  // No summary, or nothing in front of it: there is no release line, and the empty result makes a
  // comparison fail instead of reading outside the string.
  if (summary == std::string::npos || summary == 0) return {};
  // summary - 1 is the line feed that ends the release line, so the search for the previous one
  // starts a byte earlier. In "A\nB\nSum" the summary is at 4, the search from 2 finds the feed at
  // 1, and the result is the two bytes "B\n" from 2.
  std::size_t start = out.rfind('\n', summary - 2);
  return out.substr(start == std::string::npos ? 0 : start + 1,
                    summary - (start == std::string::npos ? 0 : start + 1));
}

// The release line of a check of tree's signature: phrase, and the key id once
// the signature was read.
std::string releaseLineOf(const Tree &tree, const std::string &phrase, const std::string &keyId) {
  // An empty keyId leaves out the whole key id part, not just the id: a signature that could not
  // be read names no key.
  return formatted(kReleaseLine, tree.root + "/krv.sig.minisig", phrase,
                   keyId.empty() ? std::string() : formatted(kReleaseKeyId, keyId));
}

// Each case damages a freshly signed tree in one way and asks minisign first, then krv-sign, so a
// disagreement shows which of the two departs from the valid column.
TEST(KrvSignRelease, CheckAgreesWithMinisignOnEverySignature) {
  REQUIRE_MINISIGN();
  krvtest::TempDir keys;
  const std::string other = makeKeyPair(keys.path, "other");
  // Both keys in one file, as for a rotation: --release-key takes either.
  const std::string both = keys.path + "/both.pub";
  // The line feed between the two files keeps the second key's comment line from running on from
  // the first key's last line, however that file ends.
  writeFile(both, readFile(other + ".pub") + "\n" + readFile(krvtest::testReleaseKey() + ".pub"));
  const std::string testId = keyIdOf(krvtest::testReleaseKey());
  struct Case {
    const char *what;
    // Runs after makeSignedTree, on a tree whose signature is still good. It is a std::function
    // because one case captures the path of the other key, which a plain function pointer cannot
    // do.
    std::function<void(const Tree &)> make;
    bool valid;
    // An empty phrase means that the release line is not compared, only the exit status.
    std::string phrase;  // of the release line, after "release signature "
    std::string keyId;   // the key id it shows, "" for none
  } cases[] = {
      {"as minisign signs", [](const Tree &) {}, true, kReleaseValid, testId},
      {"legacy form",
       [](const Tree &tree) { signRelease(tree, krvtest::testReleaseKey(), {"-l"}); }, true,
       kReleaseValid, testId},
      {"untrusted comment edited, which nothing covers",
       [](const Tree &tree) {
         std::string path = tree.root + "/krv.sig.minisig";
         writeFile(path, replaceLine(readFile(path), 0, "untrusted comment: anything"));
       },
       true, kReleaseValid, testId},
      {"krv.sig changed after signing",
       [](const Tree &tree) {
         std::string table = tree.signatureFile();
         // Appends a copy of the first record, 64 characters and a line feed. The table still
         // consists of whole records, but it is no longer the bytes that were signed.
         writeFile(tree.root + "/krv.sig", table + table.substr(0, 65));
       },
       false, formatted(kReleaseNotMatching, kSignatureFileName), testId},
      {"made by another key", [&](const Tree &tree) { signRelease(tree, other); }, false,
       kReleaseUnknownKey, keyIdOf(other)},
      {"trusted comment edited",
       [](const Tree &tree) {
         std::string path = tree.root + "/krv.sig.minisig";
         // Lines count from 0: 0 is the untrusted comment, 1 the signature, 2 the trusted comment,
         // 3 the global signature. The last one covers the trusted comment, so this edit must fail
         // though krv.sig itself still matches.
         writeFile(path, replaceLine(readFile(path), 2, "trusted comment: krv 9.9"));
       },
       false, kReleaseCommentAltered, testId},
      {"signature bytes altered",
       [](const Tree &tree) {
         std::string path = tree.root + "/krv.sig.minisig";
         std::string signature = readFile(path);
         // Character 39 of the base64 line, which falls in decoded byte 29. The algorithm and the
         // key id take bytes 0 to 9, so both stay intact and only the signature proper changes.
         std::size_t at = signature.find('\n') + 40;
         // The swap gives a different character whatever stood there, and one that is still
         // base64, so the line keeps its length and decodes.
         signature[at] = signature[at] == 'A' ? 'B' : 'A';
         writeFile(path, signature);
       },
       false, "", ""},
      {"truncated",
       [](const Tree &tree) {
         std::string path = tree.root + "/krv.sig.minisig";
         // The cut is meant to fall inside the second line: the untrusted comment stays whole, and
         // the signature line is the one reported.
         writeFile(path, readFile(path).substr(0, 150));
       },
       false, formatted(kReleaseMalformed, kReleaseBadSignatureLine), ""},
      {"garbage", [](const Tree &tree) { writeFile(tree.root + "/krv.sig.minisig", "garbage"); },
       false, formatted(kReleaseMalformed, kReleaseNoUntrustedComment), ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // A new tree for each case, since make leaves the old one damaged.
    Tree tree;
    makeSignedTree(tree);
    c.make(tree);
    RunResult verified =
        krvtest::minisign({"-V", "-p", krvtest::testReleaseKey() + ".pub", "-m",
                           tree.root + "/krv.sig", "-x", tree.root + "/krv.sig.minisig"});
    // Checks the table itself: if valid is wrong for a case, this line fails and not only the one
    // about krv-sign.
    EXPECT_EQ(verified.exitCode == 0, c.valid) << verified.out << verified.err;
    RunResult checked =
        krvSign({"--check", "--release-key", krvtest::testReleaseKey() + ".pub", tree.root});
    // A bad release signature is a failed check, status 1, and is reported on standard output;
    // status 2 is for usage errors such as an unusable key file.
    EXPECT_EQ(checked.exitCode, c.valid ? 0 : 1) << checked.out;
    EXPECT_EQ(checked.err, "");
    if (!c.phrase.empty()) {
      EXPECT_EQ(releaseLine(checked.out), releaseLineOf(tree, c.phrase, c.keyId));
    }
    // With both keys, the other key's signature is a release signature too.
    bool byOther = c.keyId == keyIdOf(other);
    RunResult rotated = krvSign({"--check", "--release-key", both, tree.root});
    // The || binds before the ?:, so the status is 0 when either holds. Only the case signed by
    // the other key differs from the run with one key: it fails there and passes here.
    EXPECT_EQ(rotated.exitCode, c.valid || byOther ? 0 : 1) << rotated.out;
  }
}

TEST(KrvSignRelease, TheBuiltInKeysAndTheJsonSummary) {
  REQUIRE_MINISIGN();
  Tree tree;
  makeSignedTree(tree);
  const std::string shown = tree.root + "/krv.sig.minisig";
  // No --release-key here: this binary brings its own key, and the tests' key must be the one it
  // accepts.
  RunResult human = krvtest::runCommand({krvtest::releaseSignBinary(), "--check", tree.root});
  EXPECT_EQ(human.exitCode, 0);
  EXPECT_EQ(releaseLine(human.out),
            releaseLineOf(tree, kReleaseValid, keyIdOf(krvtest::testReleaseKey())));

  RunResult json =
      krvtest::runCommand({krvtest::releaseSignBinary(), "--check", "--format=jsonl", tree.root});
  EXPECT_EQ(json.exitCode, 0);
  // Takes the last line. The search starts at size - 2 to pass over the final line feed; if there
  // is just one line it finds nothing, and npos + 1 wraps to 0, the start of the output.
  Json summary = Json::parse(json.out.substr(json.out.rfind('\n', json.out.size() - 2) + 1));
  // The whole object is compared, so a field too many fails as well as a wrong one.
  EXPECT_EQ(summary["release_signature"], Json({{"verdict", kReleaseVerdictValid},
                                                {"key_id", keyIdOf(krvtest::testReleaseKey())},
                                                {"trusted_comment", "krv release 1.0"}}));
  EXPECT_EQ(summary["exit"], 0);

  // With a key at hand a missing signature is a failure, or deleting the file would be enough to
  // get round the check. Without a key the next test expects silence.
  unlink(shown.c_str());
  json =
      krvtest::runCommand({krvtest::releaseSignBinary(), "--check", "--format=jsonl", tree.root});
  EXPECT_EQ(json.exitCode, 1);
  summary = Json::parse(json.out.substr(json.out.rfind('\n', json.out.size() - 2) + 1));
  EXPECT_EQ(summary["release_signature"],
            Json({{"verdict", kReleaseVerdictUnreadable}, {"error", std::strerror(ENOENT)}}));
  EXPECT_EQ(summary["exit"], 1);
  EXPECT_EQ(summary["failed"], 0);  // every file passes: the signature alone fails
}

// The product has no key: it says so of a signature it finds, and of none
// when there is none, as before.
TEST(KrvSignRelease, WithoutAnyKeyASignatureIsReportedUnchecked) {
  REQUIRE_MINISIGN();
  Tree tree;
  makeSignedTree(tree);
  RunResult human = krvSign({"--check", tree.root});
  // Status 0 although nothing was verified: with no key the signature is mentioned but does not
  // count for or against the tree.
  EXPECT_EQ(human.exitCode, 0);
  EXPECT_EQ(releaseLine(human.out), formatted(kReleaseUnconfigured, tree.root + "/krv.sig.minisig"));
  RunResult json = krvSign({"--check", "--format=jsonl", tree.root});
  Json summary = Json::parse(json.out.substr(json.out.rfind('\n', json.out.size() - 2) + 1));
  EXPECT_EQ(summary["release_signature"],
            Json({{"verdict", kReleaseVerdictNotChecked}, {"error", kNoReleaseKey}}));
  unlink((tree.root + "/krv.sig.minisig").c_str());
  json = krvSign({"--check", "--format=jsonl", tree.root});
  summary = Json::parse(json.out.substr(json.out.rfind('\n', json.out.size() - 2) + 1));
  // The field is absent, not null, so a reader can tell "no signature" from "not checked".
  EXPECT_FALSE(summary.contains("release_signature"));
}

TEST(KrvSignRelease, SigningRemovesASignatureOnlyWhenKrvSigChanged) {
  REQUIRE_MINISIGN();
  Tree tree;
  makeSignedTree(tree);
  const std::string minisig = tree.root + "/krv.sig.minisig";
  // The exact bytes are kept, so that a signature removed and written anew would not pass for one
  // left alone.
  const std::string signature = readFile(minisig);

  // The same tree gives the same krv.sig: its signature still matches.
  RunResult same = krvSign({tree.root});
  EXPECT_EQ(same.exitCode, 0);
  EXPECT_EQ(same.out.find(formatted(kStaleReleaseRemoved, minisig, kSignatureFileName)),
            std::string::npos)
      << same.out;
  EXPECT_EQ(readFile(minisig), signature);

  // A run that fails leaves both as they were.
  const std::string table = tree.signatureFile();
  // This file would change krv.sig if the run succeeded. Without it the unchanged table below
  // would prove nothing.
  tree.add("lib64/b.so", "ELF 2");
  // A FIFO cannot be signed, whoever runs the test, so it makes the run fail even for root, whom a
  // file without permissions would not stop.
  ASSERT_EQ(mkfifo((tree.root + "/bin/fifo.pm").c_str(), 0644), 0);
  EXPECT_EQ(krvSign({tree.root}).exitCode, 1);
  EXPECT_EQ(tree.signatureFile(), table);
  EXPECT_EQ(readFile(minisig), signature);

  // With the FIFO gone the same tree signs: b.so adds a record, krv.sig changes, and the old
  // signature must go.
  unlink((tree.root + "/bin/fifo.pm").c_str());
  RunResult changed = krvSign({tree.root});
  EXPECT_EQ(changed.exitCode, 0);
  EXPECT_NE(tree.signatureFile(), table);
  EXPECT_EQ(access(minisig.c_str(), F_OK), -1);
  // The notice continues the summary's own line, directly after " seconds", and the line feed
  // comes after it.
  EXPECT_NE(changed.out.find(" seconds" + formatted(kStaleReleaseRemoved, minisig, kSignatureFileName) +
                             "\n"),
            std::string::npos)
      << changed.out;
}

TEST(KrvSignRelease, AnUnusableKeyFileIsAUsageError) {
  krvtest::TempDir dir;
  Tree tree;
  tree.add("bin/KRV.pm", "1;");
  // The tree is signed and would pass, so status 2 below can come only from the key file.
  ASSERT_EQ(krvSign({tree.root}).exitCode, 0);
  const std::string notKeys = dir.path + "/secret.key";
  writeFile(notKeys, "untrusted comment: minisign encrypted secret key\nRWRTY0Iy\n");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"--check", "--release-key", notKeys, tree.root},
       formatted(kNotAKeyFile, notKeys, kReleaseKeyBadLine)},
      {{"--check", "--release-key", dir.path + "/missing.pub", tree.root},
       formatted(kNotAKeyFile, dir.path + "/missing.pub", std::strerror(ENOENT))},
  };
  for (const Case &c : cases) {
    RunResult result = krvSign(c.args);
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_EQ(result.err, c.err);
  }
  // Signing checks no signature: the option is a check's.
  RunResult signing = krvSign({"--release-key", notKeys, tree.root});
  EXPECT_EQ(signing.exitCode, 2);
  // The key file is unusable too, yet the fault named is the misplaced option, followed by the
  // usage text.
  EXPECT_EQ(signing.err, formatted(kUsageFault, "--release-key is for --check") + kUsage);
}

}  // namespace
