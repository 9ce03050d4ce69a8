// SPDX-License-Identifier: ISC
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
#include <string_view>
#include <vector>

#include "common/common.h"
#include "exports/exports.h"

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

/// Reads the signature file at path once, checks its release signature when
/// the build has release keys, and loads krvsigtable from those same bytes;
/// returns 1, or reports the failure and exits with status 1. When bytes is
/// given it receives the bytes the table came from, kept until the process ends.
int initkrvsigtable(const char *path, std::span<const unsigned char> *bytes = nullptr);

/// Writes HMAC-SHA3-256 of the file at path under keyText into signature (32
/// bytes); returns 1, or reports the failure and exits with status 1. Anything
/// but a regular file counts as a file that cannot be opened (EINVAL).
int krvgetfilesig(const char *path, const char *keyText, unsigned char *signature);

/// As krvgetfilesig, over bytes in memory; its failures end the process alike.
int krvgetbytessig(std::span<const unsigned char> bytes, const char *keyText,
                   unsigned char *signature);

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

/// The bytes of the Perl source at path (the sweep's path, repeated slashes
/// as one) as the sweep hashed and passed them, when it kept them; data() is
/// null when it did not. They stay until the process ends.
[[nodiscard]] std::span<const unsigned char> sweptSource(std::string_view path);

// The checks behind verified loading, exported from the launcher under the
// names and types of exports/exports.h, where the runtime library finds them.
extern "C" LoadedFileCheck krvverifyloaded;
extern "C" LoadedBytesCheck krvverifyloadedbytes;
extern "C" SweptSourceLookup krvsweptsource;

/// Decides one entry as the walk reports it, on the calling thread: returns 0
/// when it needs no signature or its signature is listed; otherwise reports it
/// and exits.
int removePhoneyFiles(const char *path, const struct stat *status, int typeflag,
                      struct FTW *position);

// ---- The shared layer: results, never an exit.

enum class TableLoad { loaded, unopenable, shortRead, outOfMemory };

/// The one reader of the signature file: its bytes, up to the size it had when
/// it was opened. Only a regular file is read. On unopenable, *error holds errno.
[[nodiscard]] TableLoad readSignatureFile(const char *path, std::vector<unsigned char> &bytes,
                                          int *error);

/// Empties table and loads the records of bytes into it, each bucket in file
/// order: loaded, shortRead (a partial record at the end) or outOfMemory.
[[nodiscard]] TableLoad parseSignatureTable(std::span<const unsigned char> bytes,
                                            krvsignode *table[kSignatureBuckets]);

/// readSignatureFile, then parseSignatureTable.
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

/// Takes one entry of a walk as it is reported; false stops the walk as out
/// of memory (ENOMEM).
using EntrySink = bool (*)(void *context, SweepEntry &&entry);

/// As walkTree, handing each entry to sink as the walk reports it.
[[nodiscard]] WalkResult walkTree(const char *directory, WalkScope scope, EntrySink sink,
                                  void *context, int *error);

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

enum class FileVerdict {
  passes,        // needs no signature, or its signature is listed
  indexMissing,  // no listed signature begins with its signature's first byte
  notListed,     // its bucket holds other signatures only
  unopenable,    // the outcome's error holds errno
  outOfMemory,   // no buffer to read it through
  unsignable,    // the hash library failed, or the hashing was stopped first
};

/// The verdict on one file of a walk from its hash outcome and, once it is
/// hashed, the lookup of its signature in table: the launcher's sweep and
/// krv-sign's check decide every file by it.
[[nodiscard]] FileVerdict fileVerdict(const HashOutcome &outcome,
                                      krvsignode *const table[kSignatureBuckets]);

/// The Keccak permutations behind the "sha3-256" descriptor: libgcrypt's,
/// or the project's own on AVX-512F and VL, which only such processors run.
enum class Sha3Permutation { libgcrypt, avx512 };

/// The permutation of the descriptor registerGcryptSha3 registers: the
/// AVX-512 one where this processor and its kernel run it, libgcrypt's
/// otherwise. Decided at the first call, as registerGcryptSha3 is.
[[nodiscard]] Sha3Permutation sha3Permutation();

/// "avx512" or "libgcrypt", as the benchmark names them.
[[nodiscard]] const char *sha3PermutationName(Sha3Permutation permutation);

/// Registers a "sha3-256" hash descriptor of LibTomCrypt's whose hashing
/// runs on sha3Permutation(): the same name, ID, sizes and OID as
/// sha3_256_desc, so every HMAC that finds the hash by name after it gets
/// that one. The first call initialises libgcrypt when it is the one.
/// Returns its registry index, or -1 when it cannot be registered (then
/// find_hash finds LibTomCrypt's own: the same signatures, slower). The
/// registry has no lock: the first call must come before other threads
/// hash; once it is registered, a call only reads the registry.
[[nodiscard]] int registerGcryptSha3();

/// Registers the descriptor on the given permutation, as registerGcryptSha3
/// does, whichever one that prefers (the tests and the benchmark compare the
/// two); -1 when that permutation cannot run here.
[[nodiscard]] int registerSha3(Sha3Permutation permutation);

/// For tests only, before the first registration: keeps the descriptor on
/// libgcrypt's permutation on any processor, so that the fallback is covered
/// where AVX-512 is there. Nothing in the products calls it.
extern "C" void holdSha3ToLibgcrypt();

/// The processors this process may run on, as its affinity mask says (at least 1).
[[nodiscard]] unsigned affinityProcessorCount();

struct HashPool;

/// Starts hashing every entry under the installation key derived from
/// keyConstant, on up to `threads` workers (never more than entries), largest
/// files first. entries must stay unchanged until finishHashing; the index
/// of an entry in the pool is its index in entries. Null when memory for the
/// pool runs out.
[[nodiscard]] HashPool *startHashing(std::span<const SweepEntry> entries, const char *keyConstant,
                                     unsigned threads);

/// Opens a pool to which entries are added while the walk goes on; workers
/// start as entries wait, up to `threads`, each taking the largest file
/// added and not yet taken. With timed, it notes when and where each file
/// was hashed (hashingTiming). Null when memory for the pool runs out.
[[nodiscard]] HashPool *openHashing(const char *keyConstant, unsigned threads,
                                    bool timed = false);

/// From now on, plain Perl sources up to budget bytes in all are read whole,
/// hashed from memory and kept (takeKeptBytes); before any entry is added.
void keepPerlSources(HashPool *pool, std::uint64_t budget);

/// The bytes of the entry at index as they were hashed, when they were kept,
/// handed over to the caller (released with std::free); else empty.
[[nodiscard]] std::span<unsigned char> takeKeptBytes(HashPool *pool, std::size_t index);

/// Adds an entry after those added before (its index is their count); false,
/// with nothing added, when memory runs out.
[[nodiscard]] bool addToHashing(HashPool *pool, SweepEntry &&entry);

/// Walks directory as walkTree does, adding each entry to pool as the walk
/// reports it; memory that runs out for one stops the walk (ENOMEM).
[[nodiscard]] WalkResult walkIntoHashing(const char *directory, WalkScope scope, HashPool *pool,
                                         int *error);

/// No more entries come. Where the process has too few descriptors to open
/// files beside the walk, the workers wait for this before they open any.
void closeHashing(HashPool *pool);

/// The number of entries in the pool, and one of them.
[[nodiscard]] std::size_t hashingCount(HashPool *pool);
[[nodiscard]] const SweepEntry &hashingEntry(HashPool *pool, std::size_t index);

/// The outcome of the entry at index, once its hashing is done.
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

struct HashTiming {
  int worker = -1;  // the worker's number in the order started; -1: the caller
  std::int64_t startNanoseconds = 0, endNanoseconds = 0;  // on the steady clock
};

/// When and on which worker the entry at index was hashed, once it is done,
/// in a pool opened timed (otherwise, or before, worker -1 and zero times).
[[nodiscard]] HashTiming hashingTiming(HashPool *pool, std::size_t index);

/// Stops the work not yet begun, joins every worker and releases the pool; when
/// it returns the process has as many threads as before startHashing, as the
/// kernel counts them too.
void finishHashing(HashPool *pool);

// ---- The release signature: krv.sig signed with minisign by the vendor.

inline constexpr char kReleaseSignatureSuffix[] = ".minisig";
// minisign writes at most about 9.4 KB: its comments are bounded to 1024 and
// 8192 bytes. Anything larger is refused unread.
inline constexpr std::size_t kReleaseSignatureMaxSize = 16384;
inline constexpr std::size_t kReleaseKeyIdSize = 8;
inline constexpr std::size_t kReleasePublicKeySize = 32;  // Ed25519
inline constexpr std::size_t kEd25519SignatureSize = 64;

struct ReleaseKey {
  unsigned char keyId[kReleaseKeyIdSize];
  unsigned char publicKey[kReleasePublicKeySize];
};

struct ReleaseSignature {
  bool prehashed = false;  // "ED": over BLAKE2b-512 of the bytes; "Ed": over the bytes
  unsigned char keyId[kReleaseKeyIdSize] = {};
  unsigned char signature[kEd25519SignatureSize] = {};
  std::string trustedComment;
  unsigned char globalSignature[kEd25519SignatureSize] = {};  // over signature, trustedComment
};

/// The key lines built in from KRV_RELEASE_KEY (the second line of each
/// minisign public key file); empty when the build has no release key.
[[nodiscard]] std::span<const char *const> builtInReleaseKeyLines();

/// The built-in keys, decoded.
[[nodiscard]] std::span<const ReleaseKey> builtInReleaseKeys();

/// Decodes a minisign public key line (base64 of "Ed", key id, public key).
[[nodiscard]] bool decodeReleaseKey(std::string_view line, ReleaseKey *key);

/// Appends the keys of a minisign public key file: one or more keys, each the
/// "untrusted comment:" line and the key line that minisign -G writes. Returns
/// null, or what is wrong with the text.
[[nodiscard]] const char *parseReleaseKeys(std::string_view text, std::vector<ReleaseKey> &keys);

/// Appends the keys of the public key file at path (at most 64 KiB); returns
/// "", or what is wrong: the system's text when it cannot be read.
[[nodiscard]] std::string loadReleaseKeys(const char *path, std::vector<ReleaseKey> &keys);

/// Parses a minisign signature file (untrusted comment, signature, trusted
/// comment, global signature). Returns null, or what is wrong with it.
[[nodiscard]] const char *parseReleaseSignature(std::span<const unsigned char> bytes,
                                                ReleaseSignature *signature);

enum class ReleaseVerdict {
  valid,
  unreadable,      // error holds errno
  malformed,       // problem says what is wrong
  unknownKey,      // signed by a key that is not among the keys
  contentChanged,  // the signature does not hold over the signed bytes
  commentChanged,  // the global signature does not hold over the trusted comment
};

struct ReleaseCheck {
  ReleaseVerdict verdict = ReleaseVerdict::unreadable;
  int error = 0;
  const char *problem = nullptr;
  ReleaseSignature signature;  // as parsed, from unknownKey on
};

/// Reads the minisign signature at path (at most kReleaseSignatureMaxSize
/// bytes) and verifies it over signedBytes as minisign -V does, with any of keys.
[[nodiscard]] ReleaseCheck checkReleaseSignature(const char *path,
                                                 std::span<const unsigned char> signedBytes,
                                                 std::span<const ReleaseKey> keys);

/// A key id as minisign shows it: 16 upper-case hexadecimal digits.
[[nodiscard]] std::string releaseKeyIdText(const unsigned char keyId[kReleaseKeyIdSize]);

/// With built-in release keys, returns when signatureFile's ".minisig" holds
/// over bytes; otherwise reports the refusal and exits with status 1. Without
/// built-in keys, returns at once.
void requireReleaseSignature(const char *signatureFile, std::span<const unsigned char> bytes);
