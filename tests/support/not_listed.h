// SPDX-License-Identifier: ISC
// The launcher's refusal of a file whose signature is not listed, built from
// the product's texts for the tests that expect it: in process, end to end
// and among hostile installations alike.
#pragma once

#include <string>

#include "integrity/integrity.h"
#include "integrity/messages.h"
#include "tests/support/formatted.h"

namespace krvtest {

// What a stop prints on standard output and writes to the status file.
struct Verdict {
  std::string out, status;
};

// Whether a record of the signature file's text lands in the bucket of
// signature (64 lowercase hex digits): records are read whole, and anything
// but a lowercase hex digit in them decodes as 0.
inline bool bucketUsed(const std::string &signatures, const std::string &signature) {
  auto digit = [](char c) {
    return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : 0;
  };
  const int first = 16 * digit(signature[0]) + digit(signature[1]);
  for (std::size_t at = 0; at + kSignatureRecordSize <= signatures.size();
       at += kSignatureRecordSize) {
    if (16 * digit(signatures[at]) + digit(signatures[at + 1]) == first) return true;
  }
  return false;
}

// The stop for the file the launcher names path, whose signature (64
// lowercase hex digits) is missing from a table that does or does not hold
// another of the same first byte.
inline Verdict notListed(const std::string &path, const std::string &signature, bool bucketUsed) {
  const std::string shown = signature.substr(0, 20);
  if (!bucketUsed) {
    int first = std::stoi(signature.substr(0, 2), nullptr, 16);
    return {formatted(kSignatureIndexMissing, first, path, shown), kStatusSignatureIndexMissing};
  }
  return {formatted(kSignatureNotListed, path, shown), kStatusSignatureNotListed};
}

// As above, against the signature file's text.
inline Verdict notListed(const std::string &path, const std::string &signature,
                         const std::string &signatures) {
  return notListed(path, signature, bucketUsed(signatures, signature));
}

}  // namespace krvtest
