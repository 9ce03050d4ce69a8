// SPDX-License-Identifier: ISC
// The private folder the XS door's checked copies lie in: the launch's own,
// which the launcher made to map this library and shares by name. A process
// of the launch lets go of it however it ends: by exit (the launcher's exit
// handler), by a refusal, and by exec and POSIX::_exit, which run no exit
// handler and are wrapped here.
#include <XSUB.h>

#include <string>
#include <string_view>

#include "runtime/verified_internal.h"

namespace verifiedload {

namespace {

std::string privateFolder;  // the folder's path as last held

Perl_ppaddr_t originalExec = nullptr;
XSUBADDR_t originalBootDynaLoader = nullptr;
XSUBADDR_t originalInstallXsub = nullptr;
XSUBADDR_t originalPosixBoot = nullptr;
XSUBADDR_t originalPosixExit = nullptr;

// exec keeps perl's meaning: should it fail, a later load holds a new folder.
OP *releasingExec(pTHX) {
  removeCopies();
  return originalExec(aTHX);
}

void releasingPosixExit(pTHX_ CV *cv) {
  removeCopies();
  originalPosixExit(aTHX_ cv);
}

// POSIX's boot defines POSIX::_exit; wrapped in place once it has.
void releasingPosixBoot(pTHX_ CV *cv) {
  originalPosixBoot(aTHX_ cv);
  wrapXsubInPlace(aTHX_ "POSIX::_exit", releasingPosixExit, &originalPosixExit);
}

// XSLoader and DynaLoader both install a module's boot through here; POSIX's
// is wrapped before it runs.
void releasingInstallXsub(pTHX_ CV *cv) {
  I32 ax = *PL_markstack_ptr + 1;
  bool posix = PL_stack_sp - PL_stack_base >= ax &&
               std::string_view(SvPV_nolen(PL_stack_base[ax])) == "POSIX::bootstrap";
  originalInstallXsub(aTHX_ cv);
  if (!posix || originalPosixBoot != nullptr) return;
  SV *installed = *PL_stack_sp;
  if (SvROK(installed) && SvTYPE(SvRV(installed)) == SVt_PVCV) {
    CV *boot = reinterpret_cast<CV *>(SvRV(installed));
    if (CvISXSUB(boot)) {
      originalPosixBoot = CvXSUB(boot);
      CvXSUB(boot) = releasingPosixBoot;
    }
  }
}

void releasingBootDynaLoader(pTHX_ CV *cv) {
  originalBootDynaLoader(aTHX_ cv);
  wrapXsubInPlace(aTHX_ "DynaLoader::dl_install_xsub", releasingInstallXsub, &originalInstallXsub);
}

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

void wrapXsubInPlace(pTHX_ const char *name, XSUBADDR_t replacement, XSUBADDR_t *original) {
  CV *wrapped = get_cv(name, 0);
  if (wrapped != nullptr && CvISXSUB(wrapped) && CvXSUB(wrapped) != replacement) {
    *original = CvXSUB(wrapped);
    CvXSUB(wrapped) = replacement;
  }
}

void installFolderRelease(pTHX) {
  // The table of op functions is the process's; every interpreter shares it.
  if (originalExec == nullptr) {
    originalExec = PL_ppaddr[OP_EXEC];
    PL_ppaddr[OP_EXEC] = releasingExec;
  }
  wrapXsubInPlace(aTHX_ "DynaLoader::boot_DynaLoader", releasingBootDynaLoader,
                  &originalBootDynaLoader);
}

}  // namespace verifiedload
