// Installation integrity: the signature table, keyed file signatures and
// their verification, and the sweep of the installation trees.
#pragma once

#include <cstddef>

struct stat;
struct FTW;

inline constexpr std::size_t kSignatureSize = 32;
inline constexpr std::size_t kSignatureRecordSize = 65;  // 64 hex digits and a separator
inline constexpr int kSignatureBuckets = 256;

struct krvsignode {
  unsigned char signature[kSignatureSize];
  krvsignode *next;
};

extern "C" {
extern krvsignode *krvsigtable[kSignatureBuckets];
}

/// Decodes two lowercase hexadecimal digits into a byte value.
int asctohex(char high, char low);

/// Loads the signature file at path into krvsigtable; returns 1, or reports the
/// failure and exits with status 1.
int initkrvsigtable(const char *path);

/// Writes HMAC-SHA3-256 of the file at path under keyText into signature (32
/// bytes); returns 1, or reports the failure and exits with status 1.
int krvgetfilesig(const char *path, const char *keyText, unsigned char *signature);

/// Returns 1 when the file's signature under the installation key derived from
/// keyConstant is listed; otherwise reports it and exits with status 1.
int krvverifysig(const char *path, const char *keyConstant);

/// Walks directory and requires every shared object and plain Perl source in it
/// to be listed; returns 0, or reports the first failure and exits.
int removePlaintextPerl(const char *directory);

/// The walk's per-entry routine; always returns 0.
int removePhoneyFiles(const char *path, const struct stat *status, int typeflag,
                      struct FTW *position);
