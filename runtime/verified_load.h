// SPDX-License-Identifier: ISC
// Verified loading: Perl compiles, and the dynamic loader maps, files of the
// installation only from bytes the launcher's exported check found listed.
// On only under the launcher (the check is found by name) and when the build
// setting is on.
//
// The doors, each a way code reaches the process, and all of them checked:
//   1. The entry script: read into a sealed memory copy and checked before
//      the interpreter exists; Perl compiles the copy (verifiedArguments),
//      which is closed once Perl has opened it.
//   2. The @INC hook, the only entry of the @INC that Perl's own search of
//      each require and do sees: it searches the application's @INC itself,
//      whatever that is made of (tied, magic, objects, code refs), and every
//      name found (use, require Module, ".pmc" before ".pm", AutoLoader's .al
//      and .ix, .bs files, files found through `use lib`) is read once into
//      memory, checked, and served through an in-memory handle with only
//      Perl's buffering above it, when it is the installation's; a name of a
//      folder of DIR that cannot be served ends the run instead of passing
//      on down @INC. The application's @INC is back before any other code
//      runs, and on every way out of the search.
//   3. The require and do FILE wrap: absolute, "./" and "../" names, which
//      no hook sees, are opened once (".pmc" first, as Perl opens them),
//      checked the same way when they are the installation's, and served
//      through the hook under a stand-in name, which is renamed to the real
//      one in %INC and the load's context before any of the file runs; Perl
//      never opens the name again, a system file reached through a link of
//      DIR included.
//   4. The XS door, a wrap of DynaLoader::dl_load_file: an XS object of the
//      installation is mapped from its checked copy in a private folder
//      laid out as DIR.
//   5. The loader's own search, for any object at any depth: the auditor
//      the launcher names (audit/) hands the runtime every path the loader
//      is about to try, and the loader opens a path of the installation
//      only as its checked copy, and never one with nothing there. Without
//      the auditor active the application does not start.
//
// Each door asks verified_door.cpp what to do with the name it was asked
// for (lookUp, or decideOpened and decideMissing where it opens the name in
// its own way) and codes only how it serves a verdict and how it ends a
// load; what is the installation's is decided in verified_installation.cpp.
//
// The invariants across the doors:
//   - What is the installation's is decided by where a name leads ("..",
//     links and aliases of DIR resolved), never by its spelling: a file
//     whose real path lies in DIR is, also once DIR has moved (known by its
//     identity at the start; its old name made a link is a link of the
//     installation). A link of the installation that leads
//     out of DIR loads as the system's own files do only when what it leads
//     to, and every folder above that, is owned by root and writable by no
//     one else; any other such link is refused.
//   - Bytes come from one read: the file is read once (up to its size when
//     opened) into memory or a sealed copy (or a copy where only root may
//     write), the check hashes exactly those bytes, and Perl or the loader
//     reads only them, as bytes: no `use open`, -C or PERL_UNICODE layer.
//     A source's descriptor (DATA's, for sysread or fileno) is a sealed
//     memory file of those bytes, made when first asked for.
//     Nothing of the installation is opened again by path once checked,
//     nor once found missing: the hook's search, and a load by path in a
//     folder of DIR, have the last word.
//   - A refusal ends the run: the loadsig message, its status message when
//     status reporting is on, exit status 1 at once; no `eval` catches it,
//     no atexit handler runs. Malformed input (a name that cannot be
//     resolved) is a refusal, never an unchecked load.
#pragma once

#include <EXTERN.h>
#include <perl.h>

/// Before the interpreter exists: argv (argc entries and a null) with the
/// entry script argv[1] replaced, when verified loading is on, by the path of
/// a sealed memory copy the launcher has checked (a failure ends the
/// process). Released with free; null when memory runs out.
char **verifiedArguments(int argc, char **argv);

/// From xs_init, before any op is compiled: wraps require and do FILE (and
/// with them Perl's search of @INC), wraps DynaLoader's loading of objects
/// and gives the entry script its real name. Nothing when verified loading is off.
void installVerifiedLoading(pTHX);
