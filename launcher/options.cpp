// SPDX-License-Identifier: ISC
// The option scan and the privilege check.
#include <sys/auxv.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "launcher/launcher.h"
#include "launcher/messages.h"
#include "status/status.h"

namespace {

// The first option of the table that argument is, or null.
const LauncherOption *optionOf(const char *argument) {
  for (const LauncherOption &option : kLauncherOptions) {
    bool matches = option.takesValue
                       ? std::strncmp(argument, option.name, std::strlen(option.name)) == 0
                       : std::strcmp(argument, option.name) == 0;
    if (matches) return &option;
  }
  return nullptr;
}

void takeStartUpUserName(char *argument, const char *value) {
  if (*value == '\0') {
    argument[0] = '\0';
    std::free(startUpUserName);
    startUpUserName = nullptr;
    if (debugEnabled) std::fputs(kTraceUserNameCleared, stdout);
    return;
  }
  std::size_t length = std::strlen(value);
  char *copy = static_cast<char *>(std::malloc(length + 1));
  if (copy == nullptr) exitRefused<kRefusalUserNameOutOfMemory>();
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
    const LauncherOption *option = optionOf(argument);
    if (option == nullptr) continue;
    switch (option->effect) {
      case OptionEffect::debugLevelTwo:
        argument[2] = '\0';
        debugEnabled = 2;
        break;
      case OptionEffect::debugLevelOne:
        debugEnabled = 1;
        break;
      case OptionEffect::none:
        break;
      case OptionEffect::unprivilegedRun:
        unprivilegedAllowed = true;
        break;
      case OptionEffect::remoteMode:
        enableRemoteMode();
        break;
      case OptionEffect::noDependencies:
        argument[0] = '\0';
        nofaildeps = 1;
        break;
      case OptionEffect::startUpUserName:
        takeStartUpUserName(argument, argument + std::strlen(option->name));
        break;
    }
  }
  if (debugEnabled) std::printf(kTraceDebugLevel, debugEnabled);
  return unprivilegedAllowed;
}

void refuseSecureExecution() {
  // Such a start hands root's rights to whoever may run the file: its caller
  // chooses the arguments, the environment and the current directory, so
  // nothing of it is looked at before the refusal.
  uid_t ruid, euid, suid;
  gid_t rgid, egid, sgid;
  bool idsDiffer = getresuid(&ruid, &euid, &suid) != 0 || getresgid(&rgid, &egid, &sgid) != 0 ||
                   ruid != euid || ruid != suid || rgid != egid || rgid != sgid;
  if (getauxval(AT_SECURE) == 0 && !idsDiffer) return;
  exitRefused<kRefusalSecureExecution>();
}

void checkPrivilege(bool unprivilegedAllowed) {
  // Only the real user id counts: a set-user-id launch is refused like any other.
  if (getuid() == 0) return;
  if (unprivilegedAllowed) {
    std::fputs(kUnprivilegedWarning, stdout);
    return;
  }
  exitRefused<kRefusalPrivilege>();
}
