// SPDX-License-Identifier: ISC
// Verified loading's door for XS objects: a wrap of DynaLoader::dl_load_file
// maps an object of the installation from its checked copy, and the loader's
// own search for every library any object needs is watched.
//
// The copies lie in a private folder that only the process's user (root)
// may enter, laid out as DIR is: an object keeps the name of its place in
// DIR there for the life of the process, whatever the application does with
// its descriptors, and its $ORIGIN is a folder of copies. The loader tells
// the auditor named in the launcher's dynamic section (audit/) every path it
// is about to try, in its own order, at any depth, and opens what this side
// answers: nothing of DIR but checked copies, whatever the loader's rules of
// search are on this host.
#include <XSUB.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "audit/audit.h"
#include "common/common.h"
#include "krv_settings.h"
#include "runtime/verified_internal.h"

extern "C" void boot_DynaLoader(pTHX_ CV *cv);

namespace verifiedload {

namespace {

XSUBADDR_t originalDlLoadFile = nullptr;

// ---- The loader's own search, watched.

// Serializes what the XS door and the loader's searches on every thread
// keep: the folder, the copies and the names the loader was given. The
// check a copy goes through may itself have the loader map something.
pthread_mutex_t mapping = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;

// Each folder of copies and the folder of the name its object was reached
// by: the loader takes $ORIGIN from the copy, and what it looks for there
// is looked for where perl would, beside that name.
struct CopyFolder {
  std::string copies;
  std::string named;
};
std::vector<CopyFolder> copyFolders;
// The paths given to the loader: it keeps a name it opens for good, and a
// copy, once published, never changes.
std::set<std::string> answers;
std::set<std::string> published;

std::string folderOf(const std::string &path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

const char *kept(const std::string &path) { return answers.insert(path).first->c_str(); }

// What the loader opens for a path of the installation with nothing there:
// a name that never exists, rather than no name at all. The loader reads its
// own errno once an open has failed, and stops searching a run path on any
// error but a missing file, where perl goes on.
constexpr char kNothing[] = "/proc/self/fd/-1";

// The checked copy of the object of the installation open as fd (closed
// here), published in the private folder; its path there.
std::string placeCopy(const char *named, int fd, const char *shown) {
  char real[PATH_MAX];
  realPathOf(fd, real);
  if (!makePrivateFolder()) {
    close(fd);
    refuseUnreadable(shown);
  }
  std::string relative = pathInInstallation(real);
  if (relative.empty()) refuseUnreadable(shown);
  std::string placed = privateFolderPath() + "/" + relative;
  int copy = checkedCopy(fd, shown);
  bool placedWhole = publish(copy, placed);
  close(copy);
  if (!placedWhole) refuseUnreadable(shown);
  char absolute[PATH_MAX];
  if (absoluteName(named, absolute)) {
    std::string copies = folderOf(placed);
    auto folder = std::find_if(copyFolders.begin(), copyFolders.end(),
                               [&](const CopyFolder &known) { return known.copies == copies; });
    if (folder == copyFolders.end()) folder = copyFolders.insert(copyFolders.end(), {copies, ""});
    folder->named = folderOf(absolute);
  }
  published.insert(placed);
  return placed;
}

// The name a path among the copies stands for: below the folder of the
// nearest copy, beside the name that copy was reached by.
std::string namedFor(const std::string &candidate) {
  const std::string &privateFolder = privateFolderPath();
  if (privateFolder.empty() ||
      candidate.compare(0, privateFolder.size() + 1, privateFolder + "/") != 0) {
    return candidate;
  }
  const CopyFolder *nearest = nullptr;
  for (const CopyFolder &folder : copyFolders) {
    if (candidate.compare(0, folder.copies.size() + 1, folder.copies + "/") == 0 &&
        (nearest == nullptr || folder.copies.size() > nearest->copies.size())) {
      nearest = &folder;
    }
  }
  if (nearest == nullptr) return installationDir + candidate.substr(privateFolder.size() + 1);
  return nearest->named + candidate.substr(nearest->copies.size());
}

// What the loader opens in place of a path it is about to try, for any
// object at any depth: a file of the installation only from its checked
// copy, a file of the system that a name of the installation leads to by
// its real path, a path of the installation with nothing there (or only a
// folder) never; any other path as it is. A file of the installation that
// fails its check ends the run here, before the loader has opened anything.
const char *decideLocked(const char *candidate) {
  if (published.count(candidate) != 0) return candidate;
  std::string named = namedFor(candidate);
  // Neither the file nor a folder on its way can be put there before the
  // loader looks.
  Lookup found = lookUp(named.c_str(), Reach::nearestFolder);
  if (found.verdict == Verdict::absent) return candidate;
  if (found.verdict == Verdict::endLoad) return kNothing;
  if (found.verdict == Verdict::system) {
    close(found.fd);
    bool reachedThroughInstallation =
        named != candidate || folderOfNameInInstallation(named.c_str());
    return reachedThroughInstallation && found.shown[0] != '\0' ? kept(found.shown) : candidate;
  }
  if (isDirectory(found.fd)) {
    close(found.fd);
    return kNothing;
  }
  return kept(placeCopy(named.c_str(), found.fd, found.shown));
}

const char *decideCandidate(const char *candidate) {
  // A name without a folder is one the loader matches against what it has
  // mapped, or searches for: each path it then tries comes here.
  if (std::strchr(candidate, '/') == nullptr) return candidate;
  pthread_mutex_lock(&mapping);
  const char *answer = decideLocked(candidate);
  pthread_mutex_unlock(&mapping);
  return answer;
}

LoaderAuditChannel auditChannel{KRV_LOADER_AUDIT_VERSION, 0, decideCandidate};

// Hands the auditor its channel, and ends the run unless it took it: without
// it the loader's searches would go unwatched. As root, the auditor must lie
// where only root can change it, or its word would count for nothing.
void watchTheLoader() {
  if (auditChannel.active != 0) return;
  // The launcher says which auditor it names; one built before it did names
  // the build setting's.
  const auto *named = static_cast<const char *>(dlsym(RTLD_DEFAULT, exports::kLoaderAuditor));
  const char *auditor = named != nullptr ? named : KRV_LOADER_AUDITOR;
  char real[PATH_MAX];
  if (geteuid() == 0 && (realpath(auditor, real) == nullptr || !onlyRootCanChange(real))) {
    refuseUnreadable(auditor);
  }
  char hello[64];
  std::snprintf(hello, sizeof hello, "%s%" PRIxPTR, KRV_LOADER_AUDIT_HELLO,
                reinterpret_cast<std::uintptr_t>(&auditChannel));
  if (void *none = dlopen(hello, RTLD_LAZY | RTLD_NOLOAD)) dlclose(none);
  (void)dlerror();
  if (auditChannel.active == 0) refuseUnreadable(auditor);
}

// Maps an object of the installation from its checked copy in the private
// folder, and one of the system by its real path; the loader's search for
// what either needs is watched (decideCandidate).
void verifiedDlLoadFile(pTHX_ CV *cv) {
  // The original pops the mark; only look at the arguments here.
  I32 ax = *PL_markstack_ptr + 1;
  if (PL_stack_sp - PL_stack_base >= ax) {
    pthread_mutex_lock(&mapping);
    const char *path = SvPV_nolen(PL_stack_base[ax]);
    Lookup found = lookUp(path, Reach::itsFolder);
    // An object of the installation that is not there now must not be
    // mapped by path should it be back when the loader looks.
    if (found.verdict == Verdict::endLoad) refuseUnreadable(path);
    if (found.verdict != Verdict::absent) {
      std::string load;
      if (found.verdict == Verdict::checked) {
        load = placeCopy(path, found.fd, found.shown);
      } else {
        // Never reopened by a name that a link of the installation may
        // lead elsewhere by then, and $ORIGIN is the file's own folder.
        close(found.fd);
        load = found.shown[0] != '\0' ? found.shown : path;
      }
      PL_stack_base[ax] = sv_2mortal(newSVpv(load.c_str(), 0));
    }
    pthread_mutex_unlock(&mapping);
  }
  originalDlLoadFile(aTHX_ cv);
}

void bootDynaLoaderVerified(pTHX_ CV *cv) {
  boot_DynaLoader(aTHX_ cv);
  wrapXsubInPlace(aTHX_ "DynaLoader::dl_load_file", verifiedDlLoadFile, &originalDlLoadFile);
}

}  // namespace

void installXsDoor(pTHX) {
  watchTheLoader();
  newXS("DynaLoader::boot_DynaLoader", bootDynaLoaderVerified, __FILE__);
}

}  // namespace verifiedload
