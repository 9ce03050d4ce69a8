// SPDX-License-Identifier: ISC
// What the launcher exports for the runtime library, which finds each by
// name with dlsym: the names it looks up and the types of the calls, shared
// so that the two sides cannot disagree on either. The launcher defines each
// under the C name its string here spells. Nothing else of the launcher
// reaches the runtime library.
#pragma once

#include <cstddef>

namespace exports {

inline constexpr char kLoadedFileCheck[] = "krvverifyloaded";        // LoadedFileCheck
inline constexpr char kLoadedBytesCheck[] = "krvverifyloadedbytes";  // LoadedBytesCheck
inline constexpr char kSweptSourceLookup[] = "krvsweptsource";       // SweptSourceLookup
inline constexpr char kInstallationDir[] = "myResolvedPath";         // char *, ending in "/"
inline constexpr char kLaunchFolder[] = "krvlaunchfolder";           // loadfolder::LaunchFolder
inline constexpr char kLoaderAuditor[] = "krvloaderauditor";         // const char[], a path

}  // namespace exports

/// Returns 1 when the bytes of the sealed file fd are listed in
/// krvsigtable under the installation key; otherwise calls beforeExit (when
/// given), writes the status message, reports path on standard output and
/// ends the process at once with status 1. A negative fd reports path as
/// unreadable the same way.
using LoadedFileCheck = int(const char *path, int fd, void (*beforeExit)());

/// As LoadedFileCheck, for the size bytes at bytes, a whole file already
/// read into memory. Null bytes with a size report path as unreadable.
using LoadedBytesCheck = int(const char *path, const unsigned char *bytes, std::size_t size,
                             void (*beforeExit)());

/// Returns 1 and the bytes of the Perl source at path (a real path) that the
/// sweep hashed, passed and kept, which need no check again; 0 when it kept none.
using SweptSourceLookup = int(const char *path, const unsigned char **bytes, std::size_t *size);
