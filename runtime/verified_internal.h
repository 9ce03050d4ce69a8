// SPDX-License-Identifier: ISC
// What the pieces of verified loading share: what the launcher exports, what
// is the installation's, the checked copies, the one decision every door
// takes, and the doors' parts that call one another. Nothing here leaves
// libkrv.so.
#pragma once

#include "exports/exports.h"
#include "loadfolder/loadfolder.h"

#include <EXTERN.h>
#include <perl.h>
#include <limits.h>

#include <cstddef>
#include <string>
#include <span>

namespace verifiedload {

// Process-wide, set once before the interpreter starts and only read later:
// what the launcher exports (exports/exports.h).
extern LoadedFileCheck *loadCheck;
extern LoadedBytesCheck *loadBytesCheck;
extern SweptSourceLookup *sweptSourceLookup;  // null when the launcher keeps none
extern const char *installationDir;  // the launcher's myResolvedPath, ending in "/"
extern std::size_t installationDirLength;
// The launch's private folder, the launcher's own (exported by name).
extern loadfolder::LaunchFolder *launchFolder;

// ---- What is the installation's (verified_installation.cpp).

enum class Belonging {
  installation,  // a file of the installation: loaded only from a checked copy
  system,        // loaded as it is, like every file outside the installation
  refused,       // a link of the installation out of it to a file others may change
};
/// Where the file open as fd, opened by the name named, belongs: decided by
/// where the name leads, never by its spelling. shown gets the path a
/// refusal names it by.
[[nodiscard]] Belonging fileInInstallation(const char *named, int fd, char (&shown)[PATH_MAX]);
/// Whether path, an absolute path without "." or ".." and without links, is
/// spelt below DIR's own name.
[[nodiscard]] bool spelledInInstallation(const char *path);
/// The path below DIR of real, the real path of a file of the installation,
/// also when it shows through a bind mount or DIR has moved; "" when none.
std::string pathInInstallation(const char *real);
/// Whether the folder at dir (length bytes) is the installation's, for a
/// name in it that could not be opened; false when that cannot be told either.
[[nodiscard]] bool folderInInstallation(const char *dir, std::size_t length);
/// Whether the folder that holds path is the installation's, as above.
[[nodiscard]] bool folderOfNameInInstallation(const char *path);
/// Whether a path that could not be opened would lie in the installation,
/// by the nearest folder above it that is there.
[[nodiscard]] bool nearestFolderInInstallation(const std::string &path);
/// Takes DIR's identity, which decides for its files once it has moved;
/// before the first load, right after the launcher's checks.
void rememberInstallation();
/// The path of the file open as fd, as the kernel names it; "" when unknown.
void realPathOf(int fd, char (&path)[PATH_MAX]);
/// The name as an absolute path, from the current folder, "./" dropped; false
/// when it does not fit.
bool absoluteName(const char *named, char (&absolute)[PATH_MAX]);

// ---- The checked copies (verified_copy.cpp).

/// Before a refusal's message: Perl's own buffered output goes out and the XS door's copies go.
void flushPerlOutput();
/// Has the launcher check the copy open as fd; returns only when it is listed.
void verify(const char *path, int fd);
/// Ends the process with the refusal for a file of the installation that cannot be read.
[[noreturn]] void refuseUnreadable(const char *path);
/// A checked sealed copy of the open file fd (closed here); a failure ends the process.
int checkedCopy(int fd, const char *shown);
/// The bytes of the open file fd (left open), read once up to the size it had
/// when opened, which the launcher found listed; a failure ends the process.
/// Released with std::free.
std::span<unsigned char> checkedSource(int fd, const char *shown);
/// As checkedSource, unchecked; empty, with no data, when fd is not a
/// regular file or cannot be read.
std::span<unsigned char> sourceBytes(int fd);

// ---- The one decision every door takes (verified_door.cpp).

/// What a door does with a name it was asked for. A name to be refused (a
/// link of the installation out of it to a file others may change, a name
/// changed while it was decided) never comes back: the refusal ends the
/// process where it is decided.
enum class Verdict {
  checked,  // the installation's: served only from checked bytes of the file opened
  system,   // the system's: loaded as it is, from the file opened
  absent,   // nothing there, and nothing of the installation: the door's own "not found"
  endLoad,  // nothing there in a folder of DIR: the load ends, nothing is searched or reopened
};
/// Which folder decides for a name with nothing there.
enum class Reach {
  itsFolder,      // the folder that holds the name, when it is there
  nearestFolder,  // the nearest folder above the name that is there
  anywhere,       // none: nothing there ends the load wherever the name lies
};
/// A name opened and decided.
struct Lookup {
  Verdict verdict = Verdict::absent;
  int fd = -1;           // open (the door's to close) for checked and system
  int error = 0;         // the open's errno for absent and endLoad
  char shown[PATH_MAX];  // for checked and system: the path a refusal names it by
};
/// Opens a file to be loaded: read-only, close-on-exec, never blocking on a FIFO.
int openForLoad(const char *path);
bool isDirectory(int fd);
/// The verdict on the file open as fd, opened by named: checked or system.
[[nodiscard]] Verdict decideOpened(const char *named, int fd, char (&shown)[PATH_MAX]);
/// The verdict on a name that could not be opened: absent or endLoad.
[[nodiscard]] Verdict decideMissing(const char *named, Reach reach);
/// As decideMissing, for a name in the folder at dir (length bytes).
[[nodiscard]] Verdict decideMissingIn(const char *dir, std::size_t length);
/// Opens named for a load and decides for it.
[[nodiscard]] Lookup lookUp(const char *named, Reach reach);

// ---- The Perl side: the entry script (verified_entry.cpp), the source
// handles (verified_source.cpp), the @INC hook (verified_hook.cpp) and the
// require and do wrap (verified_ops.cpp).

/// The path of the entry script's checked copy, or script itself when it lies
/// outside the installation.
const char *verifiedEntryScript(const char *script);
/// Gives the entry script, read from its copy, its real name, and lets go of the copy.
void nameEntryScript(pTHX);
/// Wraps require and do FILE, and with them Perl's search of @INC; names the entry script.
void installPerlDoors(pTHX);

/// A load by path whose name Perl knows only by a stand-in until it compiles.
struct StandIn {
  char *standIn;
  char *name;
};
void releaseStandIn(StandIn *load);
/// Once Perl reads the file: the load goes by its own name in %INC and in
/// its eval context, before any of it can run, fail or ask caller.
void nameLoad(pTHX_ const StandIn &load);
/// A handle reading bytes (taken over, like naming, also on failure)
/// through Perl's buffering layer and nothing else: no `use open`, -C or
/// PERL_UNICODE layer decodes a source. Null when Perl has no memory for it.
PerlIO *sourceHandle(pTHX_ std::span<unsigned char> bytes, StandIn *naming);

/// Opens dir/name as Perl's require and do open it, in a folder of @INC or
/// by path: ".pmc" before ".pm" (pmc tells which was opened), directories
/// passed over (errno EISDIR), candidate the path opened. -1 when nothing is
/// there (errno as Perl would leave it); -2 when Perl stops searching here.
int openInDirectory(const char *dir, std::size_t dirLength, const char *name,
                    char (&candidate)[PATH_MAX], bool &pmc);
/// Hands the hook the load by path made ready under naming's stand-in name
/// (bytes and naming taken over); shown is the path a refusal names it by.
void makeReady(StandIn *naming, std::span<unsigned char> bytes, const char (&shown)[PATH_MAX]);
/// Drops a ready load the hook was never asked for.
void discardReadyLoad();
/// Runs the require or do op with the name at the top of the stack, Perl
/// searching only the hook.
OP *searchThroughHook(pTHX_ Perl_ppaddr_t original, bool isDo);

// ---- The loader's side (verified_xs.cpp).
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
