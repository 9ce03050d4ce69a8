// SPDX-License-Identifier: ISC
// KRV_RELEASE_KEY: a minisign public key file, one key or several, checked
// when the build is configured; a malformed one stops the configuration with
// what is wrong and where.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/harness.h"

namespace {

using krvtest::readFile;
using krvtest::RunResult;
using krvtest::writeFile;

// Both keys are 56 characters beginning "RW", the form the error texts below ask for. The
// malformed cases are cut from or added to kKeyA, so each differs from a good key in one known
// way.
const std::string kKeyA = "RWQ4vd/s23d5du3+LmaMrHRCB0K/hiUnHL1ocW8drn1mf3j4QkL6Tj0O";
const std::string kKeyB = "RWTQ2JTQdibLoBAE7PDn6hDa3XHtRA3KAjEkBnKENiF8iCAA0NK/d1d+";

std::string keyFile(const std::string &id, const std::string &key) {
  return "untrusted comment: minisign public key " + id + "\n" + key + "\n";
}

// CMake wraps its messages: compared with every run of blanks and line feeds as one blank.
std::string collapsed(const std::string &text) {
  std::string out;
  for (char c : text) {
    bool blank = c == ' ' || c == '\n';
    // Skips a blank at the start or after another blank, so "\n  a\n b" becomes "a b". A run at
    // the end leaves one blank, and tabs and carriage returns stay.
    if (blank && (out.empty() || out.back() == ' ')) continue;
    out += blank ? ' ' : c;
  }
  return out;
}

RunResult writeHeader(const std::string &file, const std::string &outputDir) {
  // Script mode needs no build tree. The -D settings stand before -P because cmake must have them
  // set when it runs the script.
  return krvtest::runCommand({KRV_CMAKE_COMMAND, "-DKRV_RELEASE_KEY=" + file,
                              "-DOUTPUT_DIR=" + outputDir, "-P",
                              krvtest::sourceDir() + "/cmake/KrvReleaseKey.cmake"});
}

TEST(ReleaseKeySetting, KeyFilesAreBuiltInByTheirKeyLines) {
  krvtest::TempDir dir;
  struct Case {
    const char *what;
    std::string content;
    // Each key is quoted and followed by a comma and a blank, the last one too.
    std::string keys;
  } cases[] = {
      {"one key, as minisign -G writes it", keyFile("767977DBECDFBD38", kKeyA),
       "\"" + kKeyA + "\", "},
      {"two keys, one file after the other", keyFile("1", kKeyA) + "\n" + keyFile("2", kKeyB),
       "\"" + kKeyA + "\", \"" + kKeyB + "\", "},
      {"carriage returns", "untrusted comment: x\r\n" + kKeyA + "\r\n", "\"" + kKeyA + "\", "},
  };
  // The cases share one folder, so each run must overwrite the header of the one before. The third
  // expects the same keys as the first, but finds the two-key header in place, so a stale header
  // cannot pass for it.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    writeFile(dir.path + "/keys.pub", c.content);
    RunResult result = writeHeader(dir.path + "/keys.pub", dir.path);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    // The line feed closes the match: a further key on the line would fail it.
    EXPECT_NE(readFile(dir.path + "/krv_release_keys.h")
                  .find("#define KRV_RELEASE_KEYS " + c.keys + "\n"),
              std::string::npos);
  }
}

TEST(ReleaseKeySetting, AMalformedKeyFileStopsTheConfiguration) {
  krvtest::TempDir dir;
  const std::string file = dir.path + "/keys.pub";
  // The short key has 40 characters and the long one 60, both still multiples of four, so it is
  // the length that has to refuse them.
  struct Case {
    const char *what;
    std::string content;
    std::string error;
  } cases[] = {
      {"a secret key file",
       "untrusted comment: minisign encrypted secret key\nRWRTY0IyAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"
       "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==\n",
       file + " line 2: not a minisign Ed25519 public key (56 base64 characters beginning \"RW\")"},
      {"a key line cut short", keyFile("1", kKeyA.substr(0, 40)),
       file + " line 2: not a minisign Ed25519 public key (56 base64 characters beginning \"RW\")"},
      {"a key line too long", keyFile("1", kKeyA + "AAAA"),
       file + " line 2: not a minisign Ed25519 public key (56 base64 characters beginning \"RW\")"},
      {"a key without its comment line", kKeyA + "\n",
       file + " line 1: expected the \"untrusted comment:\" line of a minisign public key"},
      {"a comment line without its key", keyFile("1", kKeyA) + "untrusted comment: 2\n",
       file + " ends after an \"untrusted comment:\" line, without its key"},
      {"an empty file", "", file + " holds no minisign public key"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    writeFile(file, c.content);
    RunResult result = writeHeader(file, dir.path);
    // The status is checked besides the text, since a mere warning would print the message and
    // still exit with 0.
    EXPECT_NE(result.exitCode, 0);
    EXPECT_NE(collapsed(result.err).find("KRV_RELEASE_KEY: " + c.error), std::string::npos)
        << result.err;
  }
  // Kept out of the table because its file must not exist; the error quotes the path and has no
  // line number.
  RunResult missing = writeHeader(dir.path + "/missing.pub", dir.path);
  EXPECT_NE(missing.exitCode, 0);
  EXPECT_NE(collapsed(missing.err)
                .find("KRV_RELEASE_KEY: '" + dir.path + "/missing.pub' is not a readable file"),
            std::string::npos);
}

// The setting itself, as a vendor configures a build: the check runs at
// configure time and a relative path is taken from where cmake runs.
TEST(ReleaseKeySetting, TheBuildIsNotConfiguredWithAMalformedKey) {
  krvtest::TempDir dir;
  // Without its first character the key has 55 and begins with "W".
  writeFile(dir.path + "/bad.pub", keyFile("1", kKeyA.substr(1)));
  krvtest::RunOptions options;
  // bad.pub exists only in this folder, so the absolute path in the expected error shows that the
  // relative name was resolved from here and not from the source tree.
  options.cwd = dir.path;
  RunResult result =
      krvtest::runCommand({KRV_CMAKE_COMMAND, "-S", krvtest::sourceDir(), "-B", dir.path + "/build",
                           "-DBUILD_TESTING=OFF", "-DKRV_RELEASE_KEY=bad.pub"},
                          options);
  EXPECT_NE(result.exitCode, 0);
  EXPECT_NE(collapsed(result.err).find("KRV_RELEASE_KEY: " + dir.path + "/bad.pub line 2:"),
            std::string::npos)
      << result.err;
}

}  // namespace
