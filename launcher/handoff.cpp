// SPDX-License-Identifier: ISC
// The hand-off: the working directory and the standard streams are set for
// the application, RunPerl runs it in this process, and the terminal is
// restored once it returns.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/common.h"
#include "launcher/launcher.h"
#include "launcher/messages.h"
#include "runtime/runperl.h"

namespace {

constexpr std::size_t kCommandTextSize = 4096;

void printLaunchDump(const char *commandText, char *const *myargv, char *const *myenv) {
  std::printf(kTraceLaunchCommand, commandText);
  for (int i = 0; myargv[i] != nullptr; ++i) {
    std::printf(kTraceArgumentEntry, i, myargv[i]);
  }
  for (int i = 0; myenv[i] != nullptr; ++i) {
    std::printf(kTraceEnvironmentEntry, i, myenv[i]);
  }
}

// Points standard error at /dev/null, opened as fopen's "w" would. Opened
// before fd 2 is replaced, so that a failure leaves standard error in place to
// carry its report (a failed freopen would have closed it first).
void silenceStandardError() {
  char *target = nullptr;
  const char *pieces[] = {"/dev/null", nullptr};
  stringCat(&target, pieces);
  int fd = open(target, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0 || dup2(fd, STDERR_FILENO) < 0) {
    std::fprintf(stderr, kStandardErrorNotSilenced, target, std::strerror(errno));
  }
  if (fd >= 0) close(fd);
  std::free(target);
}

// Gives the terminal back its streams, whatever the application left on them.
void reopenOnTerminal() {
  // Without a terminal there is nothing to give back; that is no failure.
  if (std::freopen("/dev/tty", "w", stderr) == nullptr) {
  }
  if (std::freopen("/dev/tty", "w", stdout) == nullptr) {
  }
}

}  // namespace

void handOffToApplication(int myargc, char **myargv, char **myenv, char *libPath, char *binPath) {
  // Shown in the launch dump; no step of the launch fills it.
  char *commandText = static_cast<char *>(std::calloc(kCommandTextSize, 1));
  if (chdir(myResolvedPath) != 0) {
    // Unreported: the application then runs where the launcher was started.
  }
  if (debugEnabled >= 2) printLaunchDump(commandText ? commandText : "", myargv, myenv);
  std::fflush(stdout);
  if (debugEnabled == 0 && rungui == 0) silenceStandardError();
  writeStatus(kStatusStartApplication);
  // At level 2 the status message is echoed on standard output: it must be out
  // before the application writes to the same descriptor.
  std::fflush(stdout);
  static_cast<void>(RunPerl(myargc, myargv, myenv));

  if (debugEnabled == 0) reopenOnTerminal();
  if (debugEnabled) std::fputs(kTraceApplicationCompleted, stdout);
  std::free(commandText);
  std::free(libPath);
  std::free(binPath);
  if (debugEnabled) std::fputs(kTraceAllDone, stdout);
  std::exit(0);
}
