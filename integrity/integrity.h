// Installation integrity: the signature table, keyed file signatures and
// their verification, and the sweep of the installation trees.
//
// Two layers. The launcher's named operations (initkrvsigtable, krvgetfilesig,
// krvverifysig, removePlaintextPerl, removePhoneyFiles, sweepTrees) report a
// failure and end the process. Underneath, the work that krv-sign repeats for
// every file (load a table, walk and classify a tree, hash files, look a
// signature up) returns a result and never exits; both use that one copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/common.h"

struct stat;
struct FTW;

inline constexpr std::size_t kSignatureSize = 32;
inline constexpr std::size_t kSignatureRecordSize = 65;  // 64 hex digits and a separator
inline constexpr std::size_t kKeyTextSize = 65;  // 64 hex digits and a NUL
inline constexpr std::size_t kMarkerSize = 28;   // "use Filter::Crypto::Decrypt;"

struct krvsignode {
  unsigned char signature[kSignatureSize];
  krvsignode *next;
};

// krvsigtable, the table the launcher loads, is in common/common.h.

// ---- The launcher's operations: they return only on success.

/// Decodes two lowercase hexadecimal digits into a byte value. A character
/// outside "0123456789abcdef" counts as digit 0.
int asctohex(char high, char low);

/// Loads the signature file at path into krvsigtable; returns 1, or reports the
/// failure and exits with status 1.
int initkrvsigtable(const char *path);

/// Writes HMAC-SHA3-256 of the file at path under keyText into signature (32
/// bytes); returns 1, or reports the failure and exits with status 1. Anything
/// but a regular file counts as a file that cannot be opened (EINVAL).
int krvgetfilesig(const char *path, const char *keyText, unsigned char *signature);

/// Returns 1 when the file's signature under the installation key derived from
/// keyConstant is listed; otherwise reports it and exits with status 1.
int krvverifysig(const char *path, const char *keyConstant);

/// Walks directory and requires every shared object and plain Perl source in it
/// to be listed; returns 0, or reports the first failure in walk order and exits.
int removePlaintextPerl(const char *directory);

/// Walks the directories one after another and ends exactly as
/// removePlaintextPerl on each in turn would; the hashing of a later tree may
/// overlap the verdicts on an earlier one. Every worker thread has ended when
/// it returns.
void sweepTrees(std::span<const char *const> directories);

// The checks behind verified loading, exported from the launcher. The
// runtime library finds them by name and takes their types from here, so the
// two sides cannot disagree on a call.
using LoadedFileCheck = int(const char *path, int fd, long offset, void (*beforeExit)());
using LoadedBytesCheck = int(const char *path, const unsigned char *bytes, std::size_t size,
                             void (*beforeExit)());

/// Returns 1 when the bytes of the sealed file fd from offset on are listed in
/// krvsigtable under the installation key; otherwise calls beforeExit (when
/// given), writes the status message, reports path on standard output and
/// ends the process at once with status 1. A negative fd reports path as
/// unreadable the same way.
extern "C" LoadedFileCheck krvverifyloaded;

/// As krvverifyloaded, for the size bytes at bytes, a whole file already read
/// into memory. Null bytes with a size report path as unreadable.
extern "C" LoadedBytesCheck krvverifyloadedbytes;

/// Decides one entry as the walk reports it, on the calling thread: returns 0
/// when it needs no signature or its signature is listed; otherwise reports it
/// and exits.
int removePhoneyFiles(const char *path, const struct stat *status, int typeflag,
                      struct FTW *position);

// ---- The shared layer: results, never an exit.

enum class TableLoad { loaded, unopenable, shortRead, outOfMemory };

/// Empties table and loads the records of the signature file at path into it,
/// each bucket in file order. On unopenable, *error holds errno.
[[nodiscard]] TableLoad loadSignatureTable(const char *path, krvsignode *table[kSignatureBuckets],
                                           int *error);

enum class Lookup { listed, bucketEmpty, notListed };

[[nodiscard]] Lookup lookupSignature(krvsignode *const table[kSignatureBuckets],
                                     const unsigned char *signature);

/// Writes the installation key text (64 lowercase hex digits and a NUL): byte
/// i of keyConstant XOR byte (i mod 4) of keyMask, most significant first.
void deriveInstallationKey(const char *keyConstant, std::uint32_t keyMask,
                           char keyText[kKeyTextSize]);

enum class EntryKind {
  perlSource,     // a file whose path tail holds ".pm" or ".pl", or whose name ends in ".bs",
                  // ".ph", ".al" or ".ix": marker test, then a signature
  perlDecryptor,  // Filter/Crypto/Decrypt.pm or .pmc: a Perl source that needs a signature
                  // whatever its first bytes
  sharedObject,   // any other file with ".so" in its path: a signature
  otherFile,      // a file of neither kind: never opened
  notFile,        // a directory, link or entry whose status can't be read: passed over
};

/// The kind of an entry from its path and the walk's type flag.
[[nodiscard]] EntryKind classifyEntry(const char *path, int typeflag);

struct EntryClass {
  bool mustCheck;     // read and decided: it must be listed, unless the marker frees it
  bool perlSource;    // its marker buffer comes first, and it fails to open as a Perl source
  const char *label;  // what krv-sign's listing calls it
};

/// What an entry of kind needs, and its name in krv-sign's listing; encrypted
/// says that a Perl source was found to begin with the marker.
[[nodiscard]] EntryClass entryClass(EntryKind kind, bool encrypted = false);

struct SweepEntry {
  std::string path;
  EntryKind kind;
  bool regular;        // the walk's lstat saw a regular file
  std::uint64_t size;  // from that lstat; orders the hashing, largest first
};

enum class WalkScope { mustCheck, everyEntry };
enum class WalkResult { complete, failed };

/// Walks directory as the launcher does (no links followed, no directory on
/// another file system entered, 30 descriptors) and appends its entries
/// in walk order: Perl sources and shared objects, or with everyEntry also the
/// rest except directories. On failed, *error holds the walk's errno and
/// entries holds what the walk reported before it stopped.
[[nodiscard]] WalkResult walkTree(const char *directory, WalkScope scope,
                                  std::vector<SweepEntry> &entries, int *error);

enum class HashStatus {
  hashed,             // signature holds the file's signature
  encrypted,          // a Perl source that begins with the encrypted-source marker
  notHashed,          // neither a Perl source nor a shared object
  unopenable,         // error holds errno (EINVAL for a file that is not regular)
  outOfMemory,        // no read buffer
  registerFailed,     // register_hash refused SHA3-256
  hashNameUnknown,    // find_hash did not find "sha3-256"
  hmacInitFailed,     // error holds the library's code
  hmacProcessFailed,  // error holds the library's code
  hmacDoneFailed,     // error holds the library's code
  stopped,            // hashing was stopped before this file was done
};

struct HashOutcome {
  HashStatus status = HashStatus::stopped;
  int error = 0;
  std::uint64_t bytes = 0;  // bytes passed into the HMAC
  unsigned char signature[kSignatureSize] = {};
};

/// Registers a "sha3-256" hash descriptor of LibTomCrypt's whose hashing
/// runs Nettle's SHA3-256: the same name, ID, sizes and OID as sha3_256_desc,
/// so every HMAC that finds the hash by name after it gets Nettle's. Returns
/// its registry index, or -1 when it cannot be registered (then find_hash
/// finds LibTomCrypt's own: the same signatures, slower). The registry has no
/// lock: the first call must come before other threads hash; once it is
/// registered, a call only reads the registry.
[[nodiscard]] int registerNettleSha3();

/// The processors this process may run on, as its affinity mask says (at least 1).
[[nodiscard]] unsigned affinityProcessorCount();

struct HashPool;

/// Starts hashing every entry under the installation key derived from
/// keyConstant, on up to `threads` workers (never more than entries), largest
/// files first. entries must stay unchanged until finishHashing. Null when
/// memory for the pool runs out.
[[nodiscard]] HashPool *startHashing(std::span<const SweepEntry> entries, const char *keyConstant,
                                     unsigned threads);

/// The outcome of entries[index], once its hashing is done.
[[nodiscard]] const HashOutcome &awaitOutcome(HashPool *pool, std::size_t index);

/// As awaitOutcome, but gives up after timeoutMilliseconds (a negative value:
/// never) and returns null.
[[nodiscard]] const HashOutcome *awaitOutcomeFor(HashPool *pool, std::size_t index,
                                                 int timeoutMilliseconds);

struct HashProgress {
  std::size_t files;
  std::uint64_t bytes;
};

[[nodiscard]] HashProgress hashingProgress(const HashPool *pool);

/// Stops the work not yet begun, joins every worker and releases the pool; when
/// it returns the process has as many threads as before startHashing, as the
/// kernel counts them too.
void finishHashing(HashPool *pool);
