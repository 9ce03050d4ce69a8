// Remote status reporting: the one-line status file a remote harness reads.
#pragma once

#include <cstdio>

extern "C" {
extern int updatestatus;   // 1 while status reporting is on
extern FILE *statusFile;   // the open status file, or null
}

inline constexpr const char *kStatusFilePath = "./krv-remote-results/ApplicationLogs/status.txt";

/// Switches status reporting on when the status file exists and is a regular
/// file of a single link that can be opened; returns 1 when on, 0 when it
/// stayed off.
int initStatus();

/// Puts text at the start of the status file; returns 1 when written, 0 while
/// status reporting is off.
int writeStatus(const char *text);
