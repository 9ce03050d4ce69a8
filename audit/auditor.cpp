// SPDX-License-Identifier: ISC
// The loader's auditor (see audit.h): a library of two callbacks and no
// dependencies, not even the C library, so that mapping it before main costs
// one file and its own namespace runs no code but this.
#include <link.h>

#include <cstdint>

#include "audit/audit.h"

namespace {

LoaderAuditChannel *channel = nullptr;

// The channel named by a hello, or null when name is none.
LoaderAuditChannel *channelOfHello(const char *name) {
  for (const char *prefix = KRV_LOADER_AUDIT_HELLO; *prefix != '\0'; ++prefix, ++name) {
    if (*name != *prefix) return nullptr;
  }
  if (*name == '\0') return nullptr;
  std::uintptr_t address = 0;
  for (; *name != '\0'; ++name) {
    unsigned digit;
    if (*name >= '0' && *name <= '9') {
      digit = static_cast<unsigned>(*name - '0');
    } else if (*name >= 'a' && *name <= 'f') {
      digit = static_cast<unsigned>(*name - 'a' + 10);
    } else {
      return nullptr;
    }
    if ((address >> (sizeof address * 8 - 4)) != 0) return nullptr;
    address = address << 4 | digit;
  }
  return reinterpret_cast<LoaderAuditChannel *>(address);
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) unsigned la_version(unsigned version) {
  // The search callback has not changed since the first version.
  return version < LAV_CURRENT ? version : LAV_CURRENT;
}

__attribute__((visibility("default"))) char *la_objsearch(const char *name, uintptr_t *cookie,
                                                          unsigned flag) {
  (void)cookie;
  (void)flag;
  if (LoaderAuditChannel *hello = channelOfHello(name)) {
    // The first hello is the runtime's, made before any code of the
    // application runs; a later one changes nothing.
    if (channel == nullptr && hello->version == KRV_LOADER_AUDIT_VERSION &&
        hello->decide != nullptr) {
      channel = hello;
      channel->active = 1;
    }
    return nullptr;
  }
  if (channel == nullptr) return const_cast<char *>(name);
  return const_cast<char *>(channel->decide(name));
}

}  // extern "C"
