// SPDX-License-Identifier: ISC
// The application argument list: the entry script, the launch token, the
// invocation directory and the start time, then the caller's own arguments
// without their control and non-ASCII bytes.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "launcher/launcher.h"
#include "launcher/messages.h"

namespace {

constexpr std::size_t kFixedEntries = 5;
// Room beyond the launcher's own argument count; only argc + 4 entries and the
// null are used.
constexpr std::size_t kSpareEntries = 11;
constexpr std::size_t kStartTimeDigits = 12;  // "%d" of an int and the NUL

// Only printable ASCII and DEL reach the application: control bytes and
// non-ASCII bytes in an argument are never passed on.
bool passesArgumentFilter(unsigned char byte) { return byte >= 0x20 && byte <= 0x7f; }

void reportDroppedByte(std::size_t index, const char *markedSource) {
  if (debugEnabled >= 2) {
    std::printf(kTraceDroppedByte, static_cast<int>(index), markedSource);
  } else {
    std::printf(kDroppedByte, markedSource);
  }
}

void joinAlone(char **slot, const char *text) {
  const char *pieces[] = {text, nullptr};
  stringCat(slot, pieces);
}

void joinPair(char **slot, const char *first, const char *second) {
  const char *pieces[] = {first, second, nullptr};
  stringCat(slot, pieces);
}

// Joins the filtered copy of a caller argument into slot; the argument keeps
// its dropped bytes marked '*'.
void addCallerArgument(char **slot, char *argument) {
  // Looked for before filtering: a "--gui" only made by dropping bytes is none.
  if (std::strstr(argument, "--gui") != nullptr) rungui = 1;
  char *filtered = static_cast<char *>(std::malloc(std::strlen(argument) + 1));
  if (filtered == nullptr) exitRefused<kRefusalArgumentCopyOutOfMemory>();
  argfilter(argument, filtered);
  joinAlone(slot, filtered);
  std::free(filtered);
}

}  // namespace

void argfilter(char *source, char *target) {
  std::size_t kept = 0;
  for (std::size_t i = 0; source[i] != '\0'; ++i) {
    if (passesArgumentFilter(static_cast<unsigned char>(source[i]))) {
      target[kept++] = source[i];
      continue;
    }
    source[i] = '*';
    reportDroppedByte(i, source);
  }
  target[kept] = '\0';
}

char **buildApplicationArguments(int argc, char **argv, const char *binPath,
                                 const char *localCmdDir, int startTime, const char *launchToken,
                                 int *myargc) {
  std::size_t slots = static_cast<std::size_t>(argc) + kSpareEntries;
  auto **myargv = static_cast<char **>(std::malloc(slots * sizeof(char *)));
  if (myargv == nullptr) exitRefused<kRefusalArgumentListOutOfMemory>();

  char startText[kStartTimeDigits];
  std::snprintf(startText, sizeof startText, "%d", startTime);
  joinPair(&myargv[0], binPath, "/KRV.pm");
  joinPair(&myargv[1], binPath, "/KRV.pm");
  joinPair(&myargv[2], "--run", launchToken);
  joinPair(&myargv[3], "--localCmdDir=", localCmdDir);
  joinPair(&myargv[4], "--starttime=", startText);
  if (debugEnabled) std::printf(kTraceApplicationOptions, localCmdDir, startTime, argc);

  std::size_t count = kFixedEntries;
  for (int i = 1; i < argc; ++i, ++count) {
    addCallerArgument(&myargv[count], argv[i]);
    if (debugEnabled >= 2) std::printf(kTraceCallerArgument, argv[i], myargv[count]);
  }
  myargv[count] = nullptr;
  *myargc = static_cast<int>(count);
  return myargv;
}
