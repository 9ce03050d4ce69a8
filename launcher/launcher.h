// SPDX-License-Identifier: ISC
// Launcher core: the stages only main uses: options, installation location,
// child environment, application argument list and hand-off.
#pragma once

#include <cstddef>

#include "common/common.h"

inline constexpr std::size_t kLocalCmdDirSize = 1024;
inline constexpr std::size_t kResolvedPathSize = 250;

/// What a launcher option does to the launcher's state and to its argument.
enum class OptionEffect {
  debugLevelTwo,    // debug level 2; the argument is cut to "-d"
  debugLevelOne,    // debug level 1
  none,             // accepted and handed on as it is
  unprivilegedRun,  // grants an unprivileged run
  remoteMode,       // isremote, and the status file's set-up
  noDependencies,   // nofaildeps; the argument is emptied
  startUpUserName,  // the value, copied; an empty one clears it and empties the argument
};

struct LauncherOption {
  const char *name;
  bool takesValue;  // the name is a prefix, the rest of the argument its value
  OptionEffect effect;
};

/// The launcher's options in the order scanOptions tries them: the first
/// that matches decides. A name without a value matches a whole argument.
inline constexpr LauncherOption kLauncherOptions[] = {
    {"-dd", false, OptionEffect::debugLevelTwo},
    {"-d", false, OptionEffect::debugLevelOne},
    {"-ds", false, OptionEffect::debugLevelOne},
    {"--clean", false, OptionEffect::none},
    {"--unpriv", false, OptionEffect::unprivilegedRun},
    {"-rs", false, OptionEffect::remoteMode},
    {"--nodep", false, OptionEffect::noDependencies},
    {"--startUpUserName=", true, OptionEffect::startUpUserName},
};

/// Scans every argument for the launcher's options, sets the state above and
/// edits "-dd", "--nodep" and an empty "--startUpUserName=" in place. Returns
/// whether "--unpriv" granted an unprivileged run.
[[nodiscard]] bool scanOptions(int argc, char **argv);

/// Returns unless the process was started in secure-execution mode (set-user-id,
/// set-group-id, file capabilities) or its effective ids differ from its real
/// ones; otherwise reports the refusal and exits with status 1.
void refuseSecureExecution();

/// Returns when the real user id is 0 or an unprivileged run was granted;
/// otherwise reports the refusal and exits with status 1.
void checkPrivilege(bool unprivilegedAllowed);

/// Reads the current directory into localCmdDir (kLocalCmdDirSize bytes), or
/// reports the failure and exits with status 1.
void readInvocationDirectory(char *localCmdDir);

/// Finds the installation directory from the invocation path, resolves it into
/// myResolvedPath with a "/" added and refuses a path with a space (exit 1).
void locateInstallation(const char *invocationPath);

/// Joins libPath and binPath from myResolvedPath.
void deriveTreePaths(char **libPath, char **binPath);

/// Returns the path of the signature file under myResolvedPath.
[[nodiscard]] char *signatureFilePath();

/// Builds the environment handed to the application from the process
/// environment: the fixed PATH entry first, then the caller entries that pass.
/// Exits with 255 when memory runs out, 1 when the PATH entry is too long.
[[nodiscard]] char **buildChildEnvironment();

/// Writes the copy of source without its bytes outside 0x20..0x7F into target
/// (at least strlen(source) + 1 bytes), marks each dropped byte '*' in source
/// and reports it.
void argfilter(char *source, char *target);

/// Builds the application argument list: the five fixed entries and the
/// filtered caller arguments; sets rungui. Stores the entry count in *myargc.
/// Exits with status 1 when an entry is too long or memory runs out.
[[nodiscard]] char **buildApplicationArguments(int argc, char **argv, const char *binPath,
                                               const char *localCmdDir, int startTime,
                                               const char *launchToken, int *myargc);

/// Changes to the installation directory, sets up the standard streams, runs
/// the application through RunPerl and exits with status 0 once it returns.
[[noreturn]] void handOffToApplication(int myargc, char **myargv, char **myenv, char *libPath,
                                       char *binPath);
