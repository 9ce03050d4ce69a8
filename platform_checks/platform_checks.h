// SPDX-License-Identifier: ISC
// Platform checks offered to callers; the start-up sequence calls neither.
#pragma once

/// Returns 1 when the system's FIPS indicator says FIPS mode is on (after the
/// note and the removal of the bundled OpenSSL 1.1 libraries from libPath), 0
/// otherwise. Exits with status 1 when its read buffer cannot be allocated.
int checkIfFipsMode(const char *libPath);

/// The same check against the indicator file at indicatorPath.
int checkIfFipsModeAt(const char *indicatorPath, const char *libPath);

/// Reports that the graphical interface is not supported; returns 0.
int checkXserver();
