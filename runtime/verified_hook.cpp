// SPDX-License-Identifier: ISC
// The @INC hook: the only entry of the @INC that Perl's own search of each
// require and do sees. It searches the application's @INC itself and serves
// what it finds, the installation's from checked bytes.
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "runtime/verified_internal.h"

#include <XSUB.h>

namespace verifiedload {

namespace {

// ---- The @INC hook: names Perl searches @INC for.

void verifiedIncHook(pTHX_ CV *cv);

bool isVerifiedHook(SV *entry) {
  if (!SvROK(entry) || SvTYPE(SvRV(entry)) != SVt_PVCV) return false;
  CV *code = reinterpret_cast<CV *>(SvRV(entry));
  return CvISXSUB(code) && CvXSUB(code) == verifiedIncHook;
}

// The hook as an @INC entry, one for each interpreter (each thread runs its own).
SV *hookEntry(pTHX) {
  thread_local SV *entry = nullptr;
  if (entry == nullptr) {
    entry = newRV_noinc(reinterpret_cast<SV *>(newXS(nullptr, verifiedIncHook, __FILE__)));
  }
  return entry;
}

// A reference to an anonymous glob reading io, the form of handle an @INC
// hook returns. One glob per interpreter serves every load: Perl takes the
// handle out of it as the hook returns, before anything compiles. The
// interpreter holds it (in PL_modglobal, which each thread's copy clones and
// its end frees), so it goes with the interpreter.
SV *globFor(pTHX_ PerlIO *io) {
  static constexpr char kKey[] = "KRV::VerifiedLoad::handle";
  // Each thread runs one interpreter: where it is found, without a lookup.
  struct Found {
    PerlInterpreter *owner = nullptr;
    GV *glob = nullptr;
  };
  thread_local Found found;
  GV *glob = found.owner == aTHX ? found.glob : nullptr;
  if (glob == nullptr) {
    SV **slot = hv_fetch(PL_modglobal, kKey, sizeof kKey - 1, 0);
    glob = slot != nullptr && SvROK(*slot) ? reinterpret_cast<GV *>(SvRV(*slot)) : nullptr;
  }
  // A new one when there is none yet, or when the kept one still holds a
  // handle nobody took (code that called the hook itself).
  if (glob == nullptr || !isGV_with_GP(glob) || IoIFP(GvIOn(glob)) != nullptr) {
    glob = newGVgen_flags("KRV::VerifiedLoad", 0);
    (void)GvIOn(glob);
    (void)hv_store(PL_modglobal, kKey, sizeof kKey - 1, newRV_inc(reinterpret_cast<SV *>(glob)),
                   0);
    (void)hv_delete(GvSTASH(glob), GvNAME(glob), GvNAMELEN(glob), G_DISCARD);
  }
  found = {aTHX, glob};
  IoIFP(GvIOp(glob)) = io;
  IoTYPE(GvIOp(glob)) = IoTYPE_RDONLY;
  return sv_2mortal(newRV_inc(reinterpret_cast<SV *>(glob)));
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

// Perl's handle on the file open as fd outside the installation, made as
// perl makes one for a source it opens itself: its default layers, never
// the caller's `use open` ones. Null (fd closed) when there is none.
PerlIO *systemHandle(pTHX_ int fd) {
  struct stat status;
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    close(fd);
    return nullptr;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  PerlIO *io = PerlIO_openn(aTHX_ ":", "r", fd, 0, 0, nullptr, 0, nullptr);
  if (io == nullptr) close(fd);
  return io;
}

// Serves the file found at candidate (open as fd, closed here): from a
// checked copy when it belongs to the installation, else from the file as
// opened, so that Perl does not search again and meet a file added
// meanwhile. Perl names a ".pmc" by its ".pm" name (pmc). Returns the
// handle, or null to leave the load to Perl; a file of the installation
// that cannot be served ends the process.
SV *serveFound(pTHX_ const char *candidate, bool pmc, int fd, SV *name) {
  char shown[PATH_MAX];
  PerlIO *io = nullptr;
  if (decideOpened(candidate, fd, shown) == Verdict::checked) {
    std::span<unsigned char> bytes = checkedSource(fd, shown);
    close(fd);
    io = sourceHandle(aTHX_ bytes, nullptr);
    if (io == nullptr) refuseUnreadable(shown);
  } else {
    io = systemHandle(aTHX_ fd);
    if (io == nullptr) return nullptr;
  }
  // With %INC set here, Perl names the code by the file's path, as for a
  // file it found itself: __FILE__, caller, warn and die agree with a plain run.
  (void)hv_store_ent(GvHVn(PL_incgv), name,
                     newSVpvn(candidate, std::strlen(candidate) - (pmc ? 1 : 0)), 0);
  return globFor(aTHX_ io);
}

// The load by path that the require and do wrap has made ready for the
// hook, under its stand-in name; one per thread, as each runs its own Perl.
struct ReadyLoad {
  StandIn *naming = nullptr;
  std::span<unsigned char> bytes;
  char shown[PATH_MAX] = "";  // the path a refusal names it by
};
thread_local ReadyLoad readyLoad;

// Serves the load ready under the stand-in name; null when name is not it.
SV *serveReady(pTHX_ SV *name, const char *nameText) {
  if (readyLoad.naming == nullptr || std::strcmp(nameText, readyLoad.naming->standIn) != 0) {
    return nullptr;
  }
  // Perl compiles it under the name given, as perl would name the file.
  (void)hv_store_ent(GvHVn(PL_incgv), name, newSVpv(readyLoad.naming->name, 0), 0);
  PerlIO *io = sourceHandle(aTHX_ readyLoad.bytes, readyLoad.naming);
  readyLoad.naming = nullptr;
  readyLoad.bytes = {};
  if (io == nullptr) refuseUnreadable(readyLoad.shown);
  return globFor(aTHX_ io);
}

// ---- Perl's own search of @INC.

// For each require and do that searches @INC, Perl is handed an @INC of the
// hook alone, and the hook searches the real one: whatever that is made of
// (tied, magic, objects, code refs, folders put before anything by `use
// lib`), Perl itself opens nothing of it by path, and once the hook has
// found nothing Perl has nowhere else to look. The hook puts the real @INC
// back the moment Perl calls it, before any other code runs; the save stack
// puts it back when the search dies before that, and Perl is done with the
// hook's @INC only once the search is over.
struct IncSwap {
  std::uintptr_t id;
  AV *real;      // owned while swapped out; null once back
  AV *searched;  // the hook alone; one reference is ours until the search is over
  bool isDo;
  IncSwap *outer;  // a search that an application's hook made from within this one
};
thread_local IncSwap *innermostSwap = nullptr;
thread_local std::uintptr_t lastSwap = 0;

void putIncBack(pTHX_ IncSwap *swap) {
  if (swap->real == nullptr) return;
  if (GvAV(PL_incgv) == swap->searched) {
    GvAV(PL_incgv) = swap->real;
    SvREFCNT_dec(swap->searched);  // the glob's
  } else {
    SvREFCNT_dec(swap->real);  // @INC was replaced meanwhile: that one stays
  }
  swap->real = nullptr;
}

// Ends the search known by id unless it has ended: the op may return after
// the save stack has unwound past it (Perl runs the rest of a sub called
// from magic inside the op) or never (a die), so each end comes here and
// only the first finds it.
void endSearch(pTHX_ std::uintptr_t id) {
  for (IncSwap **link = &innermostSwap; *link != nullptr; link = &(*link)->outer) {
    if ((*link)->id != id) continue;
    IncSwap *swap = *link;
    *link = swap->outer;
    putIncBack(aTHX_ swap);
    SvREFCNT_dec(swap->searched);
    Safefree(swap);
    return;
  }
}

void endSearchAsPerlUnwinds(pTHX_ void *id) { endSearch(aTHX_ PTR2UV(id)); }

// Perl's own words for a require that found nothing, with its hints.
[[noreturn]] void cannotLocate(pTHX_ const char *name) {
  std::size_t length = std::strlen(name);
  SV *hint = newSVpvs_flags("", SVs_TEMP);
  auto endsWith = [&](const char *end) {
    std::size_t size = std::strlen(end);
    return length >= size && std::strcmp(name + length - size, end) == 0;
  };
  if (endsWith(".pm")) {
    // A name that reads as a module's, Foo/Bar.pm for Foo::Bar.
    const char *end = name + length - 3;
    const char *c = name;
    while (c < end && (isWORDCHAR_A(*c) || *c == '/')) ++c;
    if (c == end && isIDFIRST_A(*name)) {
      sv_catpvs(hint, " (you may need to install the ");
      for (c = name; c < end; ++c) {
        if (*c == '/') {
          sv_catpvs(hint, "::");
        } else {
          sv_catpvn(hint, c, 1);
        }
      }
      sv_catpvs(hint, " module)");
    }
  } else if (endsWith(".h")) {
    sv_catpvs(hint, " (change .h to .ph maybe?) (did you run h2ph?)");
  } else if (endsWith(".ph")) {
    sv_catpvs(hint, " (did you run h2ph?)");
  }
  AV *inc = GvAVn(PL_incgv);
  SV *entries = newSVpvs_flags("", SVs_TEMP);
  for (SSize_t i = 0; i <= av_top_index(inc); ++i) {
    sv_catpvs(entries, " ");
    sv_catsv(entries, *av_fetch(inc, i, TRUE));
  }
  Perl_croak(aTHX_ "Can't locate %s in @INC%" SVf " (@INC contains:%" SVf ")", name,
             SVfARG(hint), SVfARG(entries));
}

// Nothing of @INC holds the name: require fails as Perl fails it; do
// returns nothing and Perl, with only the hook to search, looks no further.
void foundNothing(pTHX_ const char *name, const IncSwap *asking) {
  if (asking != nullptr && !asking->isDo) cannotLocate(aTHX_ name);
}

void verifiedIncHook(pTHX_ CV *cv) {
  PERL_UNUSED_ARG(cv);
  dXSARGS;
  if (items < 2) XSRETURN_EMPTY;
  SV *name = ST(1);
  const char *nameText = SvPV_nolen(name);
  // Asked by Perl's own search, not by code that calls hooks itself: the
  // real @INC goes back before anything else runs.
  IncSwap *asking = innermostSwap;
  if (asking != nullptr && GvAV(PL_incgv) != asking->searched) asking = nullptr;
  if (asking != nullptr) putIncBack(aTHX_ asking);
  if (SV *ready = serveReady(aTHX_ name, nameText)) {
    ST(0) = ready;
    XSRETURN(1);
  }
  AV *inc = GvAVn(PL_incgv);
  // Fetched as Perl fetches each entry, through a tie or other magic once.
  for (SSize_t i = 0; i <= av_top_index(inc); ++i) {
    SV **slot = av_fetch(inc, i, TRUE);
    if (slot == nullptr || *slot == nullptr) continue;
    SV *entry = *slot;
    SvGETMAGIC(entry);
    if (isVerifiedHook(entry)) continue;
    if (SvROK(entry)) {
      // Their code, their business; but a later folder of the
      // installation must still be reached through here. Held while their
      // code runs, which may change @INC.
      SvREFCNT_inc_simple_void_NN(entry);
      SSize_t count = callOtherHook(aTHX_ entry, name);
      SPAGAIN;
      if (count > 0 && hookDelivers(*(SP - count + 1))) {
        if (!hv_exists_ent(GvHVn(PL_incgv), name, 0)) {
          (void)hv_store_ent(GvHVn(PL_incgv), name, SvREFCNT_inc(entry), 0);
        }
        SvREFCNT_dec(entry);
        for (SSize_t k = 0; k < count; ++k) ST(k) = *(SP - count + 1 + k);
        XSRETURN(count);
      }
      SvREFCNT_dec(entry);
      SP -= count;
      PUTBACK;
      continue;
    }
    STRLEN dirLength;
    const char *dir = SvPV_nomg_const(entry, dirLength);
    char candidate[PATH_MAX];
    bool pmc = false;
    int fd = openInDirectory(dir, dirLength, nameText, candidate, pmc);
    if (fd == -2) XSRETURN_EMPTY;
    if (fd < 0) continue;
    SV *handle = serveFound(aTHX_ candidate, pmc, fd, name);
    if (handle == nullptr) XSRETURN_EMPTY;
    ST(0) = handle;
    XSRETURN(1);
  }
  foundNothing(aTHX_ nameText, asking);
  XSRETURN_EMPTY;
}

}  // namespace

// A name in a folder of the installation that is there but cannot be opened
// ends the process: Perl would go on and open another file in its place.
int openInDirectory(const char *dir, std::size_t dirLength, const char *name,
                    char (&candidate)[PATH_MAX], bool &pmc) {
  const char *slash = dirLength == 0 || dir[dirLength - 1] != '/' ? "/" : "";
  std::size_t nameLength = std::strlen(name);
  bool module = nameLength >= 3 && std::strcmp(name + nameLength - 3, ".pm") == 0;
  for (int c = module ? 1 : 0; c >= 0; --c) {
    pmc = c == 1;
    // Joined by hand: a formatted print costs as much as a small file's check.
    std::size_t slashLength = std::strlen(slash);
    std::size_t length = dirLength + slashLength + nameLength + (pmc ? 1 : 0);
    if (length >= sizeof candidate) {
      errno = ENAMETOOLONG;
      return -1;
    }
    std::memcpy(candidate, dir, dirLength);
    std::memcpy(candidate + dirLength, slash, slashLength);
    std::memcpy(candidate + dirLength + slashLength, name, nameLength);
    if (pmc) candidate[length - 1] = 'c';
    candidate[length] = '\0';
    int fd = openForLoad(candidate);
    if (fd < 0) {
      int error = errno;
      if (error != ENOENT && error != ENOTDIR &&
          decideMissingIn(dir, dirLength) == Verdict::endLoad) {
        refuseUnreadable(candidate);
      }
      errno = error;
      // Perl gives up on these rather than go on to a later folder.
      if (!pmc && (error == EACCES || error == EMFILE)) return -2;
      continue;
    }
    if (!isDirectory(fd)) return fd;
    close(fd);
    errno = EISDIR;
  }
  return -1;
}

void discardReadyLoad() {
  releaseStandIn(readyLoad.naming);
  std::free(readyLoad.bytes.data());
  readyLoad.naming = nullptr;
  readyLoad.bytes = {};
}

void makeReady(StandIn *naming, std::span<unsigned char> bytes, const char (&shown)[PATH_MAX]) {
  discardReadyLoad();
  readyLoad.naming = naming;
  readyLoad.bytes = bytes;
  std::memcpy(readyLoad.shown, shown, sizeof shown);
}

OP *searchThroughHook(pTHX_ Perl_ppaddr_t original, bool isDo) {
  IncSwap *swap;
  Newx(swap, 1, IncSwap);
  swap->id = ++lastSwap;
  swap->searched = newAV();
  av_push(swap->searched, SvREFCNT_inc_simple_NN(hookEntry(aTHX)));
  // Nothing can be added behind the hook, by code that a tied %INC runs
  // while Perl holds this array.
  SvREADONLY_on(swap->searched);
  SvREFCNT_inc_simple_void_NN(swap->searched);
  swap->real = GvAVn(PL_incgv);
  GvAV(PL_incgv) = swap->searched;
  swap->isDo = isDo;
  swap->outer = innermostSwap;
  innermostSwap = swap;
  std::uintptr_t id = swap->id;
  SAVEDESTRUCTOR_X(endSearchAsPerlUnwinds, INT2PTR(void *, id));
  OP *next = original(aTHX);
  endSearch(aTHX_ id);
  return next;
}

}  // namespace verifiedload
