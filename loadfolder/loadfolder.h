// SPDX-License-Identifier: ISC
// The launch's private folder: the checked copies of the installation's
// shared objects lie there while the loader maps them and for as long as any
// process of the launch may still load from it. The launcher maps the runtime
// library from it, and the runtime library the installation's XS objects, so
// this links nothing of the project and both link it.
//
// Its life: each process of the launch holds one shared lock on the folder,
// taken before anything is put in it, inherited across fork and let go of at
// exec (close-on-exec) or when the process ends, however it ends. The
// process that lets go last removes it; a folder whose lock nobody holds (its
// launch was killed) is removed by the next launch that makes one.
#pragma once

#include <limits.h>
#include <sys/types.h>

#include <cstddef>

#include <string>

namespace loadfolder {

/// What the processes of a launch know of its folder. The launcher holds the
/// one instance, exported under exports::kLaunchFolder; the runtime library
/// finds it by that name.
struct LaunchFolder {
  char path[PATH_MAX];  // "" until made
  int lock;             // this process's descriptor of the folder, holding the lock; -1 without
  dev_t device;
  ino_t inode;
};

/// A sealed memory file holding the first size bytes of the open file source,
/// at offset 0; -1 on failure. Once sealed nobody, root included, can change it.
[[nodiscard]] int sealedCopy(int source, off_t size);

/// A sealed memory file holding the size bytes at bytes, at offset 0; -1 on
/// failure.
[[nodiscard]] int sealedBytes(const unsigned char *bytes, std::size_t size);

/// Makes sure this process holds a folder: the one it has, or, when it has
/// none or lost it (the application closed its descriptor), a new one, made
/// mode 0700 after the unheld folders beside it are reclaimed. False when
/// none can be made.
[[nodiscard]] bool holdFolder(LaunchFolder &folder);

/// Puts the sealed copy at path, a path in the held folder, whole or not at
/// all; an object already there stays.
[[nodiscard]] bool publish(const LaunchFolder &folder, int copy, const std::string &path);

/// Lets go of the folder for this process (before it ends or execs): the
/// folder goes when no other process of the launch still holds it.
void releaseFolder(LaunchFolder &folder);

/// Removes every launch folder in parent (one of the folders made in) whose
/// lock nobody holds: named as this code names them, owned by this user,
/// mode 0700, removed without following a link.
void reclaimFolders(const char *parent);

}  // namespace loadfolder
