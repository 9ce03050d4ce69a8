// SPDX-License-Identifier: ISC
// Remote status reporting: the one-line status file a remote harness reads.
#pragma once

#include "common/common.h"

inline constexpr const char *kStatusFilePath = "./krv-remote-results/ApplicationLogs/status.txt";

/// Switches status reporting on when the status file exists and is a regular
/// file of a single link that can be opened; returns 1 when on, 0 when it
/// stayed off.
int initStatus();

// writeStatus, which every stage uses, is in common/common.h.
