// SPDX-License-Identifier: ISC
// The hand-off: the runtime library is mapped from the bytes just checked,
// the working directory and the standard streams are set for the
// application, RunPerl runs it in this process, and the terminal is restored
// once it returns.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>

#include "common/common.h"
#include "integrity/integrity.h"
#include "launcher/launcher.h"
#include "launcher/messages.h"
#include "loadfolder/loadfolder.h"
#include "runtime/runperl.h"

// The launch's private folder, which the runtime library finds by its name
// (exports::kLaunchFolder) and keeps its own checked copies in.
extern "C" loadfolder::LaunchFolder krvlaunchfolder;
loadfolder::LaunchFolder krvlaunchfolder = {"", -1, 0, 0};

namespace {

using RunPerlEntry = decltype(RunPerl);

void releaseLaunchFolder() { loadfolder::releaseFolder(krvlaunchfolder); }

// Ends the start with the loadsig refusal for the runtime library at path.
[[noreturn]] void refuseRuntime(const char *path) {
  (void)krvverifyloaded(path, -1, releaseLaunchFolder);
  std::abort();  // the check never returns for a file it cannot read
}

// The installation's lib64/libkrv.so, mapped from a copy of the very bytes
// the launcher checks here, in the launch's private folder: the file can
// change after the sweep, and nothing of it may run before it is checked.
// Its RunPerl; a missing, unlisted or unloadable library is refused.
RunPerlEntry *loadRuntime(const char *libPath) {
  char *path = nullptr;
  const char *pieces[] = {libPath, "/libkrv.so", nullptr};
  stringCat(&path, pieces);
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  struct stat status;
  if (fd < 0 || fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) refuseRuntime(path);
  // The sweep kept the bytes it checked: they are mapped without a second
  // read or hash, as the sources Perl compiles are.
  std::span<const unsigned char> swept = sweptSource(path);
  int copy = swept.data() != nullptr ? loadfolder::sealedBytes(swept.data(), swept.size())
                                     : loadfolder::sealedCopy(fd, status.st_size);
  close(fd);
  if (copy < 0) refuseRuntime(path);
  if (swept.data() == nullptr) (void)krvverifyloaded(path, copy, releaseLaunchFolder);
  if (!loadfolder::holdFolder(krvlaunchfolder)) refuseRuntime(path);
  // Every process of the launch that ends by exit lets go of the folder.
  std::atexit(releaseLaunchFolder);
  std::string placed = std::string(krvlaunchfolder.path) + "/lib64/libkrv.so";
  bool published = loadfolder::publish(krvlaunchfolder, copy, placed);
  close(copy);
  if (!published) refuseRuntime(path);
  // Global: the XS objects Perl loads later find libperl's symbols through it.
  void *runtime = dlopen(placed.c_str(), RTLD_NOW | RTLD_GLOBAL);
  void *entry = runtime == nullptr ? nullptr : dlsym(runtime, "RunPerl");
  if (entry == nullptr) refuseRuntime(path);
  std::free(path);
  return reinterpret_cast<RunPerlEntry *>(entry);
}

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
  RunPerlEntry *runPerl = loadRuntime(libPath);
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
  static_cast<void>(runPerl(myargc, myargv, myenv));

  if (debugEnabled == 0) reopenOnTerminal();
  if (debugEnabled) std::fputs(kTraceApplicationCompleted, stdout);
  std::free(commandText);
  std::free(libPath);
  std::free(binPath);
  if (debugEnabled) std::fputs(kTraceAllDone, stdout);
  std::exit(0);
}
