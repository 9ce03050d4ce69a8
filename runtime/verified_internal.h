// What the pieces of verified loading share: the launcher's check, the
// installation's folder, and how a file of the installation becomes a checked
// copy. Nothing here leaves libkrv.so.
#pragma once

#include "integrity/integrity.h"

#include <EXTERN.h>
#include <perl.h>
#include <limits.h>

#include <cstddef>
#include <span>

namespace verifiedload {

// Process-wide, set once before the interpreter starts and only read later:
// the launcher's exported checks (krvverifyloaded, krvverifyloadedbytes).
extern LoadedFileCheck *loadCheck;
extern LoadedBytesCheck *loadBytesCheck;
extern const char *installationDir;  // the launcher's myResolvedPath, ending in "/"
extern std::size_t installationDirLength;

/// Perl's own buffered output goes out before a refusal's message.
void flushPerlOutput();
/// Has the launcher check the copy open as fd from offset on; returns only when it is listed.
void verify(const char *path, int fd, long offset);
/// Ends the process with the refusal for a file of the installation that cannot be read.
[[noreturn]] void refuseUnreadable(const char *path);
/// Whether the file open as fd, opened by the name named, is the installation's;
/// shown gets the path a refusal names it by.
bool insideInstallation(const char *named, int fd, char (&shown)[PATH_MAX]);
/// A checked sealed copy of the open file fd (closed here) behind prefix; a failure ends the process.
int checkedCopy(int fd, const char *shown, const char *prefix);
/// The bytes of the open file fd (left open), read once up to the size it had
/// when opened, which the launcher found listed; a failure ends the process.
/// Released with std::free.
std::span<unsigned char> checkedSource(int fd, const char *shown);
/// Opens a file to be loaded: read-only, close-on-exec, never blocking on a FIFO.
int openForLoad(const char *path);
bool isDirectory(int fd);

// The Perl side (verified_perl.cpp): the @INC hook, require and do, the entry script.
/// The path of the entry script's checked copy, or script itself when it lies outside the installation.
const char *verifiedEntryScript(const char *script);
/// Wraps require and do FILE, puts the hook first on @INC and names the entry script.
void installPerlDoors(pTHX);

// The loader's side (verified_xs.cpp).
/// Wraps DynaLoader's loading of XS objects once DynaLoader boots.
void installXsDoor(pTHX);

}  // namespace verifiedload
