// SPDX-License-Identifier: ISC
// What the platform checks print and write to the status file, byte for byte:
// the product prints these and the tests build their expectations from them.
#pragma once

// "fips_mode" though the file is fips_enabled, as matched.
inline constexpr char kTraceNoFipsIndicator[] =
    "!wrapper: Warning could not open 'fips_mode' file -- assuming FIPS mode is not present.\n";
inline constexpr char kStatusFipsOutOfMemory[] = "wrapper:Error checkFips malloc failed.\n";
// No colon after "!wrapper" and no blank before "-", as matched.
inline constexpr char kFipsOutOfMemory[] =
    "!wrapper fatal error unable to allocate mem for buffer (1041)- Exiting.\n";
inline constexpr char kTraceFipsDisabled[] = "!wrapper: fips mode not enabled.\n";
// Three lines, the later two indented by one blank, two blanks after the
// second "libraries."; "compatable" and
// "developement" as matched.
inline constexpr char kFipsNote[] =
    "KRV -note to user: fips mode is enabled on this system, therefore KRV will use system "
    "openssl libraries.\n If your openssl library version is not compatable KRV will fail.\n "
    "Please update your system openssl libraries.  If your system is up to date, please contact "
    "KRV developement team (see manual.)\n";
inline constexpr char kTraceFipsRemoving[] =
    "!wrapper: FIPS mode detected removing libcrypto and libssl from KRV libXX.\n";
inline constexpr char kGuiUnsupported[] = "KRV Error: GUI is not supported on this platform.\n";
