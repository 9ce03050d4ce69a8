// SPDX-License-Identifier: ISC
// What the pieces of verified loading share: the launcher's check, the
// installation's folder, and how a file of the installation becomes a checked
// copy. Nothing here leaves libkrv.so.
#pragma once

#include "integrity/integrity.h"
#include "loadfolder/loadfolder.h"

#include <EXTERN.h>
#include <perl.h>
#include <limits.h>

#include <cstddef>
#include <string>
#include <span>

namespace verifiedload {

// Process-wide, set once before the interpreter starts and only read later:
// the launcher's exported checks (krvverifyloaded, krvverifyloadedbytes).
extern LoadedFileCheck *loadCheck;
extern LoadedBytesCheck *loadBytesCheck;
extern SweptSourceLookup *sweptSourceLookup;  // null when the launcher keeps none
extern const char *installationDir;  // the launcher's myResolvedPath, ending in "/"
extern std::size_t installationDirLength;
// The launch's private folder, the launcher's own (exported by name).
extern loadfolder::LaunchFolder *launchFolder;

/// Before a refusal's message: Perl's own buffered output goes out and the XS door's copies go.
void flushPerlOutput();
/// Has the launcher check the copy open as fd; returns only when it is listed.
void verify(const char *path, int fd);
/// Ends the process with the refusal for a file of the installation that cannot be read.
[[noreturn]] void refuseUnreadable(const char *path);
enum class Belonging {
  installation,  // a file of the installation: loaded only from a checked copy
  system,        // loaded as it is, like every file outside the installation
  refused,       // a link of the installation out of it to a file others may change
};
/// Where the file open as fd, opened by the name named, belongs: decided by
/// where the name leads, never by its spelling. shown gets the path a
/// refusal names it by.
[[nodiscard]] Belonging insideInstallation(const char *named, int fd, char (&shown)[PATH_MAX]);
/// The path of the file open as fd, as the kernel names it; "" when unknown.
void realPathOf(int fd, char (&path)[PATH_MAX]);
/// The name as an absolute path, from the current folder, "./" dropped; false
/// when it does not fit.
bool absoluteName(const char *named, char (&absolute)[PATH_MAX]);
/// Takes DIR's identity, which decides for its files once it has moved;
/// before the first load, right after the launcher's checks.
void rememberInstallation();
/// The path below DIR of real, the real path of a file of the installation,
/// also when it shows through a bind mount.
std::string relativeToInstallation(const char *real);
/// Whether path, an absolute path without "." or ".." and without links, lies in the installation.
bool underInstallation(const char *path);
/// A checked sealed copy of the open file fd (closed here); a failure ends the process.
int checkedCopy(int fd, const char *shown);
/// The bytes of the open file fd (left open), read once up to the size it had
/// when opened, which the launcher found listed; a failure ends the process.
/// Released with std::free.
std::span<unsigned char> checkedSource(int fd, const char *shown);
/// As checkedSource, unchecked; empty, with no data, when fd is not a
/// regular file or cannot be read.
std::span<unsigned char> sourceBytes(int fd);
/// Whether the folder at dir (length bytes) is the installation's, for a
/// name in it that could not be opened; false when that cannot be told either.
bool folderOfInstallation(const char *dir, std::size_t length);
/// Whether the folder that holds path is the installation's, as above.
bool inFolderOfInstallation(const char *path);
/// Opens a file to be loaded: read-only, close-on-exec, never blocking on a FIFO.
int openForLoad(const char *path);
bool isDirectory(int fd);

// The Perl side (verified_perl.cpp): the @INC hook, require and do, the entry script.
/// The path of the entry script's checked copy, or script itself when it lies outside the installation.
const char *verifiedEntryScript(const char *script);
/// Wraps require and do FILE, and with them Perl's search of @INC; names the entry script.
void installPerlDoors(pTHX);

// The loader's side (verified_xs.cpp).
/// Hands the loader's auditor its part, ending the run unless it takes it,
/// and wraps DynaLoader's loading of XS objects once DynaLoader boots.
void installXsDoor(pTHX);
/// Lets go of the launch's private folder, which goes once no other process
/// of the launch holds it; before a refusal's exit, an exec or an _exit.
void removeCopies();

// The private folder (private_folder.cpp).
/// Holds the launch's folder the copies lie in; false when none can be had.
bool makePrivateFolder();
/// The folder's path; "" until it is made.
const std::string &privateFolderPath();
/// Puts the sealed copy at path in the private folder, whole or not at all.
bool publish(int copy, const std::string &path);
/// After the XS door: exec and POSIX::_exit let go of the folder first.
void installFolderRelease(pTHX);

/// Points the XSUB named name at replacement, in place, so that every name
/// already bound to it goes through replacement too; the one it had goes in
/// *original. Nothing when there is no such XSUB or it is replaced already.
void wrapXsubInPlace(pTHX_ const char *name, XSUBADDR_t replacement, XSUBADDR_t *original);

}  // namespace verifiedload
