// SPDX-License-Identifier: ISC
// What the status file's set-up prints and writes, byte for byte: the product
// prints these and the tests build their expectations from them. A text with
// values is a printf format.
#pragma once

// Argument: strerror. Two spaces before "returned", as matched.
inline constexpr char kTraceNoStatusFile[] = "!wrapper:stat(status-file)  returned an error:%s.\n";
// Arguments: the status file's path, strerror.
inline constexpr char kUnopenableStatusFile[] =
    "KRV Error: Wrapper unable to open statusfile: %s - Error:%s.\n";
inline constexpr char kTraceStatusFileEnabled[] =
    "!wrapper: enable status file for remote (./krv-remote-results/ApplicationLogs/status.txt)\n";
// The file's first line, overwritten by the first message. No blank after
// "wrapper", as matched.
inline constexpr char kStatusFileFirstLine[] = "wrapperinitializing status file.\n";
