// The signature file and the table the launcher looks signatures up in.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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
  writeStatus(kStatusSignatureFileUnopenable);
  printRefusal(kSignatureFileUnopenable, path);
  exitRefused();
}

[[noreturn]] void exitSignatureFileShortRead() {
  writeStatus(kStatusSignatureFileShortRead);
  printRefusal(kSignatureFileShortRead);
  exitRefused();
}

[[noreturn]] void exitSignatureTableOutOfMemory() {
  writeStatus(kStatusSignatureTableOutOfMemory);
  printRefusal(kSignatureTableOutOfMemory);
  exitRefused();
}

}  // namespace

int asctohex(char high, char low) { return 16 * digitPosition(high) + digitPosition(low); }

TableLoad loadSignatureTable(const char *path, krvsignode *table[kSignatureBuckets], int *error) {
  krvsignode *tails[kSignatureBuckets] = {};
  for (int bucket = 0; bucket < kSignatureBuckets; ++bucket) table[bucket] = nullptr;
  // Only a regular file is read: a FIFO there would hold the launcher at the
  // open, and a device such as /dev/zero would feed it records until memory
  // runs out. Either is a file that cannot be opened.
  int fd = openForReading(path, error);
  if (fd < 0) return TableLoad::unopenable;
  std::FILE *file = fdopen(fd, "rb");
  if (file == nullptr) {
    *error = errno;
    close(fd);
    return TableLoad::unopenable;
  }
  TableLoad result = TableLoad::loaded;
  char record[kSignatureRecordSize];
  std::size_t got;
  // A read that delivers nothing ends the table, at the end of the file or on
  // a read error alike.
  while ((got = std::fread(record, 1, sizeof record, file)) > 0) {
    if (got < sizeof record) {
      result = TableLoad::shortRead;
      break;
    }
    auto *node = static_cast<krvsignode *>(std::malloc(sizeof(krvsignode)));
    if (node == nullptr) {
      result = TableLoad::outOfMemory;
      break;
    }
    for (std::size_t i = 0; i < kSignatureSize; ++i) {
      node->signature[i] = static_cast<unsigned char>(asctohex(record[2 * i], record[2 * i + 1]));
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
  std::fclose(file);
  return result;
}

int initkrvsigtable(const char *path) {
  int error = 0;
  switch (loadSignatureTable(path, krvsigtable, &error)) {
    case TableLoad::loaded:
      return 1;
    case TableLoad::unopenable:
      exitSignatureFileUnopenable(path);
    case TableLoad::shortRead:
      exitSignatureFileShortRead();
    case TableLoad::outOfMemory:
      exitSignatureTableOutOfMemory();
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
