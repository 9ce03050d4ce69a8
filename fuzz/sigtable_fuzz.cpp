// SPDX-License-Identifier: ISC
// The signature table loaded from any bytes as krv.sig: a file of whole
// records loads, one node per record, each in the bucket of its first byte
// and in file order; anything else ends the launcher with the short-read
// message, and no node is made of a partial record.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/support.h"
#include "integrity/integrity.h"
#include "integrity/messages.h"
#include "common/common.h"
#include "common/messages.h"
#include "tests/support/formatted.h"

namespace {

const std::string kShortReadStatus = kStatusSignatureFileShortRead;
const std::string kShortReadMessage = kSignatureFileShortRead;

using Signature = std::vector<unsigned char>;

// A digit's value; anything but a lowercase hexadecimal digit counts as 0.
int digitValue(char digit) {
  if (digit >= '0' && digit <= '9') return digit - '0';
  if (digit >= 'a' && digit <= 'f') return digit - 'a' + 10;
  return 0;
}

Signature decode(const std::uint8_t *record) {
  Signature signature(kSignatureSize);
  for (std::size_t i = 0; i < kSignatureSize; ++i) {
    signature[i] = static_cast<unsigned char>(16 * digitValue(static_cast<char>(record[2 * i])) +
                                              digitValue(static_cast<char>(record[2 * i + 1])));
  }
  return signature;
}

void releaseTable() {
  for (krvsignode *&head : krvsigtable) {
    while (head != nullptr) {
      krvsignode *next = head->next;
      std::free(head);
      head = next;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string file = krvfuzz::inMemoryFile("krv.sig", data, size);
  const char *path = file.c_str();

  // Level 2 and status reporting on: the status message is echoed first.
  debugEnabled = 2;
  std::optional<int> exitStatus;
  std::string printed, status;
  int result = 0;
  {
    krvfuzz::StatusInMemory statusFile;
    krvfuzz::StdoutCapture capture;
    exitStatus = krvfuzz::exitStatusOf([&] { result = initkrvsigtable(path); });
    printed = capture.text();
    status = statusFile.text();
  }
  debugEnabled = 0;

  const std::size_t records = size / kSignatureRecordSize;
  const bool whole = size % kSignatureRecordSize == 0;
  if (whole) {
    FUZZ_CHECK(!exitStatus && result == 1, "a file of whole records loads");
    FUZZ_CHECK(printed.empty() && status.empty(), printed);
  } else {
    FUZZ_CHECK(exitStatus == 1, "a partial record ends the launcher with status 1");
    FUZZ_CHECK(status == kShortReadStatus, status);
    FUZZ_CHECK(
        printed == krvtest::formatted(kTraceStatusWrite, kShortReadStatus) + kShortReadMessage,
        printed);
  }

  // The nodes, bucket by bucket, against the records in file order: all of
  // them after a load, a prefix of them after a short read.
  std::vector<std::vector<Signature>> expected(kSignatureBuckets);
  for (std::size_t r = 0; r < records; ++r) {
    Signature signature = decode(data + r * kSignatureRecordSize);
    expected[signature[0]].push_back(signature);
  }
  std::size_t nodes = 0;
  for (int bucket = 0; bucket < kSignatureBuckets; ++bucket) {
    std::size_t position = 0;
    for (const krvsignode *node = krvsigtable[bucket]; node != nullptr; node = node->next) {
      FUZZ_CHECK(node->signature[0] == bucket, "a node outside the bucket of its first byte");
      FUZZ_CHECK(position < expected[bucket].size(), "more nodes than records in a bucket");
      FUZZ_CHECK(
          std::memcmp(node->signature, expected[bucket][position].data(), kSignatureSize) == 0,
          "bucket " + std::to_string(bucket) + " out of file order at " + std::to_string(position));
      ++position;
      ++nodes;
    }
    if (whole) FUZZ_CHECK(position == expected[bucket].size(), "a record without its node");
  }
  FUZZ_CHECK(nodes <= records, "a node made of a partial record");
  releaseTable();
  return 0;
}
