// Verified loading's Perl doors: an @INC hook kept first on @INC (names
// Perl searches for), a wrap of the require and do ops (absolute and "./"
// names, which no hook sees), and the entry script.
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "runtime/verified_internal.h"

#include <XSUB.h>

namespace verifiedload {

namespace {

char entryScriptPath[PATH_MAX];  // set when the script runs from its memory copy
char entryScriptSource[32];
Perl_ppaddr_t originalRequire = nullptr;
Perl_ppaddr_t originalDoFile = nullptr;

// ---- The @INC hook: names Perl searches @INC for.

void verifiedIncHook(pTHX_ CV *cv);

bool isVerifiedHook(SV *entry) {
  if (!SvROK(entry) || SvTYPE(SvRV(entry)) != SVt_PVCV) return false;
  CV *code = reinterpret_cast<CV *>(SvRV(entry));
  return CvISXSUB(code) && CvXSUB(code) == verifiedIncHook;
}

// Keeps the hook first on @INC, where `use lib` and unshift would push it back.
void keepHookFirst(pTHX) {
  AV *inc = GvAVn(PL_incgv);
  SV **first = av_fetch(inc, 0, 0);
  if (first != nullptr && *first != nullptr && isVerifiedHook(*first)) return;
  AV *rest = newAV();
  SV *hook = nullptr;
  for (SSize_t i = 0; i <= av_top_index(inc); ++i) {
    SV **entry = av_fetch(inc, i, 0);
    if (entry == nullptr || *entry == nullptr) continue;
    if (isVerifiedHook(*entry)) {
      if (hook == nullptr) hook = newSVsv(*entry);
    } else {
      av_push(rest, newSVsv(*entry));
    }
  }
  if (hook == nullptr) {
    hook = newRV_noinc(reinterpret_cast<SV *>(newXS(nullptr, verifiedIncHook, __FILE__)));
  }
  av_clear(inc);
  av_push(inc, hook);
  for (SSize_t i = 0; i <= av_top_index(rest); ++i)
    av_push(inc, SvREFCNT_inc(*av_fetch(rest, i, 0)));
  SvREFCNT_dec(reinterpret_cast<SV *>(rest));
}

// A reference to an anonymous glob reading fd, the form of handle an @INC
// hook returns.
SV *handleFor(pTHX_ int fd) {
  PerlIO *io = PerlIO_fdopen(fd, "r");
  if (io == nullptr) return nullptr;
  GV *glob = newGVgen_flags("KRV::VerifiedLoad", 0);
  IoIFP(GvIOn(glob)) = io;
  IoTYPE(GvIOp(glob)) = IoTYPE_RDONLY;
  SV *handle = newRV_inc(reinterpret_cast<SV *>(glob));
  (void)hv_delete(GvSTASH(glob), GvNAME(glob), GvNAMELEN(glob), G_DISCARD);
  return sv_2mortal(handle);
}

// Another hook on @INC, called as Perl calls one; returns how many values it
// left at the top of the stack.
SSize_t callOtherHook(pTHX_ SV *entry, SV *name) {
  SV *loader = entry;
  if (SvTYPE(SvRV(loader)) == SVt_PVAV && !SvOBJECT(SvRV(loader))) {
    SV **first = av_fetch(reinterpret_cast<AV *>(SvRV(loader)), 0, 0);
    if (first == nullptr) return 0;
    loader = *first;
  }
  dSP;
  PUSHMARK(SP);
  EXTEND(SP, 2);
  PUSHs(entry);
  PUSHs(name);
  PUTBACK;
  if (sv_isobject(loader)) return call_method("INC", G_LIST);
  return call_sv(loader, G_LIST);
}

// Whether a hook's first value gives Perl something to compile.
bool hookDelivers(SV *value) { return SvROK(value) || isGV_with_GP(value); }

// Serves the file found at candidate (open as fd): from a checked copy when
// it belongs to the installation, else from the file as opened, so that Perl
// does not search again and meet a file added meanwhile. Returns the handle,
// or null to leave the load to Perl.
SV *serveFound(pTHX_ const char *candidate, int fd, SV *name) {
  char shown[PATH_MAX];
  Belonging belonging = insideInstallation(candidate, fd, shown);
  if (belonging == Belonging::refused) refuseUnreadable(shown);
  if (belonging == Belonging::installation)
    fd = checkedCopy(fd, shown, "");
  else {
    struct stat status;
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
      close(fd);
      return nullptr;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  }
  SV *handle = handleFor(aTHX_ fd);
  if (handle == nullptr) {
    close(fd);
    return nullptr;
  }
  // With %INC set here, Perl names the code by the file's path, as for a
  // file it found itself: __FILE__, caller, warn and die agree with a plain run.
  (void)hv_store_ent(GvHVn(PL_incgv), name, newSVpv(candidate, 0), 0);
  return handle;
}

// Opens dir/name as Perl's search would: ".pmc" before ".pm", directories
// passed over. -1 when nothing is there; -2 when Perl stops searching here.
int openInDirectory(const char *dir, std::size_t dirLength, const char *name,
                    char (&candidate)[PATH_MAX]) {
  const char *slash = dirLength == 0 || dir[dirLength - 1] != '/' ? "/" : "";
  std::size_t nameLength = std::strlen(name);
  bool module = nameLength >= 3 && std::strcmp(name + nameLength - 3, ".pm") == 0;
  for (int pmc = module ? 1 : 0; pmc >= 0; --pmc) {
    int length = std::snprintf(candidate, sizeof candidate, "%.*s%s%s%s",
                               static_cast<int>(dirLength), dir, slash, name, pmc ? "c" : "");
    if (length < 0 || static_cast<std::size_t>(length) >= sizeof candidate) return -1;
    int fd = openForLoad(candidate);
    if (fd < 0) {
      // Perl gives up on these rather than go on to a later folder.
      if (!pmc && (errno == EACCES || errno == EMFILE)) return -2;
      continue;
    }
    if (!isDirectory(fd)) {
      // Perl names a ".pmc" it loads by its ".pm" name.
      if (pmc) candidate[length - 1] = '\0';
      return fd;
    }
    close(fd);
  }
  return -1;
}

void verifiedIncHook(pTHX_ CV *cv) {
  PERL_UNUSED_ARG(cv);
  dXSARGS;
  if (items < 2) XSRETURN_EMPTY;
  SV *name = ST(1);
  const char *nameText = SvPV_nolen(name);
  AV *inc = GvAVn(PL_incgv);
  for (SSize_t i = 0; i <= av_top_index(inc); ++i) {
    SV **slot = av_fetch(inc, i, 0);
    if (slot == nullptr || *slot == nullptr || isVerifiedHook(*slot)) continue;
    SV *entry = *slot;
    if (SvROK(entry)) {
      // Their code, their business; but a later folder of the
      // installation must still be reached through here.
      SSize_t count = callOtherHook(aTHX_ entry, name);
      SPAGAIN;
      if (count > 0 && hookDelivers(*(SP - count + 1))) {
        if (!hv_exists_ent(GvHVn(PL_incgv), name, 0)) {
          (void)hv_store_ent(GvHVn(PL_incgv), name, SvREFCNT_inc(entry), 0);
        }
        for (SSize_t k = 0; k < count; ++k) ST(k) = *(SP - count + 1 + k);
        XSRETURN(count);
      }
      SP -= count;
      PUTBACK;
      continue;
    }
    STRLEN dirLength;
    const char *dir = SvPV_const(entry, dirLength);
    char candidate[PATH_MAX];
    int fd = openInDirectory(dir, dirLength, nameText, candidate);
    if (fd == -2) XSRETURN_EMPTY;
    if (fd < 0) continue;
    SV *handle = serveFound(aTHX_ candidate, fd, name);
    if (handle == nullptr) XSRETURN_EMPTY;
    ST(0) = handle;
    XSRETURN(1);
  }
  XSRETURN_EMPTY;
}

// ---- require and do FILE with names Perl does not search for.

bool searchable(const char *name) {
  if (name[0] == '/') return false;
  if (name[0] == '.' && name[1] == '/') return false;
  if (name[0] == '.' && name[1] == '.' && name[2] == '/') return false;
  return true;
}

// After Perl has compiled from the copy: the load goes by its own name in
// %INC and in the eval context (a failure then forgets the right entry).
void renameLoad(pTHX_ const char *copyName, const char *name) {
  HV *inc = GvHVn(PL_incgv);
  I32 copyLength = static_cast<I32>(std::strlen(copyName));
  if (hv_exists(inc, copyName, copyLength)) {
    (void)hv_delete(inc, copyName, copyLength, G_DISCARD);
    (void)hv_store(inc, name, static_cast<I32>(std::strlen(name)), newSVpv(name, 0), 0);
  }
  if (cxstack_ix < 0) return;
  PERL_CONTEXT *context = CX_CUR();
  if (CxTYPE(context) == CXt_EVAL && context->blk_eval.old_namesv != nullptr &&
      std::strcmp(SvPV_nolen(context->blk_eval.old_namesv), copyName) == 0) {
    sv_setpv(context->blk_eval.old_namesv, name);
  }
}

OP *loadFromCopy(pTHX_ Perl_ppaddr_t original, const char *name) {
  int fd = openForLoad(name);
  if (fd < 0) return original(aTHX);
  char shown[PATH_MAX];
  if (isDirectory(fd)) {
    close(fd);
    return original(aTHX);
  }
  Belonging belonging = insideInstallation(name, fd, shown);
  if (belonging == Belonging::refused) refuseUnreadable(shown);
  if (belonging == Belonging::system) {
    close(fd);
    return original(aTHX);
  }
  // Perl names the code by this line, as it would name the file it opened.
  char prefix[PATH_MAX + 16] = "";
  if (std::strpbrk(name, "\"\n") == nullptr) {
    std::snprintf(prefix, sizeof prefix, "#line 1 \"%s\"\n", name);
  }
  int copy = checkedCopy(fd, shown, prefix);
  char copyName[32];
  std::snprintf(copyName, sizeof copyName, "/proc/self/fd/%d", copy);
  *PL_stack_sp = sv_2mortal(newSVpv(copyName, 0));
  OP *next = original(aTHX);
  renameLoad(aTHX_ copyName, name);
  close(copy);  // Perl opened its own descriptor of the copy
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
  keepHookFirst(aTHX);
  if (!isDo && (SvNIOKp(argument) || SvVOK(argument))) return original(aTHX);  // require VERSION
  STRLEN length;
  const char *name = SvPV_nomg_const(argument, length);
  if (length == 0 || std::memchr(name, '\0', length) != nullptr || searchable(name)) {
    return original(aTHX);
  }
  // A file required before is not read again.
  if (!isDo && hv_exists(GvHVn(PL_incgv), name, static_cast<I32>(length))) return original(aTHX);
  return loadFromCopy(aTHX_ original, name);
}

}  // namespace

const char *verifiedEntryScript(const char *script) {
  int fd = openForLoad(script);
  if (fd < 0) refuseUnreadable(script);
  char shown[PATH_MAX];
  Belonging belonging = insideInstallation(script, fd, shown);
  if (belonging == Belonging::refused) refuseUnreadable(shown);
  if (belonging == Belonging::system) {
    close(fd);
    return script;
  }
  int copy = checkedCopy(fd, shown, "");
  std::snprintf(entryScriptPath, sizeof entryScriptPath, "%s", script);
  std::snprintf(entryScriptSource, sizeof entryScriptSource, "/proc/self/fd/%d", copy);
  return entryScriptSource;
}

void installPerlDoors(pTHX) {
  // The table of op functions is the process's; every interpreter shares it.
  if (originalRequire == nullptr) {
    originalRequire = PL_ppaddr[OP_REQUIRE];
    originalDoFile = PL_ppaddr[OP_DOFILE];
    PL_ppaddr[OP_REQUIRE] = verifiedRequireOrDo;
    PL_ppaddr[OP_DOFILE] = verifiedRequireOrDo;
  }
  keepHookFirst(aTHX);
  if (entryScriptPath[0] != '\0') {
    // The script is read from its copy but keeps its name: $0, __FILE__,
    // warn and die show the real path.
    Safefree(PL_origfilename);
    PL_origfilename = savepv(entryScriptPath);
    CopFILE_free(PL_curcop);
    CopFILE_set(PL_curcop, entryScriptPath);
  }
}

}  // namespace verifiedload
