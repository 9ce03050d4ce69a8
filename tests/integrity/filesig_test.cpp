// SPDX-License-Identifier: ISC
// File signatures against known answers, the installation key's derivation
// and verification against the table, with every failure's exact report.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>

#include "integrity/messages.h"
#include "krv_settings.h"
#include "tests/integrity/capture.h"

namespace {

using krvtest::Captured;
using krvtest::formatted;
using krvtest::hex;
using krvtest::pattern;
using krvtest::runCaptured;
using krvtest::TempDir;
using krvtest::vectorRows;

// Checks signing, key derivation, verification and the hash pool against answers read from vector
// files. Calls that should succeed mostly run in place, and those that may end the process run in
// a forked child through runCaptured. For verification, the signature table is loaded in the
// parent before the fork, so that the child inherits it. Verification and the pool take a stored
// constant instead of a key, so constantForKey works back from this key to the constant that
// yields it.
constexpr char kVectorKey[] = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
// The answer for the bytes "abc" when the key is the 64 characters of kVectorKey, not the 32 bytes
// they spell.
constexpr char kAbcUnderKeyText[] =
    "3ba5ea35f87b5b1880ef01462564dbbddbf2bf629688ee737b3c2908fc89fd4f";

std::string vectorData(const std::string &name) {
  if (name == "empty") return "";
  if (name == "abc") return "abc";
  // A failed EXPECT does not stop the function, so an unknown name is reported here and then most
  // likely throws in the parsing below.
  EXPECT_EQ(name.rfind("pattern(", 0), 0u) << name;
  // "pattern(" is 8 characters long, and stoul stops at the closing bracket: "pattern(512)" gives
  // 512.
  return pattern(std::stoul(name.substr(8)));
}

// Only for files that can be signed, since a refusal inside krvgetfilesig would end the test
// process itself.
std::string signatureOf(const std::string &path, const char *keyText) {
  unsigned char signature[kSignatureSize];
  EXPECT_EQ(krvgetfilesig(path.c_str(), keyText, signature), 1);
  return hex(signature, kSignatureSize);
}

// The stored constant under which the build's mask derives keyText, so that
// verification can be checked against the known answers of that key.
std::string constantForKey(const std::string &keyText) {
  std::string constant;
  for (std::size_t i = 0; i < kSignatureSize; ++i) {
    unsigned byte = std::stoul(keyText.substr(2 * i, 2), nullptr, 16);
    // The mask's four bytes repeat, highest first, and XOR undoes itself, so deriving from the
    // result gives keyText back. With a mask of 0x01020304, key bytes 00 11 become 01 13, and byte
    // 4 meets 01 again.
    unsigned maskByte = (KRV_KEY_MASK >> (8 * (3 - i % 4))) & 0xff;
    char digits[3];
    // Two digits with a leading zero keep every byte at its fixed place in the text.
    std::snprintf(digits, sizeof digits, "%02x", byte ^ maskByte);
    constant += digits;
  }
  return constant;
}

TEST(FileSignature, ReproducesEveryKnownAnswer) {
  TempDir dir;
  int checked = 0;
  for (const auto &row : vectorRows("hmac-sha3-256.txt")) {
    ASSERT_EQ(row.size(), 3u);
    if (row[0].rfind("bytes(", 0) == 0) continue;  // the negative answer, below
    SCOPED_TRACE(row[1]);
    krvtest::writeFile(dir / "data", vectorData(row[1]));
    EXPECT_EQ(signatureOf(dir / "data", row[0].c_str()), row[2]);
    ++checked;
  }
  // Without this count, a vector file that lost its rows would pass unnoticed. Rows skipped above
  // are not counted, and the number must change along with the file.
  EXPECT_EQ(checked, 6);
}

TEST(KeyDerivation, ReproducesEveryKnownAnswer) {
  int checked = 0;
  for (const auto &row : vectorRows("key-derivation.txt")) {
    ASSERT_EQ(row.size(), 3u);
    SCOPED_TRACE(row[0] + " " + row[1]);
    char keyText[kKeyTextSize];
    // Filled with 'x' so that the null ending the text must come from the derivation and not from
    // a zero byte that happened to be in the buffer.
    std::memset(keyText, 'x', sizeof keyText);
    deriveInstallationKey(row[0].c_str(), std::stoul(row[1], nullptr, 16), keyText);
    EXPECT_EQ(std::string(keyText), row[2]);
    ++checked;
  }
  EXPECT_EQ(checked, 4);
}

// A listed signature lets krvverifysig return without output; an unlisted one ends the process
// with exit code 1 and a report in both out and status.
struct VerifyCase {
  const char *name;
  std::string table;
  bool listed;
  std::string out, status;
};

TEST(Verification, FindsOnlyTheExactSignatureAndReportsTheComputedOne) {
  const std::string computed = kAbcUnderKeyText;
  // 62 hex digits are 31 bytes. The last byte changes from 4f to 4e, a single bit, so a comparison
  // that stops one byte short would accept it.
  std::string lastByteOff = computed.substr(0, 62) + "4e";
  // The answer of the same data under the 32 bytes that the key text spells.
  std::string underSpelledBytes;
  for (const auto &row : vectorRows("hmac-sha3-256.txt")) {
    if (row[0].rfind("bytes(", 0) == 0) underSpelledBytes = row[2];
  }
  // An empty string here would leave the cases below without the foreign signature they depend on.
  ASSERT_EQ(underSpelledBytes.size(), 64u);
  TempDir dir;
  std::string path = dir / "abc.so";
  krvtest::writeFile(path, "abc");
  // Reports show only the first ten bytes of the signature, as 20 hex digits.
  const std::string shown = "3ba5ea35f87b5b1880ef";
  const std::string notFound = formatted(kSignatureNotListed, path, shown);
  // The first byte, 0x3b, picks the bucket. An empty bucket gives this report even when other
  // buckets are filled, while a filled bucket without the signature gives the one above.
  const std::string noIndex = formatted(kSignatureIndexMissing, 0x3b, path, shown);
  const std::string notFoundStatus = kStatusSignatureNotListed;
  const std::string noIndexStatus = kStatusSignatureIndexMissing;
  const VerifyCase cases[] = {
      {"listed alone", computed + "\n", true, "", ""},
      {"listed behind a bucket neighbour", "3b" + std::string(62, '0') + "\n" + computed + "\n",
       true, "", ""},
      {"listed among other buckets", underSpelledBytes + "\n" + computed + "\n", true, "", ""},
      {"agreeing in 31 bytes only", lastByteOff + "\n", false, notFound, notFoundStatus},
      {"empty table", "", false, noIndex, noIndexStatus},
      {"only the answer under the spelled bytes", underSpelledBytes + "\n", false, noIndex,
       noIndexStatus},
  };
  std::string constant = constantForKey(kVectorKey);
  for (const VerifyCase &c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the previous case's table, so no entry carries over.
    krvtest::loadTable(dir, c.table);
    Captured run = runCaptured([&] { krvverifysig(path.c_str(), constant.c_str()); });
    EXPECT_EQ(run.exitCode, c.listed ? krvtest::kReturned : 1);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.err, "");
  }
}

TEST(Verification, TheBuildKeyVerifiesTheSampleSignatureFile) {
  if (std::string(KRV_KEY_CONSTANT) !=
          "6cc865478b5bdc3180c1b030843c0d6f751f8d52eedce1760e3f83a464559f31" ||
      KRV_KEY_MASK != 0x274ff5c2u) {
    GTEST_SKIP() << "the sample signature file is made under the default key settings";
  }
  TempDir dir;
  krvtest::loadTable(dir,
                     krvtest::readFile(krvtest::sourceDir() + "/tests/vectors/sample-krv.sig"));
  // The sample file lists the signatures of these three pattern sizes.
  for (std::size_t size : {0, 1, 512}) {
    SCOPED_TRACE(size);
    std::string path = dir / ("p" + std::to_string(size) + ".so");
    krvtest::writeFile(path, pattern(size));
    Captured run = runCaptured([&] { krvverifysig(path.c_str(), KRV_KEY_CONSTANT); });
    EXPECT_TRUE(run.returned());
    EXPECT_EQ(run.out, "");
  }
  // Two pattern bytes, 3 and 10, have no entry in the sample, so this refusal shows that the
  // passes above come from the table.
  std::string other = dir / "p2.so";
  krvtest::writeFile(other, pattern(2));
  EXPECT_EQ(runCaptured([&] { krvverifysig(other.c_str(), KRV_KEY_CONSTANT); }).exitCode, 1);
}

TEST(FileSignature, ReportsAFileThatCannotBeOpenedWithoutStatusMessage) {
  TempDir dir;
  // The FIFO has no writer, so an ordinary blocking open for reading would wait here without end.
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0644), 0);
  struct Case {
    std::string path, error;
  } cases[] = {
      {dir / "missing", "No such file or directory"},
      // A FIFO is refused without being read, so the call cannot block.
      {dir / "fifo", "Invalid argument"},
      {dir.path, "Invalid argument"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    Captured run = runCaptured([&] {
      unsigned char signature[kSignatureSize];
      krvgetfilesig(c.path.c_str(), kVectorKey, signature);
    });
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.out, formatted(kFileUnopenable, c.path, c.error));
    // Status reporting is on by default in runCaptured, so an empty file means that no status
    // message was written.
    EXPECT_EQ(run.status, "");
  }
}

TEST(FileSignature, AFileWithoutReadPermissionGetsTheSystemsText) {
  TempDir dir;
  std::string path = dir / "secret.so";
  krvtest::writeFile(path, "abc", 0000);
  // Root may read a file whatever its mode, so the child then drops to an unprivileged user. An
  // ordinary user is already denied by mode 0000, even as the owner.
  bool asRoot = krvtest::runningAsRoot();
  Captured run = runCaptured(
      [&] {
        unsigned char signature[kSignatureSize];
        krvgetfilesig(path.c_str(), kVectorKey, signature);
      },
      {.unprivileged = asRoot});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.out, formatted(kFileUnopenable, path, "Permission denied"));
  EXPECT_EQ(run.status, "");
}

TEST(FileSignature, AMissingOutputAreaIsAnAllocationFailure) {
  TempDir dir;
  krvtest::writeFile(dir / "abc", "abc");
  // A null output area must be refused with the out-of-memory message instead of being written
  // through.
  Captured run = runCaptured([&] { krvgetfilesig((dir / "abc").c_str(), kVectorKey, nullptr); });
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.out, kSigningOutOfMemory);
  EXPECT_EQ(run.status, kStatusSigningOutOfMemory);
}

// A writer that keeps extending a file can neither hold the reader nor change
// what it signs: the bytes the file held when it was opened are signed.
TEST(FileSignature, CoversTheBytesAFileHeldWhenItWasOpened) {
  TempDir dir;
  std::string path = dir / "grows.so";
  // 32 MiB, so that reading takes long enough for the writer to extend the file meanwhile.
  const std::size_t size = 32 << 20;
  krvtest::writeFile(path, pattern(size));
  // Taken before the writer exists, as the answer for the original bytes alone.
  std::string unchanged = signatureOf(path, kVectorKey);
  Captured run = runCaptured([&] {
    // Returning early prints nothing, so a writer that could not be set up fails the comparison
    // with the expected signature.
    if (!krvtest::extendOnceRead(path)) return;
    unsigned char signature[kSignatureSize];
    krvgetfilesig(path.c_str(), kVectorKey, signature);
    std::printf("%s", hex(signature, kSignatureSize).c_str());
  });
  EXPECT_TRUE(run.returned());
  EXPECT_EQ(run.out, unchanged);
  struct stat status;
  ASSERT_EQ(stat(path.c_str(), &status), 0);
  // A file that never grew would pass the comparison above without testing anything.
  EXPECT_GT(static_cast<std::size_t>(status.st_size), size) << "the writer never wrote";
}

// The pool reads through a larger buffer, and a Perl source's first bytes
// come from its marker test: neither may change a signature.
TEST(HashPool, GivesTheKnownAnswersWhateverTheBufferAndThreads) {
  TempDir dir;
  std::vector<SweepEntry> entries;
  std::vector<std::string> expected;
  for (const auto &row : vectorRows("hmac-sha3-256.txt")) {
    if (row[0].rfind("bytes(", 0) == 0) continue;
    std::string data = vectorData(row[1]);
    // Each vector is hashed once as a shared object and once as a Perl source, and both must give
    // the same answer.
    for (const char *suffix : {".so", ".pm"}) {
      // The running index keeps names unique: 0.so, 1.pm, 2.so and so on.
      std::string path = dir / (std::to_string(entries.size()) + suffix);
      krvtest::writeFile(path, data);
      EntryKind kind = suffix[1] == 's' ? EntryKind::sharedObject : EntryKind::perlSource;
      entries.push_back({path, kind, true, data.size()});
      expected.push_back(row[2]);
    }
  }
  std::string constant = constantForKey(kVectorKey);
  // The six vectors give twelve entries, so 64 threads are more than there are files to hash.
  for (unsigned threads : {1u, 3u, 64u}) {
    SCOPED_TRACE(threads);
    HashPool *pool = startHashing(entries, constant.c_str(), threads);
    ASSERT_NE(pool, nullptr);
    // Outcomes are asked for by entry index, so the order in which threads finish does not matter
    // to the comparison.
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const HashOutcome &outcome = awaitOutcome(pool, i);
      ASSERT_EQ(outcome.status, HashStatus::hashed) << entries[i].path;
      EXPECT_EQ(hex(outcome.signature, kSignatureSize), expected[i]) << entries[i].path;
    }
    // Comes after the last use of outcome, which is a reference obtained from the pool. Each
    // thread count starts a new pool.
    finishHashing(pool);
  }
}

}  // namespace
