// SPDX-License-Identifier: ISC
// The signature file and the table the launcher looks signatures up in.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include <unistd.h>

#include "common/common.h"
#include "integrity/integrity.h"
#include "integrity/internal.h"
#include "integrity/messages.h"

namespace {

constexpr char kDigits[] = "0123456789abcdef";
static_assert(sizeof kDigits - 1 == 16);
static_assert(kSignatureRecordSize == 2 * kSignatureSize + 1);

int digitPosition(char digit) {
  const char *found = digit == '\0' ? nullptr : std::strchr(kDigits, digit);
  return found == nullptr ? 0 : static_cast<int>(found - kDigits);
}

[[noreturn]] void exitSignatureFileUnopenable(const char *path) {
  char shown[kVisibleNameSize];
  exitRefused<kRefusalSignatureFileUnopenable>(visibleName(path, shown));
}

}  // namespace

int asctohex(char high, char low) { return 16 * digitPosition(high) + digitPosition(low); }

TableLoad readSignatureFile(const char *path, std::vector<unsigned char> &bytes, int *error) {
  bytes.clear();
  // Only a regular file is read: a FIFO there would hold the launcher at the
  // open, and a device such as /dev/zero would feed it records until memory
  // runs out. Either is a file that cannot be opened.
  std::uint64_t size = 0;
  int fd = openForReading(path, error, &size);
  if (fd < 0) return TableLoad::unopenable;
  // Up to the size at the open: a writer that keeps extending the file cannot
  // keep the reader going, and the table, the release signature's check and
  // the launch token all see the same bytes.
  try {
    bytes.resize(static_cast<std::size_t>(size));
  } catch (const std::bad_alloc &) {
    close(fd);
    return TableLoad::outOfMemory;
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t got = read(fd, bytes.data() + done, bytes.size() - done);
    if (got < 0 && errno == EINTR) continue;
    // A read that delivers nothing ends the file, at its end or on a read
    // error alike.
    if (got <= 0) break;
    done += static_cast<std::size_t>(got);
  }
  bytes.resize(done);
  close(fd);
  return TableLoad::loaded;
}

TableLoad parseSignatureTable(std::span<const unsigned char> bytes,
                              krvsignode *table[kSignatureBuckets]) {
  krvsignode *tails[kSignatureBuckets] = {};
  for (int bucket = 0; bucket < kSignatureBuckets; ++bucket) table[bucket] = nullptr;
  for (std::size_t at = 0; at < bytes.size(); at += kSignatureRecordSize) {
    if (bytes.size() - at < kSignatureRecordSize) return TableLoad::shortRead;
    const unsigned char *record = bytes.data() + at;
    auto *node = static_cast<krvsignode *>(std::malloc(sizeof(krvsignode)));
    if (node == nullptr) return TableLoad::outOfMemory;
    for (std::size_t i = 0; i < kSignatureSize; ++i) {
      node->signature[i] = static_cast<unsigned char>(
          asctohex(static_cast<char>(record[2 * i]), static_cast<char>(record[2 * i + 1])));
    }
    node->next = nullptr;
    unsigned char bucket = node->signature[0];
    // A tail per bucket keeps file order without walking the chain each time.
    if (tails[bucket] == nullptr) {
      table[bucket] = node;
    } else {
      tails[bucket]->next = node;
    }
    tails[bucket] = node;
  }
  return TableLoad::loaded;
}

TableLoad loadSignatureTable(const char *path, krvsignode *table[kSignatureBuckets], int *error) {
  std::vector<unsigned char> bytes;
  TableLoad read = readSignatureFile(path, bytes, error);
  if (read != TableLoad::loaded) {
    for (int bucket = 0; bucket < kSignatureBuckets; ++bucket) table[bucket] = nullptr;
    return read;
  }
  return parseSignatureTable(bytes, table);
}

int initkrvsigtable(const char *path, std::span<const unsigned char> *bytes) {
  for (krvsignode *&head : krvsigtable) head = nullptr;
  // Kept until the process ends: the launch token is derived from these very
  // bytes, not from the file opened again.
  static std::vector<unsigned char> content;
  int error = 0;
  switch (readSignatureFile(path, content, &error)) {
    case TableLoad::loaded:
      break;
    case TableLoad::unopenable:
      exitSignatureFileUnopenable(path);
    case TableLoad::shortRead:
    case TableLoad::outOfMemory:
      exitRefused<kRefusalSignatureTableOutOfMemory>();
  }
  // Nothing of the table is trusted before its release signature holds.
  requireReleaseSignature(path, content);
  switch (parseSignatureTable(content, krvsigtable)) {
    case TableLoad::loaded:
      if (bytes != nullptr) *bytes = content;
      return 1;
    case TableLoad::shortRead:
      exitRefused<kRefusalSignatureFileShortRead>();
    case TableLoad::outOfMemory:
      exitRefused<kRefusalSignatureTableOutOfMemory>();
    case TableLoad::unopenable:
      break;
  }
  std::abort();
}

Lookup lookupSignature(krvsignode *const table[kSignatureBuckets], const unsigned char *signature) {
  const krvsignode *node = table[signature[0]];
  if (node == nullptr) return Lookup::bucketEmpty;
  for (; node != nullptr; node = node->next) {
    if (std::memcmp(node->signature, signature, kSignatureSize) == 0) return Lookup::listed;
  }
  return Lookup::notListed;
}
