// SPDX-License-Identifier: ISC
// The require and do ops, wrapped: a name Perl searches @INC for goes
// through the hook alone; an absolute, "./" or "../" name, which no hook
// sees, is opened here once, and served through the hook under a stand-in
// name that is renamed to the real one before any of the file runs.
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>

#include "runtime/verified_internal.h"

namespace verifiedload {

namespace {

Perl_ppaddr_t originalRequire = nullptr;
Perl_ppaddr_t originalDoFile = nullptr;

bool searchable(const char *name) {
  if (name[0] == '/') return false;
  if (name[0] == '.' && name[1] == '/') return false;
  if (name[0] == '.' && name[1] == '.' && name[2] == '/') return false;
  return true;
}

char *copyText(const char *text) {
  char *copy = static_cast<char *>(std::malloc(std::strlen(text) + 1));
  if (copy != nullptr) std::strcpy(copy, text);
  return copy;
}

// Perl's ending for a name by path that holds no file to load: given here
// for a name in a folder of the installation, where Perl would open the
// name again by path and find what was put there meanwhile.
OP *notThere(pTHX_ bool isDo, const char *name, int error) {
  if (!isDo) Perl_croak(aTHX_ "Can't locate %s", name);
  CLEAR_ERRSV();
  *PL_stack_sp = &PL_sv_undef;
  errno = error;
  return PL_op->op_next;
}

// A stand-in name for the load of name that no other hook or folder answers
// to; a failure ends the process with the refusal for shown.
StandIn *standInFor(const char *name, const char *shown) {
  static unsigned long loads = 0;
  char standIn[64];
  std::snprintf(standIn, sizeof standIn, "KRV::VerifiedLoad::%lu", ++loads);
  auto *naming = static_cast<StandIn *>(std::malloc(sizeof(StandIn)));
  if (naming != nullptr) *naming = {copyText(standIn), copyText(name)};
  if (naming == nullptr || naming->standIn == nullptr || naming->name == nullptr) {
    refuseUnreadable(shown);
  }
  return naming;
}

// Perl goes through @INC for a name it can search for: the file opened
// here (".pmc" first, as Perl opens it), checked when it is the
// installation's, is handed to it there by the hook under a stand-in that no
// other hook or folder answers to. Perl never opens the name itself: what it
// leads to may have changed by then, a link of DIR among the rest.
OP *loadFromCopy(pTHX_ Perl_ppaddr_t original, bool isDo, const char *name) {
  const char *slash = std::strrchr(name, '/');  // a name by path has one
  char opened[PATH_MAX];
  bool pmc = false;
  int fd = openInDirectory(name, static_cast<std::size_t>(slash - name), slash + 1, opened, pmc);
  if (fd < 0) {
    int error = errno;
    if (decideMissing(name, Reach::itsFolder) == Verdict::absent) return original(aTHX);
    return notThere(aTHX_ isDo, name, error);
  }
  char shown[PATH_MAX];
  std::span<unsigned char> bytes;
  if (decideOpened(opened, fd, shown) == Verdict::checked) {
    bytes = checkedSource(fd, shown);
  } else if ((bytes = sourceBytes(fd)).data() == nullptr) {
    // Not a regular file: read by Perl as it reads one, unless it was
    // reached through a folder of DIR.
    close(fd);
    if (folderOfNameInInstallation(opened)) refuseUnreadable(shown);
    return original(aTHX);
  }
  close(fd);
  StandIn *naming = standInFor(name, shown);
  makeReady(naming, bytes, shown);
  *PL_stack_sp = sv_2mortal(newSVpv(naming->standIn, 0));
  OP *next = searchThroughHook(aTHX_ original, isDo);
  // Served by now, unless Perl failed before it asked the hook.
  discardReadyLoad();
  return next;
}

OP *verifiedRequireOrDo(pTHX) {
  bool isDo = PL_op->op_type == OP_DOFILE;
  Perl_ppaddr_t original = isDo ? originalDoFile : originalRequire;
  SV *argument = *PL_stack_sp;
  // One read of a tied or magic name, so that Perl loads what was checked.
  if (SvGMAGICAL(argument)) {
    argument = sv_mortalcopy(argument);
    *PL_stack_sp = argument;
  }
  if (!isDo && (SvNIOKp(argument) || SvVOK(argument))) return original(aTHX);  // require VERSION
  // Perl refuses a tainted name with a die the caller may catch, before it
  // opens anything: the file is not to be opened or checked here either.
  if (TAINTING_get && SvTAINTED(argument)) return original(aTHX);
  STRLEN length;
  const char *name = SvPV_nomg_const(argument, length);
  if (length == 0 || std::memchr(name, '\0', length) != nullptr) return original(aTHX);
  // A file required before is not read again.
  if (!isDo && hv_exists(GvHVn(PL_incgv), name, static_cast<I32>(length))) return original(aTHX);
  if (searchable(name)) return searchThroughHook(aTHX_ original, isDo);
  return loadFromCopy(aTHX_ original, isDo, name);
}

}  // namespace

void nameLoad(pTHX_ const StandIn &load) {
  HV *inc = GvHVn(PL_incgv);
  auto standInLength = static_cast<I32>(std::strlen(load.standIn));
  if (hv_exists(inc, load.standIn, standInLength)) {
    (void)hv_delete(inc, load.standIn, standInLength, G_DISCARD);
    (void)hv_store(inc, load.name, static_cast<I32>(std::strlen(load.name)),
                   newSVpv(load.name, 0), 0);
  }
  if (cxstack_ix < 0) return;
  PERL_CONTEXT *context = CX_CUR();
  if (CxTYPE(context) == CXt_EVAL && context->blk_eval.old_namesv != nullptr &&
      std::strcmp(SvPV_nolen(context->blk_eval.old_namesv), load.standIn) == 0) {
    sv_setpv(context->blk_eval.old_namesv, load.name);
  }
}

void installPerlDoors(pTHX) {
  // The table of op functions is the process's; every interpreter shares it.
  if (originalRequire == nullptr) {
    originalRequire = PL_ppaddr[OP_REQUIRE];
    originalDoFile = PL_ppaddr[OP_DOFILE];
    PL_ppaddr[OP_REQUIRE] = verifiedRequireOrDo;
    PL_ppaddr[OP_DOFILE] = verifiedRequireOrDo;
  }
  nameEntryScript(aTHX);
}

}  // namespace verifiedload
