// SPDX-License-Identifier: ISC
// The signature file loader: records, buckets in file order, and every way a
// file can be refused.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "integrity/messages.h"
#include "tests/integrity/capture.h"

namespace {

using krvtest::Captured;
using krvtest::formatted;
using krvtest::runCaptured;
using krvtest::TempDir;

const std::string kShortReadOut = kSignatureFileShortRead;
const std::string kShortReadStatus = kStatusSignatureFileShortRead;

std::string record(const std::string &digits, char separator = '\n') {
  EXPECT_EQ(digits.size(), 64u);
  return digits + separator;
}

// The digits of every node, bucket by bucket, each chain in order; a node in
// a bucket not of its first byte shows as "misplaced".
std::vector<std::string> tableContents() {
  std::vector<std::string> nodes;
  for (int bucket = 0; bucket < kSignatureBuckets; ++bucket) {
    for (const krvsignode *node = krvsigtable[bucket]; node != nullptr; node = node->next) {
      nodes.push_back(node->signature[0] == bucket ? krvtest::hex(node->signature, kSignatureSize)
                                                   : "misplaced");
    }
  }
  return nodes;
}

std::string joined(const std::vector<std::string> &nodes) {
  std::string text;
  for (const std::string &node : nodes) text += node + ",";
  return text;
}

TEST(AsciiToHex, DecodesEveryLowercasePairAndNothingElseAsADigit) {
  const char digits[] = "0123456789abcdef";
  for (int high = 0; high < 16; ++high) {
    for (int low = 0; low < 16; ++low) {
      EXPECT_EQ(asctohex(digits[high], digits[low]), 16 * high + low);
    }
  }
  // Not in the digit table: upper case among them.
  EXPECT_EQ(asctohex('A', 'F'), 0);
  EXPECT_EQ(asctohex('1', 'G'), 16);
  EXPECT_EQ(asctohex('\0', '7'), 7);
}

TEST(SignatureTable, LoadsEveryRecordIntoItsBucketInFileOrder) {
  const std::string a1 = "a1" + std::string(62, '0');
  const std::string a1b = "a1" + std::string(61, '0') + "1";
  const std::string ff = std::string(64, 'f');
  const std::string zero = std::string(64, '0');
  struct Case {
    const char *name;
    std::string content;
    std::vector<std::string> nodes;  // in bucket order, each chain in file order
  } cases[] = {
      {"empty file", "", {}},
      {"two records", record(ff) + record(zero), {zero, ff}},
      {"shared first byte in file order", record(a1b) + record(zero) + record(a1), {zero, a1b, a1}},
      {"duplicates give two nodes", record(a1) + record(a1), {a1, a1}},
      {"any separator byte",
       record(ff, ' ') + record(a1, '\r') + record(zero, '\0'),
       {zero, a1, ff}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    krvtest::writeFile(dir / "krv.sig", c.content);
    Captured run = runCaptured([&] {
      int result = initkrvsigtable((dir / "krv.sig").c_str());
      std::printf("%d:%s", result, joined(tableContents()).c_str());
    });
    EXPECT_TRUE(run.returned());
    EXPECT_EQ(run.out, "1:" + joined(c.nodes));
    EXPECT_EQ(run.status, "");
  }
}

// Every prefix of a valid file loads whole records or is refused with the
// short-read report; none crashes.
TEST(SignatureTable, EveryPrefixOfAValidFileLoadsOrIsRefused) {
  std::string valid = krvtest::readFile(krvtest::sourceDir() + "/tests/vectors/sample-krv.sig");
  ASSERT_EQ(valid.size(), 3 * kSignatureRecordSize);
  TempDir dir;
  for (std::size_t length = 0; length <= valid.size(); ++length) {
    SCOPED_TRACE(length);
    krvtest::writeFile(dir / "krv.sig", valid.substr(0, length));
    Captured run = runCaptured([&] {
      initkrvsigtable((dir / "krv.sig").c_str());
      std::printf("%zu", tableContents().size());
    });
    if (length % kSignatureRecordSize == 0) {
      EXPECT_TRUE(run.returned());
      EXPECT_EQ(run.out, std::to_string(length / kSignatureRecordSize));
      EXPECT_EQ(run.status, "");
    } else {
      EXPECT_EQ(run.exitCode, 1);
      EXPECT_EQ(run.out, kShortReadOut);
      EXPECT_EQ(run.status, kShortReadStatus);
    }
    EXPECT_EQ(run.err, "");
  }
}

TEST(SignatureTable, AMissingFileIsReportedWithItsFullPath) {
  TempDir dir;
  std::string path = dir.path + "//krv.sig";
  Captured run = runCaptured([&] { initkrvsigtable(path.c_str()); });
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.out, formatted(kSignatureFileUnopenable, path));
  EXPECT_EQ(run.status, kStatusSignatureFileUnopenable);
}

TEST(SignatureTable, StatusMessageOnlyWhileReportingIsOn) {
  TempDir dir;
  krvtest::writeFile(dir / "krv.sig", std::string(64, '0'));
  Captured run =
      runCaptured([&] { initkrvsigtable((dir / "krv.sig").c_str()); }, {.statusReporting = false});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.out, kShortReadOut);
  EXPECT_EQ(run.status, "");
}

TEST(SignatureTable, ANonRegularFileIsRefusedWithoutBeingRead) {
  TempDir dir;
  const std::string fifo = dir.path + "/fifo", folder = dir.path + "/folder",
                    zero = dir.path + "/zero";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  ASSERT_EQ(symlink("/dev/zero", zero.c_str()), 0);
  for (const std::string &path : {fifo, folder, zero}) {
    SCOPED_TRACE(path);
    // A FIFO would block the open, /dev/zero would never end: both are cut
    // short by the time limit if they are read.
    Captured run = runCaptured([&] { initkrvsigtable(path.c_str()); }, {.timeoutSeconds = 10});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.out, formatted(kSignatureFileUnopenable, path));
    EXPECT_EQ(run.status, kStatusSignatureFileUnopenable);
  }
}

}  // namespace
