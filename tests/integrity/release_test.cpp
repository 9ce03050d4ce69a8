// SPDX-License-Identifier: ISC
// The release signature's parser and check against minisign's own files: a
// truncation sweep of a real signature, and the public key files.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "integrity/integrity.h"
#include "integrity/messages.h"
#include "tests/support/harness.h"

namespace {

using krvtest::readFile;
using krvtest::writeFile;

// The span points into text's own storage and copies nothing, so the string must outlive every use
// of it; signedText in the sweep below is a named local for that reason.
std::span<const unsigned char> bytesOf(const std::string &text) {
  return {reinterpret_cast<const unsigned char *>(text.data()), text.size()};
}

// Every prefix of a signature minisign made is refused as malformed, except
// the whole file and the file without its last line feed, which minisign
// accepts as well; none is taken for valid on the way.
TEST(ReleaseSignatureFile, EveryPrefixOfARealSignatureIsRefusedUntilItIsWhole) {
  if (krvtest::minisignBinary().empty()) GTEST_SKIP() << "minisign was not found";
  krvtest::TempDir dir;
  const std::string key = dir.path + "/k", message = dir.path + "/krv.sig";
  writeFile(message, std::string(130, 'a'));
  // -W leaves the secret key without a password, so neither this command nor the signing one stops
  // to prompt for it.
  ASSERT_EQ(krvtest::runCommand(
                {krvtest::minisignBinary(), "-G", "-W", "-p", key + ".pub", "-s", key + ".key"})
                .exitCode,
            0);
  // With no output name given, minisign writes the signature beside the message as
  // krv.sig.minisig, which is read back below. The -t text becomes the trusted comment that the
  // accepted prefixes must return.
  ASSERT_EQ(krvtest::runCommand({krvtest::minisignBinary(), "-S", "-s", key + ".key", "-m", message,
                                 "-t", "a comment"})
                .exitCode,
            0);
  std::vector<ReleaseKey> keys;
  ASSERT_EQ(loadReleaseKeys((key + ".pub").c_str(), keys), "");
  ASSERT_EQ(keys.size(), 1u);
  const std::string whole = readFile(message + ".minisig");
  const std::string signedText = readFile(message);
  const std::string prefix = dir.path + "/prefix.minisig";
  // The bound is inclusive: length 0 tries an empty file and the last pass the complete one.
  for (std::size_t length = 0; length <= whole.size(); ++length) {
    SCOPED_TRACE(length);
    writeFile(prefix, whole.substr(0, length));
    ReleaseCheck check = checkReleaseSignature(prefix.c_str(), bytesOf(signedText), keys);
    // For a signature of N bytes, N - 1 and N are accepted and N - 2 is still malformed. Adding to
    // length, rather than subtracting from the unsigned size, cannot wrap around.
    if (length + 1 >= whole.size()) {
      EXPECT_EQ(check.verdict, ReleaseVerdict::valid);
      EXPECT_EQ(check.signature.trustedComment, "a comment");
    } else {
      EXPECT_EQ(check.verdict, ReleaseVerdict::malformed);
      EXPECT_NE(check.problem, nullptr);
    }
  }
}

TEST(ReleaseSignatureFile, PublicKeyFilesHoldOneKeyOrSeveral) {
  const std::string a = "RWQ4vd/s23d5du3+LmaMrHRCB0K/hiUnHL1ocW8drn1mf3j4QkL6Tj0O";
  const std::string b = "RWTQ2JTQdibLoBAE7PDn6hDa3XHtRA3KAjEkBnKENiF8iCAA0NK/d1d+";
  struct Case {
    const char *what;
    std::string text;
    const char *problem;
    // Compared only when problem is null, so the zeros in the refused rows are placeholders.
    std::size_t keys;
  } cases[] = {
      {"one key", "untrusted comment: minisign public key 767977DBECDFBD38\n" + a + "\n", nullptr,
       1},
      {"two, with blank lines and carriage returns",
       "untrusted comment: 1\r\n" + a + "\r\n\r\nuntrusted comment: 2\n" + b, nullptr, 2},
      {"no comment line", a + "\n", kReleaseKeyNoComment, 0},
      {"a secret key's line", "untrusted comment: x\nRWRTY0IyAAAA\n", kReleaseKeyBadLine, 0},
      {"a signature's line, not a key's",
       "untrusted comment: x\nRUQ4vd/s23d5du3+LmaMrHRCB0K/hiUnHL1ocW8drn1mf3j4QkL6Tj0O\n",
       kReleaseKeyBadLine, 0},
      {"nothing", "\n\n", kReleaseKeyNone, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // A new vector for each case keeps one row's keys out of the next row's count.
    std::vector<ReleaseKey> keys;
    const char *problem = parseReleaseKeys(c.text, keys);
    // Null stands for success and is turned into an empty string on both sides, since a
    // std::string cannot be built from null; the messages are then compared by their text, not by
    // address.
    EXPECT_EQ(problem == nullptr ? "" : problem, std::string(c.problem ? c.problem : ""));
    if (c.problem == nullptr) {
      EXPECT_EQ(keys.size(), c.keys);
    }
  }
  // The comment line here is just "x", so the expected id can only come from the key line itself.
  std::vector<ReleaseKey> keys;
  ASSERT_EQ(parseReleaseKeys("untrusted comment: x\n" + a + "\n", keys), nullptr);
  EXPECT_EQ(releaseKeyIdText(keys[0].keyId), "767977DBECDFBD38");
}

}  // namespace
