// SPDX-License-Identifier: ISC
// The environment handed to the application: a fixed search path in front of
// the caller's, then the caller's own entries that pass the filter.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "launcher/launcher.h"
#include "launcher/messages.h"

namespace {

constexpr char kPathPrefix[] = "PATH=/bin:/usr/bin:/sbin:/usr/sbin:/usr/ccs/bin:";
static_assert(sizeof kPathPrefix - 1 == 48);
// Room beyond the caller's entries; only the PATH entry and the null are used.
constexpr std::size_t kSpareEntries = 11;
constexpr std::size_t kLauncherEntries = 1;

[[noreturn]] void exitEnvironmentListOutOfMemory() {
  std::fputs(kEnvironmentListOutOfMemory, stdout);
  std::exit(-1);
}

[[noreturn]] void exitEnvironmentEntryOutOfMemory() {
  std::fputs(kEnvironmentEntryOutOfMemory, stdout);
  std::exit(-1);
}

// The value of the caller's first PATH entry; a caller without one gets the
// fixed directories alone.
const char *callerPathValue(char **callerEnvironment) {
  for (char **entry = callerEnvironment; *entry != nullptr; ++entry) {
    if (std::strncmp(*entry, "PATH=", 5) == 0) return *entry + 5;
  }
  return "";
}

// A caller entry whose name shows up in an entry the launcher placed would
// compete with it, so it is left out.
bool nameTakenByLauncher(std::string_view name, char *const *myenv) {
  for (std::size_t i = 0; i < kLauncherEntries; ++i) {
    if (std::string_view(myenv[i]).find(name) != std::string_view::npos) return true;
  }
  return false;
}

char *copyEntry(const char *entry) {
  std::size_t size = std::strlen(entry) + 1;
  char *copy = static_cast<char *>(std::malloc(size));
  if (copy == nullptr) exitEnvironmentEntryOutOfMemory();
  std::memcpy(copy, entry, size);
  return copy;
}

}  // namespace

char **buildChildEnvironment() {
  // clearenv() leaves no list at all; that is an empty environment.
  static char *noEntries[] = {nullptr};
  char **callerEnvironment = environ != nullptr ? environ : noEntries;
  std::size_t count = 0;
  while (callerEnvironment[count] != nullptr) ++count;

  auto **myenv = static_cast<char **>(std::malloc((count + kSpareEntries) * sizeof(char *)));
  if (myenv == nullptr) exitEnvironmentListOutOfMemory();
  const char *pathPieces[] = {kPathPrefix, callerPathValue(callerEnvironment), nullptr};
  stringCat(&myenv[0], pathPieces);

  std::size_t used = kLauncherEntries;
  for (std::size_t i = 0; i < count; ++i) {
    const char *entry = callerEnvironment[i];
    const char *equals = std::strchr(entry, '=');
    if (equals == nullptr) {
      if (debugEnabled) std::printf(kTraceEntryWithoutEquals, entry);
      continue;
    }
    if (nameTakenByLauncher(std::string_view(entry, equals - entry), myenv)) continue;
    myenv[used++] = copyEntry(entry);
  }
  myenv[used] = nullptr;
  return myenv;
}
