// The option scan and the privilege check.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "launcher/launcher.h"
#include "launcher/messages.h"
#include "status/status.h"

namespace {

constexpr char kUserNameOption[] = "--startUpUserName=";
constexpr std::size_t kUserNameOptionLength = sizeof kUserNameOption - 1;
static_assert(kUserNameOptionLength == 18);

void takeStartUpUserName(char *argument) {
  const char *value = argument + kUserNameOptionLength;
  if (*value == '\0') {
    argument[0] = '\0';
    std::free(startUpUserName);
    startUpUserName = nullptr;
    if (debugEnabled) std::fputs(kTraceUserNameCleared, stdout);
    return;
  }
  std::size_t length = std::strlen(value);
  char *copy = static_cast<char *>(std::malloc(length + 1));
  if (copy == nullptr) {
    printRefusal(kUserNameOutOfMemory);
    exitRefused();
  }
  std::memcpy(copy, value, length + 1);
  std::free(startUpUserName);  // the later option decides
  startUpUserName = copy;
  if (debugEnabled) std::printf(kTraceUserName, value);
}

void enableRemoteMode() {
  isremote = 1;
  initStatus();
  if (updatestatus && debugEnabled) std::fputs(kTraceStatusUpdating, stdout);
}

}  // namespace

bool scanOptions(int argc, char **argv) {
  bool unprivilegedAllowed = false;
  for (int i = 0; i < argc; ++i) {
    char *argument = argv[i];
    if (debugEnabled) std::printf(kTraceScannedArgument, i, argument);
    if (std::strcmp(argument, "-dd") == 0) {
      argument[2] = '\0';
      debugEnabled = 2;
    } else if (std::strcmp(argument, "-d") == 0 || std::strcmp(argument, "-ds") == 0) {
      debugEnabled = 1;
    } else if (std::strcmp(argument, "--clean") == 0) {
      // accepted and handed on; nothing to do here
    } else if (std::strcmp(argument, "--unpriv") == 0) {
      unprivilegedAllowed = true;
    } else if (std::strcmp(argument, "-rs") == 0) {
      enableRemoteMode();
    } else if (std::strcmp(argument, "--nodep") == 0) {
      argument[0] = '\0';
      nofaildeps = 1;
    } else if (std::strncmp(argument, kUserNameOption, kUserNameOptionLength) == 0) {
      takeStartUpUserName(argument);
    }
  }
  if (debugEnabled) std::printf(kTraceDebugLevel, debugEnabled);
  return unprivilegedAllowed;
}

void checkPrivilege(bool unprivilegedAllowed) {
  // Only the real user id counts: a set-user-id launch is refused like any other.
  if (getuid() == 0) return;
  if (unprivilegedAllowed) {
    std::fputs(kUnprivilegedWarning, stdout);
    return;
  }
  writeStatus(kStatusInsufficientPrivilege);
  printRefusal(kPrivilegeRefusal);
  exitRefused();
}
