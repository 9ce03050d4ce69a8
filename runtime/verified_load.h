// Verified loading: Perl compiles, and the dynamic loader maps, files of the
// installation only from a sealed memory copy whose bytes the launcher's
// exported check found listed. On only under the launcher (the check is
// found by name) and when the build setting is on.
#pragma once

#include <EXTERN.h>
#include <perl.h>

/// Before the interpreter exists: argv (argc entries and a null) with the
/// entry script argv[1] replaced, when verified loading is on, by the path of
/// a sealed memory copy the launcher has checked (a failure ends the
/// process). Released with free; null when memory runs out.
char **verifiedArguments(int argc, char **argv);

/// From xs_init, before any op is compiled: wraps require and do FILE, puts
/// the loading hook first on @INC, wraps DynaLoader's loading of objects and
/// gives the entry script its real name. Nothing when verified loading is off.
void installVerifiedLoading(pTHX);
