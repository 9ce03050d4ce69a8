// Placeholder for the signature table and the sweep (empty steps for now);
// file signing is real so that the launch token can use it.
#include "integrity/integrity.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <tomcrypt.h>

#include "status/status.h"

extern "C" {
// Static storage starts each bucket as a null pointer, which is an empty list.
krvsignode *krvsigtable[kSignatureBuckets];
}

namespace {
constexpr std::size_t kReadPiece = 512;
}

int asctohex(char, char) { return 0; }
int initkrvsigtable(const char *) { return 1; }

int krvgetfilesig(const char *path, const char *keyText, unsigned char *signature) {
  std::FILE *file = std::fopen(path, "rb");
  if (file == nullptr) {
    std::printf(
        "KRV Error: wrapper-getfsig - error opening file %s Error:%s ! Please reinstall KRV. "
        "Exiting.\n",
        path, std::strerror(errno));
    std::exit(1);
  }
  unsigned char buffer[kReadPiece];
  // Registering a descriptor that is already in the registry returns its existing slot, so
  // repeated calls don't use up more slots.
  if (register_hash(&sha3_256_desc) == -1) std::exit(1);
  int hash = find_hash("sha3-256");
  if (hash == -1) std::exit(1);
  hmac_state hmac;
  // The key is the text itself, without its NUL: 64 hex digits give a 64-byte key, not the 32
  // bytes they spell.
  if (hmac_init(&hmac, hash, reinterpret_cast<const unsigned char *>(keyText),
                std::strlen(keyText)) != CRYPT_OK) {
    std::exit(1);
  }
  std::size_t got;
  // Feeding pieces gives the same HMAC as one pass; a 1300-byte file goes in as 512, 512 and 276
  // bytes.
  while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
    if (hmac_process(&hmac, buffer, got) != CRYPT_OK) std::exit(1);
  }
  std::fclose(file);
  // hmac_done takes the buffer's capacity here and replaces it with the count written.
  unsigned long length = kSignatureSize;
  if (hmac_done(&hmac, signature, &length) != CRYPT_OK) std::exit(1);
  return 1;
}

int krvverifysig(const char *, const char *) { return 1; }
int removePlaintextPerl(const char *) { return 0; }
int removePhoneyFiles(const char *, const struct stat *, int, struct FTW *) { return 0; }
