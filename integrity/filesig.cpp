// SPDX-License-Identifier: ISC
// Keyed file signatures (HMAC-SHA3-256 on LibTomCrypt) and their verification
// against the signature table.
#include <fcntl.h>
#include <sys/stat.h>
#include <tomcrypt.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/common.h"
#include "integrity/integrity.h"
#include "integrity/internal.h"
#include "integrity/messages.h"
#include "krv_settings.h"

namespace {

// krvgetfilesig's own read buffer; the signature does not depend on the pieces.
constexpr std::size_t kReadPiece = 512;
// Signature digits shown in a verification failure.
constexpr std::size_t kShownSignatureBytes = 10;

[[noreturn]] void exitFileUnopenable(const char *path, int error) {
  char shown[kVisibleNameSize];
  exitRefused<kRefusalFileUnopenable>(visibleName(path, shown), std::strerror(error));
}

// The signature's first bytes in hex, as a failure shows them.
struct SignatureStart {
  char text[2 * kShownSignatureBytes + 1];
};

SignatureStart signatureStart(const unsigned char *signature) {
  SignatureStart start;
  for (std::size_t i = 0; i < kShownSignatureBytes; ++i) {
    std::snprintf(start.text + 2 * i, sizeof start.text - 2 * i, kSignatureShownByte, signature[i]);
  }
  return start;
}

[[noreturn]] void exitSignatureIndexMissing(const char *path, const unsigned char *signature) {
  char shown[kVisibleNameSize];
  exitRefused<kRefusalSignatureIndexMissing>(signature[0], visibleName(path, shown),
                                             signatureStart(signature).text);
}

[[noreturn]] void exitSignatureNotListed(const char *path, const unsigned char *signature) {
  char shown[kVisibleNameSize];
  exitRefused<kRefusalSignatureNotListed>(visibleName(path, shown), signatureStart(signature).text);
}

// Reads until count bytes came or the file ends or fails; returns the bytes read.
std::size_t readUpTo(int fd, unsigned char *into, std::size_t count) {
  std::size_t done = 0;
  while (done < count) {
    ssize_t got = read(fd, into + done, count - done);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;  // the end, or a read error: both end the data
    done += static_cast<std::size_t>(got);
  }
  return done;
}

HashOutcome outcomeOf(HashStatus status, int error = 0) {
  HashOutcome outcome;
  outcome.status = status;
  outcome.error = error;
  return outcome;
}

// Ends an HMAC whose result is no longer wanted, so that it releases what it holds.
void abandonHmac(hmac_state *hmac) {
  unsigned char discarded[kSignatureSize];
  unsigned long length = sizeof discarded;
  (void)hmac_done(hmac, discarded, &length);
  releaseHashState(hmac);
}

// Starts an HMAC under keyText over the registry's "sha3-256"; hashed when it
// is ready.
HashOutcome beginHmac(hmac_state *hmac, const char *keyText) {
  // libgcrypt's descriptor first, so that find_hash returns it; LibTomCrypt's
  // own is registered behind it. Every call after the first finds both in place.
  (void)registerGcryptSha3();
  if (register_hash(&sha3_256_desc) == -1) return outcomeOf(HashStatus::registerFailed);
  int hash = find_hash("sha3-256");
  if (hash == -1) return outcomeOf(HashStatus::hashNameUnknown);
  int code =
      hmac_init(hmac, hash, reinterpret_cast<const unsigned char *>(keyText), std::strlen(keyText));
  if (code != CRYPT_OK) {
    releaseHashState(hmac);
    return outcomeOf(HashStatus::hmacInitFailed, code);
  }
  return outcomeOf(HashStatus::hashed);
}

// Opens the entry, waiting while the pool's other files use up the
// descriptors: one file at a time must give the same verdicts as many. The
// entry counts among the pool's open files from the attempt until its close.
int openEntry(const SweepEntry &entry, const HashContext &context, int *error,
              std::uint64_t *size) {
  if (!entry.regular) {
    // A FIFO, socket or device named like a source must never be read.
    *error = EINVAL;
    return -1;
  }
  if (context.openFiles != nullptr) ++*context.openFiles;
  for (;;) {
    int fd = openForReading(entry.path.c_str(), error, size);
    if (fd >= 0) return fd;
    bool othersHoldFiles = context.openFiles != nullptr && context.openFiles->load() > 1;
    if ((*error != EMFILE && *error != ENFILE) || !othersHoldFiles) break;
    usleep(1000);
  }
  if (context.openFiles != nullptr) --*context.openFiles;
  return -1;
}

void closeEntry(int fd, const HashContext &context) {
  close(fd);
  if (context.openFiles != nullptr) --*context.openFiles;
}

}  // namespace

int openForReading(const char *path, int *error, std::uint64_t *size) {
  // Non-blocking so that a FIFO swapped in after the walk cannot hold the
  // launcher; the descriptor itself is checked, never the path again.
  int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    *error = errno;
    return -1;
  }
  struct stat status;
  if (fstat(fd, &status) != 0) {
    *error = errno;
  } else if (!S_ISREG(status.st_mode)) {
    *error = EINVAL;
  } else {
    if (size != nullptr) *size = static_cast<std::uint64_t>(status.st_size);
    return fd;
  }
  close(fd);
  return -1;
}

HashOutcome hashOpenFile(int fd, std::span<const unsigned char> head, std::uint64_t size,
                         const char *keyText, std::span<unsigned char> buffer,
                         const HashContext &context) {
  // A negative fd: the bytes in head are the whole data, nothing to read or close.
  auto release = [fd] {
    if (fd >= 0) close(fd);
  };
  // Zeroed, so that whatever fails holds no handle but a real one.
  hmac_state hmac{};
  HashOutcome begun = beginHmac(&hmac, keyText);
  if (begun.status != HashStatus::hashed) {
    release();
    return begun;
  }
  int code = CRYPT_OK;
  HashOutcome outcome;
  std::span<const unsigned char> piece = head;
  // Only the bytes the file held when it was opened: a writer that keeps
  // extending it cannot keep the reader going, and what it added changes
  // nothing of the signature.
  std::uint64_t left = size > head.size() ? size - head.size() : 0;
  while (true) {
    if (!piece.empty()) {
      code = hmac_process(&hmac, piece.data(), piece.size());
      if (code != CRYPT_OK) {
        release();
        abandonHmac(&hmac);
        return outcomeOf(HashStatus::hmacProcessFailed, code);
      }
      outcome.bytes += piece.size();
    }
    if (context.stop != nullptr && context.stop->load(std::memory_order_relaxed)) {
      release();
      abandonHmac(&hmac);
      return outcomeOf(HashStatus::stopped);
    }
    if (left == 0 || fd < 0) break;
    ssize_t got = read(fd, buffer.data(), std::min<std::uint64_t>(buffer.size(), left));
    if (got < 0 && errno == EINTR) {
      piece = {};
      continue;
    }
    if (got <= 0) break;  // the end, or a read error: both end the data
    piece = buffer.first(static_cast<std::size_t>(got));
    left -= piece.size();
  }
  release();
  unsigned long length = kSignatureSize;
  code = hmac_done(&hmac, outcome.signature, &length);
  if (code != CRYPT_OK) {
    releaseHashState(&hmac);
    return outcomeOf(HashStatus::hmacDoneFailed, code);
  }
  outcome.status = HashStatus::hashed;
  return outcome;
}

HashOutcome hashBytes(std::span<const unsigned char> bytes, const char *keyText) {
  return hashOpenFile(-1, bytes, bytes.size(), keyText, {}, {});
}

namespace {

// Takes size bytes of the budget; false, taking none, when fewer are left.
bool takeFromBudget(std::atomic<std::uint64_t> &left, std::uint64_t size) {
  std::uint64_t now = left.load(std::memory_order_relaxed);
  while (now >= size) {
    if (left.compare_exchange_weak(now, now - size, std::memory_order_relaxed)) return true;
  }
  return false;
}

// The Perl source open as fd (size bytes when opened) read whole, tested for
// the marker and hashed from memory, its bytes then kept in *kept. Closes fd.
// False, with fd still open and the budget given back, when no memory can be
// had for it: it is then hashed as it is read.
bool hashKeptSource(int fd, const SweepEntry &entry, std::uint64_t size, const char *keyConstant,
                    const HashContext &context, std::span<unsigned char> *kept,
                    HashOutcome *outcome) {
  auto *bytes = static_cast<unsigned char *>(std::malloc(size > 0 ? size : 1));
  if (bytes == nullptr) {
    *context.keepLeft += size;
    return false;
  }
  // Up to the size at the open, as a hash of the file as it is read takes.
  std::size_t got = readUpTo(fd, bytes, size);
  closeEntry(fd, context);
  *context.keepLeft += size - got;
  if (entry.kind == EntryKind::perlSource && got >= kMarkerSize &&
      std::memcmp(bytes, kEncryptedSourceMarker, kMarkerSize) == 0) {
    std::free(bytes);
    *context.keepLeft += got;
    *outcome = outcomeOf(HashStatus::encrypted);
    return true;
  }
  char keyText[kKeyTextSize];
  deriveInstallationKey(keyConstant, KRV_KEY_MASK, keyText);
  *outcome = hashBytes(std::span<const unsigned char>(bytes, got), keyText);
  if (outcome->status == HashStatus::hashed) {
    *kept = {bytes, got};
  } else {
    std::free(bytes);
    *context.keepLeft += got;
  }
  return true;
}

}  // namespace

// lib64/libkrv.so, which the hand-off maps from the very bytes the sweep
// checked, so that it is read and hashed once.
static bool isRuntimeLibrary(std::string_view path) {
  constexpr std::string_view kRuntime = "/lib64/libkrv.so";
  return path.size() >= kRuntime.size() && path.substr(path.size() - kRuntime.size()) == kRuntime;
}

HashOutcome hashEntry(const SweepEntry &entry, const char *keyConstant,
                      std::span<unsigned char> buffer, const HashContext &context,
                      std::span<unsigned char> *kept) {
  EntryClass entryKind = entryClass(entry.kind);
  if (!entryKind.mustCheck) return outcomeOf(HashStatus::notHashed);
  bool perl = entryKind.perlSource;
  // A Perl source needs its marker buffer before it is opened; a shared
  // object is opened before its read buffer is taken.
  if (perl && buffer.empty()) return outcomeOf(HashStatus::outOfMemory);
  int error = 0;
  std::uint64_t size = 0;
  int fd = openEntry(entry, context, &error, &size);
  if (fd < 0) return outcomeOf(HashStatus::unopenable, error);
  if (buffer.empty()) {
    closeEntry(fd, context);
    return outcomeOf(HashStatus::outOfMemory);
  }
  if ((perl || isRuntimeLibrary(entry.path)) && kept != nullptr && context.keepLeft != nullptr &&
      takeFromBudget(*context.keepLeft, size)) {
    HashOutcome outcome;
    if (hashKeptSource(fd, entry, size, keyConstant, context, kept, &outcome)) return outcome;
  }
  unsigned char head[kMarkerSize];
  std::size_t headSize = 0;
  if (perl) {
    // One open serves both the marker test and the hash; a file that was
    // shorter than the marker when opened does not begin with it.
    headSize = readUpTo(fd, head, std::min<std::uint64_t>(kMarkerSize, size));
    if (entry.kind == EntryKind::perlSource && headSize == kMarkerSize &&
        std::memcmp(head, kEncryptedSourceMarker, kMarkerSize) == 0) {
      closeEntry(fd, context);
      return outcomeOf(HashStatus::encrypted);
    }
  }
  char keyText[kKeyTextSize];
  deriveInstallationKey(keyConstant, KRV_KEY_MASK, keyText);
  HashOutcome outcome = hashOpenFile(fd, std::span<const unsigned char>(head, headSize), size,
                                     keyText, buffer, context);
  // hashOpenFile has closed the file.
  if (context.openFiles != nullptr) --*context.openFiles;
  return outcome;
}

void deriveInstallationKey(const char *keyConstant, std::uint32_t keyMask,
                           char keyText[kKeyTextSize]) {
  // The digits "%02x" writes, without a formatted print per byte: verified
  // loading derives the key for every file it checks.
  constexpr char kDigits[] = "0123456789abcdef";
  for (std::size_t i = 0; i < kSignatureSize; ++i) {
    unsigned constantByte = asctohex(keyConstant[2 * i], keyConstant[2 * i + 1]) & 0xff;
    unsigned maskByte = (keyMask >> (8 * (3 - i % 4))) & 0xff;
    unsigned byte = constantByte ^ maskByte;
    keyText[2 * i] = kDigits[byte >> 4];
    keyText[2 * i + 1] = kDigits[byte & 0xf];
  }
  keyText[2 * kSignatureSize] = '\0';
}

void exitUnsignable(const HashOutcome &outcome, const char *path) {
  switch (outcome.status) {
    case HashStatus::unopenable:
      exitFileUnopenable(path, outcome.error);
    case HashStatus::outOfMemory:
      exitRefused<kRefusalSigningOutOfMemory>();
    case HashStatus::registerFailed:
      exitRefused<kRefusalHashUnregistered>();
    case HashStatus::hashNameUnknown:
      exitRefused<kRefusalHashNameUnknown>();
    case HashStatus::hmacInitFailed:
      exitRefused<kRefusalHmacSetup>(error_to_string(outcome.error));
    case HashStatus::hmacProcessFailed:
      exitRefused<kRefusalHmacProcess>(error_to_string(outcome.error));
    case HashStatus::hmacDoneFailed:
      exitRefused<kRefusalHmacDone>(error_to_string(outcome.error));
    case HashStatus::hashed:
    case HashStatus::encrypted:
    case HashStatus::notHashed:
    case HashStatus::stopped:
      break;
  }
  std::abort();  // a caller passed a result that is no failure
}

FileVerdict fileVerdict(const HashOutcome &outcome, krvsignode *const table[kSignatureBuckets]) {
  switch (outcome.status) {
    case HashStatus::notHashed:
    case HashStatus::encrypted:
      return FileVerdict::passes;
    case HashStatus::hashed:
      switch (lookupSignature(table, outcome.signature)) {
        case Lookup::listed:
          return FileVerdict::passes;
        case Lookup::bucketEmpty:
          return FileVerdict::indexMissing;
        case Lookup::notListed:
          return FileVerdict::notListed;
      }
      break;
    case HashStatus::unopenable:
      return FileVerdict::unopenable;
    case HashStatus::outOfMemory:
      return FileVerdict::outOfMemory;
    default:
      break;
  }
  return FileVerdict::unsignable;
}

void exitFileRefused(const char *path, const HashOutcome &outcome, FileVerdict verdict) {
  if (verdict == FileVerdict::indexMissing) exitSignatureIndexMissing(path, outcome.signature);
  if (verdict == FileVerdict::notListed) exitSignatureNotListed(path, outcome.signature);
  exitUnsignable(outcome, path);
}

void requireListed(const char *path, const unsigned char *signature) {
  HashOutcome outcome{.status = HashStatus::hashed};
  std::memcpy(outcome.signature, signature, kSignatureSize);
  FileVerdict verdict = fileVerdict(outcome, krvsigtable);
  if (verdict != FileVerdict::passes) exitFileRefused(path, outcome, verdict);
}

int krvgetfilesig(const char *path, const char *keyText, unsigned char *signature) {
  int error = 0;
  std::uint64_t size = 0;
  int fd = openForReading(path, &error, &size);
  if (fd < 0) exitFileUnopenable(path, error);
  if (signature == nullptr) exitRefused<kRefusalSigningOutOfMemory>();
  auto *buffer = static_cast<unsigned char *>(std::malloc(kReadPiece));
  if (buffer == nullptr) exitRefused<kRefusalSigningOutOfMemory>();
  HashOutcome outcome = hashOpenFile(fd, {}, size, keyText, std::span(buffer, kReadPiece), {});
  std::free(buffer);
  if (outcome.status != HashStatus::hashed) exitUnsignable(outcome, path);
  std::memcpy(signature, outcome.signature, kSignatureSize);
  return 1;
}

int krvgetbytessig(std::span<const unsigned char> bytes, const char *keyText,
                   unsigned char *signature) {
  if (signature == nullptr) exitRefused<kRefusalSigningOutOfMemory>();
  HashOutcome outcome = hashBytes(bytes, keyText);
  // Nothing is opened: no failure names a path.
  if (outcome.status != HashStatus::hashed) exitUnsignable(outcome, "");
  std::memcpy(signature, outcome.signature, kSignatureSize);
  return 1;
}

int krvverifysig(const char *path, const char *keyConstant) {
  char keyText[kKeyTextSize];
  // Derived anew on every call: the key is never kept.
  deriveInstallationKey(keyConstant, KRV_KEY_MASK, keyText);
  unsigned char signature[kSignatureSize];
  krvgetfilesig(path, keyText, signature);
  requireListed(path, signature);
  return 1;
}
