// SPDX-License-Identifier: ISC
// What the launcher's stages print and write to the status file, byte for
// byte: the product prints these and the tests build their expectations from
// them. Each text holds exactly what reaches its stream, the line feed
// included; a text with values is a printf format. Some texts are odd, and
// callers and logs match them as they stand: a comment says so beside each.
// Each refusal's record (kRefusal..., carried out by exitRefused) follows
// its texts, with the words its log record gives.
#pragma once

#include "common/common.h"

// The option scan and the privilege check.
// "agvc" and the unclosed "(" as callers match them.
inline constexpr char kTraceScannedArgument[] =
    "!wrapper:(Arguments passed to wrapper - agvc[%d]=%s\n";
inline constexpr char kTraceDebugLevel[] = "!wrapper: debug level = %d.\n";
inline constexpr char kTraceUserNameCleared[] = "!wrapper: start up USER set to NULL\n";
// Two spaces before "set", as matched.
inline constexpr char kTraceUserName[] = "!wrapper: start up USER  set to %s.\n";
inline constexpr char kUserNameOutOfMemory[] =
    "KRV Error: wrapper - malloc failed (startUpUserName). Exiting.\n";
inline constexpr Refusal kRefusalUserNameOutOfMemory{
    .message = kUserNameOutOfMemory, .reason = "wrapper - malloc failed (startUpUserName)."};
// The space before the line feed is part of the line.
inline constexpr char kTraceStatusUpdating[] = "!wrapper: update status is enabled. \n";
// "priviledged" as matched.
inline constexpr char kUnprivilegedWarning[] =
    "KRV Warning: krv is running as non-priviledged user -- results may be inaccurate.\n";
// "priviledge" as matched.
inline constexpr char kStatusInsufficientPrivilege[] =
    "wrapper: Error - insufficient priviledge.\n";
inline constexpr char kPrivilegeRefusal[] =
    "KRV Error:\nNote: You must run krv / ckrv as root, or via sudo! Exiting.\n";
inline constexpr Refusal kRefusalPrivilege{
    .message = kPrivilegeRefusal,
    .status = kStatusInsufficientPrivilege,
    .reason = "Note: You must run krv / ckrv as root, or via sudo!",
    .order = RefusalOrder::statusFirst};
inline constexpr char kSecureExecutionRefusal[] =
    "KRV Error: wrapper - started set-user-id, set-group-id or with file capabilities (effective "
    "ids differ from real ids). Please run krv as root, or via sudo. Exiting.\n";
inline constexpr Refusal kRefusalSecureExecution{
    .message = kSecureExecutionRefusal,
    .reason =
        "wrapper - started set-user-id, set-group-id or with file capabilities (effective ids "
        "differ from real ids)."};

// The invocation directory and the installation.
inline constexpr char kNoCurrentDirectory[] =
    "KRV Error: wrapper - unable to determine local current working directory (path krv invoked "
    "from.) Exiting.\n";
inline constexpr char kStatusNoCurrentDirectory[] =
    "wrapper: Error - unable to determine local current working directory (path krv invoked "
    "from.)\n";
// The message, then the status message, as matched.
inline constexpr Refusal kRefusalNoCurrentDirectory{
    .message = kNoCurrentDirectory,
    .status = kStatusNoCurrentDirectory,
    .reason =
        "wrapper - unable to determine local current working directory (path krv invoked from.)",
    .order = RefusalOrder::messageFirst};
// Two spaces before the directory, as matched.
inline constexpr char kTraceLocalCmdDir[] = "!wrapper: localCmdDir  %s.\n";
inline constexpr char kUnknownInstallation[] =
    "KRV Error: wrapper - cannot determine current path to krv. Exiting.\n";
inline constexpr Refusal kRefusalUnknownInstallation{
    .message = kUnknownInstallation, .reason = "wrapper - cannot determine current path to krv."};
// Nothing is printed: the log alone gives the reason.
inline constexpr Refusal kRefusalBasePathOutOfMemory{
    .reason = "out of memory for the installation's base path"};
// The space before the line feed is part of the line.
inline constexpr char kTraceBasePath[] = "!wrapper: krvExecBasePath = %s. \n";
inline constexpr char kResolvedPathOutOfMemory[] =
    "KRV Error: wrapper - malloc failed (myResolvedPath). Exiting.\n";
inline constexpr Refusal kRefusalResolvedPathOutOfMemory{
    .message = kResolvedPathOutOfMemory, .reason = "wrapper - malloc failed (myResolvedPath)."};
// Arguments: the base path, strerror.
inline constexpr char kUnresolvableInstallation[] =
    "KRV Error: wrapper - unable to resolve path to krv %s - %s. Exiting.\n";
inline constexpr Refusal kRefusalUnresolvableInstallation{
    .message = kUnresolvableInstallation,
    .reason = "wrapper - unable to resolve path to krv %s - %s."};
// Arguments: the resolved path, the longest one accepted.
inline constexpr char kInstallationPathTooLong[] =
    "KRV Error: wrapper - path to krv %s is longer than %zu characters. Exiting.\n";
inline constexpr Refusal kRefusalInstallationPathTooLong{
    .message = kInstallationPathTooLong,
    .reason = "wrapper - path to krv %s is longer than %zu characters."};
// Framed by empty lines, with two-space indents, as matched.
inline constexpr char kSpacesRefusal[] =
    "\nKRV Error: wrapper - path = %s\n  Spaces in path to KRV application are not supported "
    "on this platform.\n  Please move installation to path without embedded spaces! "
    "Exiting.\n\n";
inline constexpr char kStatusSpacesInPath[] =
    "wrapper: Error - spaces are not allowed in krv application path.\n";
// The message, then the status message, as matched.
inline constexpr Refusal kRefusalSpaces{
    .message = kSpacesRefusal,
    .status = kStatusSpacesInPath,
    .reason =
        "wrapper - path = %s Spaces in path to KRV application are not supported on this platform.",
    .order = RefusalOrder::messageFirst};
inline constexpr char kTraceResolvedPath[] = "!wrapper: Absolute path to krv - %s.\n";
inline constexpr char kTraceTreePaths[] = "!wrapper: libPath - %s binPath - %s.\n";

// The start-up sequence in main: its status messages, timing lines (one "%d"
// each, for the clock) and the sweep's frame.
inline constexpr char kStatusStartUp[] = "Wrapper: start up.\n";
inline constexpr char kStatusVerifySignatures[] = "Wrapper: verify file signatures.\n";
inline constexpr char kStatusEnvironmentReady[] = "Wrapper: env and argv updated.\n";
// Nothing is printed: the streams may be the very descriptors missing.
inline constexpr Refusal kRefusalStandardDescriptorUnavailable{
    .reason = "/dev/null cannot hold a closed standard descriptor"};
inline constexpr char kTimingStartUp[] = "!wrapper startup: %d.\n";
// Two spaces after "!wrapper" and no colon, as matched.
inline constexpr char kTimingSignatureLoad[] = "!wrapper  begin sig file load time: %d.\n";
// "krv.bin" though krv.sig was read, as matched.
inline constexpr char kTimingSignaturesChecked[] = "!wrapper done checking krv.bin sig time: %d.\n";
inline constexpr char kTimingSweepDone[] = "!wrapper finished cleanup time: %d.\n";
// Two spaces before "binpath", as matched.
inline constexpr char kTraceSweepStart[] = "!wrapper: start cleanup libpath - %s  binpath - %s.\n";
inline constexpr char kTraceSweepDone[] = "!wrapper: done cleanup.\n";

// The child environment.
// Two spaces after "Error:", unlike its twin below: each names its own failure.
inline constexpr char kEnvironmentListOutOfMemory[] =
    "KRV Error:  wrapper - failed to allocate memory for myenv[]. Exiting.\n";
inline constexpr char kEnvironmentEntryOutOfMemory[] =
    "KRV Error: wrapper - failed to allocate memory for myenv[]. Exiting.\n";
// Two spaces before "skipping", as matched.
inline constexpr char kTraceEntryWithoutEquals[] =
    "!wrapper: copy env vars from caller %s no '='.  skipping.\n";

// The application argument list.
inline constexpr char kArgumentListOutOfMemory[] =
    "KRV Error: wrapper - failed to allocate memory for myargv[]. Exiting.\n";
inline constexpr Refusal kRefusalArgumentListOutOfMemory{
    .message = kArgumentListOutOfMemory,
    .reason = "wrapper - failed to allocate memory for myargv[]."};
inline constexpr char kArgumentCopyOutOfMemory[] =
    "KRV Error: wrapper - failed to allocate memory for a command line arg. Exiting.\n";
inline constexpr Refusal kRefusalArgumentCopyOutOfMemory{
    .message = kArgumentCopyOutOfMemory,
    .reason = "wrapper - failed to allocate memory for a command line arg."};
// Arguments: the byte's index, the argument with it marked.
inline constexpr char kTraceDroppedByte[] =
    "!wrapper: dropped invalid char[%d] in argument: %s (actual char was replaced with *).\n";
inline constexpr char kDroppedByte[] =
    "KRV Info: wrapper - invalid ascii character dropped from command line arg - %s.\n";
// Two spaces before "--starttime", as matched.
inline constexpr char kTraceApplicationOptions[] =
    "!wrapper: --localCmdDir=%s  --starttime=%d argc = %d.\n";
// The unclosed "[" as matched. Arguments: the caller's argument, its copy.
inline constexpr char kTraceCallerArgument[] =
    "!wrapper: add argv[i]++%s++ (filtered to myargv[myargc ++%s++].\n";

// The hand-off.
// Two lines; "!:wrapper" and "commnand" as matched.
inline constexpr char kTraceLaunchCommand[] =
    "!wrapper: \n!:wrapper ok launch krv: commnand = %s.\n";
inline constexpr char kTraceArgumentEntry[] = "!wrapper: myargv[%d] = %s\n";
inline constexpr char kTraceEnvironmentEntry[] = "!wrapper: myenv[%d] = %s\n";
// Arguments: the target path, strerror.
inline constexpr char kStandardErrorNotSilenced[] =
    "KRV Error: opening file:%s -- error number: %s.\n";
inline constexpr char kStatusStartApplication[] =
    "Wrapper: initialization complete. Start application.\n";
inline constexpr char kTraceApplicationCompleted[] = "!wrapper: krv Application completed.\n";
inline constexpr char kTraceAllDone[] = "!wrapper: cleanup done -- all done.\n";
