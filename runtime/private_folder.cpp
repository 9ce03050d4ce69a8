// SPDX-License-Identifier: ISC
// The private folder the XS door's checked copies lie in: the launch's own,
// which the launcher made to map this library and shares by name.
#include <string>

#include "runtime/verified_internal.h"

namespace verifiedload {

namespace {

std::string privateFolder;  // the folder's path as last held

}  // namespace

// The launch's folder while this process holds it; a new one when the
// application let go of it (closed every descriptor, say).
bool makePrivateFolder() {
  if (!loadfolder::holdFolder(*launchFolder)) return false;
  privateFolder = launchFolder->path;
  return true;
}

bool publish(int copy, const std::string &path) {
  return loadfolder::publish(*launchFolder, copy, path);
}

const std::string &privateFolderPath() { return privateFolder; }

void removeCopies() { loadfolder::releaseFolder(*launchFolder); }

}  // namespace verifiedload
