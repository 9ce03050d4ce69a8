// SPDX-License-Identifier: ISC
// The release key from end to end: a launcher built with the tests' key runs
// an installation whose krv.sig minisign signed, and refuses every signature
// that is missing, broken or not the vendor's; the launcher built without a
// key ignores a signature beside krv.sig.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "integrity/messages.h"
#include "krv_settings.h"
#include "launcher/messages.h"
#include "tests/support/harness.h"

namespace {

using krvtest::formatted;
using krvtest::Installation;
using krvtest::keyIdOf;
using krvtest::makeKeyPair;
using krvtest::readFile;
using krvtest::replaceLine;
using krvtest::RunResult;
using krvtest::writeFile;

// Runs the launcher on prepared installations and compares its console output, exit code, status
// file and the record left by the started application. A test builds an installation, signs or
// spoils krv.sig and its signature, then hands it to expectLaunches or to runWithStatus and its
// own checks. A signature covers krv.sig as it is at the moment of signing, so an edit to the
// table must come before signRelease unless the test wants a mismatch. REQUIRE_MINISIGN belongs
// directly in a TEST body, ahead of any signing, because GTEST_SKIP returns from the function it
// stands in.
#define REQUIRE_MINISIGN()                                                                  \
  if (krvtest::minisignBinary().empty())                                                    \
  GTEST_SKIP() << "minisign was not found when the build was configured: no launcher with " \
                  "a release key was built"

// What the launcher prints ahead of everything else in these runs: under --unpriv a user other
// than root gets a warning first, root gets nothing. Expected outputs start with it so that the
// tests hold for both.
std::string before() { return krvtest::runningAsRoot() ? "" : kUnprivilegedWarning; }

// Leaves the signature in krv.sig.minisig, where signatureOf looks for it; signing again with
// another key replaces it.
void signRelease(const Installation &installation, const std::string &key, bool legacy = false) {
  krvtest::minisignFile(installation.dir + "/krv.sig", key,
                        legacy ? std::vector<std::string>{"-l"} : std::vector<std::string>{});
}

// The installation comes unsigned: until signRelease is called, the launcher finds no
// krv.sig.minisig.
Installation makeReleaseInstallation() {
  return krvtest::makeInstallation({.launcher = krvtest::releaseLauncherBinary()});
}

std::string signatureOf(const Installation &installation) {
  return installation.dir + "/krv.sig.minisig";
}

// The paths as the launcher names them: the resolved directory, "/", the name.
std::string launcherNamed(const Installation &installation, const std::string &name) {
  // The doubled slash is deliberate: the launcher's resolved directory already ends in "/", so
  // /tmp/x gives /tmp/x//krv.sig. Expected messages are compared byte for byte.
  return krvtest::realPath(installation.dir) + "//" + name;
}

// The status file has to exist before the run, because -rs only writes to one that is already
// there. --unpriv lets the run go on without root.
RunResult runWithStatus(const Installation &installation) {
  krvtest::makeStatusFile(installation.root);
  krvtest::RunOptions options;
  options.args = {"--unpriv", "-rs"};
  return krvtest::runLauncher(installation, options);
}

// Takes the first line with its newline, since a message only overwrites the start of the file and
// older text may follow. Without any newline, npos + 1 wraps to 0 and the result is empty.
std::string statusLine(const Installation &installation) {
  std::string status = readFile(krvtest::statusFilePath(installation.root));
  return status.substr(0, status.find('\n') + 1);
}

// Returns what follows the prefix in the first argument that starts with it: "--starttime=17"
// gives "17".
std::string recordedArgument(const krvtest::Record &record, const std::string &prefix) {
  for (const std::string &argument : record.argv) {
    if (argument.rfind(prefix, 0) == 0) return argument.substr(prefix.size());
  }
  // An absent argument gives an empty string, on which the std::stoi in expectLaunches throws and
  // so fails the test.
  return {};
}

// A launch that passes: nothing printed, the application started, and the
// launch token the one of krv.sig's bytes, as without a release key.
void expectLaunches(const Installation &installation) {
  RunResult result = runWithStatus(installation);
  EXPECT_EQ(result.out, before());
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.exitCode, 0);
  std::optional<krvtest::Record> record = krvtest::readRecord(installation);
  // Guards the dereferences below; a failed ASSERT leaves only this helper, and the calling test
  // goes on.
  ASSERT_TRUE(record) << "the application was not started";
  // The token depends on the start time, so the expected one is computed from the time the
  // launcher itself passed on.
  int startTime = std::stoi(recordedArgument(*record, "--starttime="));
  EXPECT_EQ(recordedArgument(*record, "--run"),
            krvtest::opensslLaunchToken(installation.dir + "/krv.sig", startTime, KRV_TOKEN_WORD1,
                                        KRV_TOKEN_WORD2));
}

TEST(ReleaseSignature, AnInstallationSignedWithTheReleaseKeyLaunchesInEitherForm) {
  REQUIRE_MINISIGN();
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy form (minisign -l)" : "prehashed form");
    // A new installation for each form, so that a record left by the first launch cannot pass for
    // one of the second.
    Installation installation = makeReleaseInstallation();
    signRelease(installation, krvtest::testReleaseKey(), legacy);
    std::string line2 = readFile(signatureOf(installation));
    line2 = line2.substr(line2.find('\n') + 1, 2);
    EXPECT_EQ(line2, legacy ? "RW" : "RU");  // base64 of "Ed" and of "ED"
    expectLaunches(installation);
  }
}

struct Refusal {
  const char *what;
  // Applied to an installation that already carries a valid release signature, so this one change
  // is the reason for the refusal.
  std::function<void(const Installation &, const std::string &otherKey)> spoil;
  // A function, because the text names paths, and in one case a key id, known only once the
  // installation and keys exist.
  std::function<std::string(const Installation &, const std::string &otherKey)> message;
  const char *status;
};

TEST(ReleaseSignature, EveryBrokenOrForeignSignatureStopsTheLaunchAtTheSignatureTable) {
  REQUIRE_MINISIGN();
  krvtest::TempDir keys;
  const std::string otherKey = makeKeyPair(keys.path, "other");
  auto minisig = [](const Installation &i) { return signatureOf(i); };
  auto shown = [](const Installation &i) { return launcherNamed(i, "krv.sig.minisig"); };
  // Builds the message function for one parse problem. The inner lambda copies shown and problem,
  // so it stays usable after malformed has returned.
  auto malformed = [=](const char *problem) {
    return [=](const Installation &i, const std::string &) {
      return formatted(kReleaseSignatureMalformed, shown(i), problem);
    };
  };
  const Refusal refusals[] = {
      {"krv.sig changed after signing",
       [](const Installation &i, const std::string &) {
         // Repeats the table's own first 65 characters at its end: the signed bytes are all still
         // there, and the addition alone breaks the signature.
         std::string table = readFile(i.dir + "/krv.sig");
         writeFile(i.dir + "/krv.sig", table + table.substr(0, 65));
       },
       [=](const Installation &i, const std::string &) {
         return formatted(kReleaseContentChanged, shown(i), launcherNamed(i, "krv.sig"));
       },
       kStatusReleaseContentChanged},
      {"the signature missing",
       [=](const Installation &i, const std::string &) { unlink(minisig(i).c_str()); },
       [=](const Installation &i, const std::string &) {
         return formatted(kReleaseSignatureUnreadable, shown(i), "No such file or directory");
       },
       kStatusReleaseSignatureUnreadable},
      {"a FIFO in its place, never read",
       [=](const Installation &i, const std::string &) {
         // mkfifo fails on an existing name, so the signature goes first. Nothing ever writes to
         // the FIFO, so a launcher that opened it in blocking mode would hang here instead of
         // failing.
         unlink(minisig(i).c_str());
         mkfifo(minisig(i).c_str(), 0644);
       },
       [=](const Installation &i, const std::string &) {
         return formatted(kReleaseSignatureUnreadable, shown(i), "Invalid argument");
       },
       kStatusReleaseSignatureUnreadable},
      {"made by another key",
       [](const Installation &i, const std::string &other) { signRelease(i, other); },
       [=](const Installation &i, const std::string &other) {
         // The id shown is that of the key that made the signature, not of the release key.
         return formatted(kReleaseKeyUnknown, shown(i), keyIdOf(other));
       },
       kStatusReleaseKeyUnknown},
      {"its trusted comment edited",
       [=](const Installation &i, const std::string &) {
         // Lines count from 0, so 2 is the trusted comment. Only the global signature covers it;
         // the signature over krv.sig itself still verifies.
         writeFile(minisig(i), replaceLine(readFile(minisig(i)), 2, "trusted comment: krv 9.9"));
       },
       [=](const Installation &i, const std::string &) {
         return formatted(kReleaseCommentChanged, shown(i));
       },
       kStatusReleaseCommentChanged},
      {"truncated inside its global signature",
       [=](const Installation &i, const std::string &) {
         std::string signature = readFile(minisig(i));
         // The last line is 88 base64 characters and a newline. Cutting 20 characters leaves 69 of
         // the 88 and the three lines before it whole.
         writeFile(minisig(i), signature.substr(0, signature.size() - 20));
       },
       malformed(kReleaseBadGlobalSignature), kStatusReleaseSignatureMalformed},
      {"garbage",
       [=](const Installation &i, const std::string &) {
         // The literal is split because "E" would otherwise be read as a further hex digit of
         // \x7f. The length 10 is needed since the bytes include NULs, at the first of which the
         // plain constructor would stop.
         writeFile(minisig(i), std::string("\x7f"
                                           "ELF\x02\x01\x01\0\0\n",
                                           10));
       },
       malformed(kReleaseNoUntrustedComment), kStatusReleaseSignatureMalformed},
      {"too large, though what minisign reads of it is valid",
       [=](const Installation &i, const std::string &) {
         std::string signature = readFile(minisig(i));
         // Pads with newlines to exactly 16385 bytes, one more than 16 KiB, leaving the valid
         // lines in front untouched.
         writeFile(minisig(i), signature + std::string(16385 - signature.size(), '\n'));
       },
       malformed(kReleaseTooLarge), kStatusReleaseSignatureMalformed},
  };
  for (const Refusal &refusal : refusals) {
    SCOPED_TRACE(refusal.what);
    Installation installation = makeReleaseInstallation();
    signRelease(installation, krvtest::testReleaseKey());
    // Must follow the signing, because several cases edit or remove the signature just made.
    refusal.spoil(installation, otherKey);
    RunResult result = runWithStatus(installation);
    EXPECT_EQ(result.out, before() + refusal.message(installation, otherKey));
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(statusLine(installation), refusal.status);
    EXPECT_FALSE(krvtest::readRecord(installation)) << "the application was started";
  }
}

// The signature is checked before the table is parsed: a krv.sig the loader
// would refuse is refused for its signature first, and a signed one that the
// loader refuses still fails as the loader says.
TEST(ReleaseSignature, TheTableIsParsedOnlyFromBytesTheSignatureHolds) {
  REQUIRE_MINISIGN();
  Installation installation = makeReleaseInstallation();
  std::string table = readFile(installation.dir + "/krv.sig");
  // One extra character makes the table one the loader rejects, while no signature exists yet: two
  // faults at once, of which only the signature's may be reported.
  writeFile(installation.dir + "/krv.sig", table + "0");
  RunResult unsignedShort = runWithStatus(installation);
  EXPECT_EQ(unsignedShort.out, before() + formatted(kReleaseSignatureUnreadable,
                                                    launcherNamed(installation, "krv.sig.minisig"),
                                                    "No such file or directory"));
  // Signs the malformed table as it stands, which removes the first fault and lets the loader's
  // own refusal show.
  signRelease(installation, krvtest::testReleaseKey());
  RunResult signedShort = runWithStatus(installation);
  EXPECT_EQ(signedShort.out, before() + kSignatureFileShortRead);
  EXPECT_EQ(signedShort.exitCode, 1);
  EXPECT_EQ(statusLine(installation), kStatusSignatureFileShortRead);
}

// Needs no minisign: the default launcher is used, and the text beside krv.sig is one that a
// launcher with a key would refuse.
TEST(ReleaseSignature, WithoutAReleaseKeyTheLauncherIgnoresASignatureBesideKrvSig) {
  Installation installation = krvtest::makeInstallation();
  writeFile(installation.dir + "/krv.sig.minisig", "not a signature at all\n");
  expectLaunches(installation);
}

}  // namespace
