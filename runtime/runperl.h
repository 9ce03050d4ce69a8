// SPDX-License-Identifier: ISC
// The entry point of the application runtime library libkrv.so.
#pragma once

/// Runs the entry script argv[1] on the embedded system Perl with @ARGV from
/// argv[2] on and %ENV from env; returns the script's exit status.
extern "C" int RunPerl(int argc, char **argv, char **env);
