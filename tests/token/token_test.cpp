// SPDX-License-Identifier: ISC
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "krv_settings.h"
#include "common/common.h"
#include "integrity/integrity.h"
#include "tests/support/harness.h"
#include "token/messages.h"
#include "token/token.h"

namespace {

struct Vector {
  int startTime;
  std::string text, key, token;
};

// The rows of launch-token.txt: start time | token text | token key | token.
std::vector<Vector> launchTokenVectors() {
  // A file that cannot be opened yields no rows rather than an error here; the row count asserted
  // by the known-answer test catches that.
  std::ifstream in(krvtest::sourceDir() + "/tests/vectors/launch-token.txt");
  std::vector<Vector> vectors;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    Vector vector;
    std::string bar;
    // Extraction splits on whitespace, so the bars must stand apart from the fields and no field
    // may hold a space. A row cut short is still kept, with its missing texts empty.
    fields >> vector.startTime >> bar >> vector.text >> bar >> vector.key >> bar >> vector.token;
    vectors.push_back(vector);
  }
  return vectors;
}

// A temporary installation directory holding the sample signature file.
struct SampleInstallation {
  krvtest::TempDir folder;
  // Initialised from folder, so it must stay declared after it.
  std::string root = folder.path;
  SampleInstallation() {
    krvtest::writeFile(root + "/krv.sig",
                       krvtest::readFile(krvtest::sourceDir() + "/tests/vectors/sample-krv.sig"));
  }
  // The signature file's bytes, as the launcher hands them to the token.
  std::vector<unsigned char> bytes() const {
    // Goes through the product's own reader. A failed load is recorded as a test failure, but the
    // function still returns whatever content holds.
    std::vector<unsigned char> content;
    int error = 0;
    EXPECT_EQ(readSignatureFile((root + "/krv.sig").c_str(), content, &error), TableLoad::loaded);
    return content;
  }
};

// The expected tokens in these tests hold only for these two words, which a build may set
// differently.
bool defaultTokenWords() {
  return std::strcmp(KRV_TOKEN_WORD1, "launchstamp") == 0 &&
         std::strcmp(KRV_TOKEN_WORD2, "verified") == 0;
}

std::string tokenFor(const SampleInstallation &installation, int startTime) {
  char token[kLaunchTokenSize];
  deriveLaunchToken(installation.bytes(), startTime, token);
  return token;
}

TEST(LaunchToken, ReproducesTheKnownAnswers) {
  if (!defaultTokenWords()) GTEST_SKIP() << "the known answers are for the default token words";
  std::vector<Vector> vectors = launchTokenVectors();
  ASSERT_EQ(vectors.size(), 6u);
  SampleInstallation installation;
  for (const Vector &vector : vectors) {
    SCOPED_TRACE(vector.startTime);
    char text[kTokenTextSize];
    writeTokenText(vector.startTime, text);
    EXPECT_EQ(text, vector.text);
    char key[kTokenKeySize];
    // Takes the text just written, not the row's, so a wrong text shows up in the key as well.
    writeTokenKey(text, key);
    EXPECT_EQ(key, vector.key);
    EXPECT_EQ(tokenFor(installation, vector.startTime), vector.token);
  }
}

TEST(LaunchToken, ClockReadingsKeepTheirLow31Bits) {
  // Bit 31 is the first one dropped: 2147483648 + 255 becomes 255, while 4294967295, with all 32
  // low bits set, becomes 2147483647.
  constexpr long long kWrap = 1LL << 31;
  const std::pair<long long, int> readings[] = {
      {0, 0},
      {2147483647, 2147483647},
      {kWrap, 0},
      {kWrap + 255, 255},
      {kWrap + 1766275200, 1766275200},
      {4294967295LL, 2147483647},
  };
  for (const auto &[seconds, startTime] : readings) {
    EXPECT_EQ(startTimeFromSeconds(seconds), startTime) << seconds;
  }
  // Skipping only here lets the masking checks above run whatever the token words are.
  if (!defaultTokenWords()) GTEST_SKIP() << "the known answers are for the default token words";
  // A wrapped reading gives the token of its masked value.
  SampleInstallation installation;
  EXPECT_EQ(tokenFor(installation, startTimeFromSeconds(kWrap + 255)),
            "1224cee4ca9745e4d60612ee3b27409e341762d32cc09a8c9fa8a965a252d1ec");
}

TEST(LaunchToken, ReadsTheClockOnceAndTracesTheStartTimeWhenDebugging) {
  SampleInstallation installation;
  for (int level : {0, 1, 2}) {
    SCOPED_TRACE(level);
    debugEnabled = level;
    // No masked clock reading is negative, so a start time left unset fails the lower bound below.
    int startTime = -1;
    char token[kLaunchTokenSize];
    long before = krvtest::clockNow();
    std::vector<unsigned char> bytes = installation.bytes();
    std::string output = krvtest::captureStdout([&] { makeLaunchToken(bytes, &startTime, token); });
    long after = krvtest::clockNow();
    // Reset before the checks, so the process-wide level does not carry over into later tests.
    debugEnabled = 0;
    EXPECT_GE(startTime, before);
    EXPECT_LE(startTime, after);
    // Levels 1 and 2 must both print exactly one trace line, and level 0 nothing.
    EXPECT_EQ(output, level ? krvtest::formatted(kTraceStartTime, startTime) : "");
    // Uses the start time handed back, so the token must be built from the same reading that was
    // reported.
    EXPECT_EQ(token, krvtest::opensslLaunchToken(installation.root + "/krv.sig", startTime,
                                                 KRV_TOKEN_WORD1, KRV_TOKEN_WORD2));
  }
}

}  // namespace
