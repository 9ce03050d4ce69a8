// SPDX-License-Identifier: ISC
// Verified loading's Perl doors: an @INC hook that Perl's own search of @INC
// goes through (names Perl searches for), a wrap of the require and do ops
// (absolute and "./" names, which no hook sees), and the entry script. A
// source of the installation reaches Perl's compiler through an in-memory
// handle on the bytes that were checked.
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "loadfolder/loadfolder.h"
#include "runtime/verified_internal.h"

#include <XSUB.h>
#include <perliol.h>

namespace verifiedload {

namespace {

char entryScriptPath[PATH_MAX];  // set when the script runs from its memory copy
char entryScriptSource[32];
int entryScriptCopy = -1;  // our descriptor of that copy, until Perl has its own
Perl_ppaddr_t originalRequire = nullptr;
Perl_ppaddr_t originalDoFile = nullptr;

// ---- In-memory source handles.

// A load by path whose name Perl knows only by a stand-in until it compiles.
struct StandIn {
  char *standIn;
  char *name;
};

void releaseStandIn(StandIn *load) {
  if (load == nullptr) return;
  std::free(load->standIn);
  std::free(load->name);
  std::free(load);
}

// The bottom layer of a source handle: reads, seeks and tells over the
// checked bytes, with Perl's own buffering layer above it (without one the
// compiler reads a character at a time). The file's own descriptor is not
// kept: a descriptor, where someone asks for one (sysread, fileno, stat,
// open '<&='), is a sealed memory file of the checked bytes, placed where the
// reads so far have left off, and every read and seek goes through it from
// then on, as perl's go through the file's: both see one position.
struct SourceLayer {
  struct _PerlIO base;
  unsigned char *bytes;  // owned, from std::malloc
  Size_t size;
  Off_t position;   // while there is no descriptor
  int fd;           // owned; -1 until asked for
  bool ready;       // the buffering layer is in place: a descriptor may be made
  StandIn *naming;  // owned; renamed once the compiler first reads
};

void nameLoad(pTHX_ const StandIn &load);

IV sourcePushed(pTHX_ PerlIO *f, const char *mode, SV *arg, PerlIO_funcs *tab) {
  IV code = PerlIOBase_pushed(aTHX_ f, mode, arg, tab);
  PerlIOSelf(f, SourceLayer)->fd = -1;
  PerlIOSelf(f, SourceLayer)->ready = false;
  PerlIOBase(f)->flags |= PERLIO_F_OPEN;
  return code;
}

IV sourcePopped(pTHX_ PerlIO *f) {
  auto *layer = PerlIOSelf(f, SourceLayer);
  std::free(layer->bytes);
  layer->bytes = nullptr;
  if (layer->fd >= 0) close(layer->fd);
  layer->fd = -1;
  releaseStandIn(layer->naming);
  layer->naming = nullptr;
  return PerlIOBase_popped(aTHX_ f);
}

// The buffering layer asks while it is pushed (for a terminal), which every
// source would pay for; nobody else has the handle yet.
IV sourceFileno(pTHX_ PerlIO *f) {
  PERL_UNUSED_CONTEXT;
  auto *layer = PerlIOSelf(f, SourceLayer);
  if (layer->fd < 0 && layer->ready && layer->bytes != nullptr) {
    int fd = loadfolder::sealedBytes(layer->bytes, layer->size);
    if (fd >= 0 && lseek(fd, layer->position, SEEK_SET) != layer->position) {
      close(fd);
      fd = -1;
    }
    layer->fd = fd;
  }
  return layer->fd;
}

SSize_t sourceRead(pTHX_ PerlIO *f, void *into, Size_t count) {
  auto *layer = PerlIOSelf(f, SourceLayer);
  if (!(PerlIOBase(f)->flags & PERLIO_F_CANREAD)) {
    PerlIOBase(f)->flags |= PERLIO_F_ERROR;
    SETERRNO(EBADF, SS_IVCHAN);
    return -1;
  }
  if (layer->naming != nullptr) {
    // The compiler's first read: the load's eval context exists now and
    // nothing of the file has run, so every later use sees the real name.
    nameLoad(aTHX_ *layer->naming);
    releaseStandIn(layer->naming);
    layer->naming = nullptr;
  }
  if (layer->fd >= 0) {
    ssize_t got;
    do {
      got = read(layer->fd, into, count);
    } while (got < 0 && errno == EINTR);
    if (got < 0) PerlIOBase(f)->flags |= PERLIO_F_ERROR;
    if (got == 0) PerlIOBase(f)->flags |= PERLIO_F_EOF;
    return got;
  }
  if (layer->position >= static_cast<Off_t>(layer->size)) {
    PerlIOBase(f)->flags |= PERLIO_F_EOF;
    return 0;
  }
  Size_t left = layer->size - static_cast<Size_t>(layer->position);
  Size_t done = std::min(count, left);
  std::memcpy(into, layer->bytes + layer->position, done);
  layer->position += static_cast<Off_t>(done);
  return static_cast<SSize_t>(done);
}

IV sourceSeek(pTHX_ PerlIO *f, Off_t offset, int whence) {
  auto *layer = PerlIOSelf(f, SourceLayer);
  if (layer->fd >= 0) {
    if (lseek(layer->fd, offset, whence) < 0) return -1;
    PerlIOBase(f)->flags &= ~PERLIO_F_EOF;
    return 0;
  }
  Off_t base = whence == SEEK_SET   ? 0
               : whence == SEEK_CUR ? layer->position
               : whence == SEEK_END ? static_cast<Off_t>(layer->size)
                                    : -1;
  if (base < 0 || offset < -base) {
    SETERRNO(EINVAL, SS_IVCHAN);
    return -1;
  }
  layer->position = base + offset;
  PerlIOBase(f)->flags &= ~PERLIO_F_EOF;
  return 0;
}

Off_t sourceTell(pTHX_ PerlIO *f) {
  PERL_UNUSED_CONTEXT;
  auto *layer = PerlIOSelf(f, SourceLayer);
  return layer->fd >= 0 ? lseek(layer->fd, 0, SEEK_CUR) : layer->position;
}

IV sourceClose(pTHX_ PerlIO *f) {
  IV code = PerlIOBase_close(aTHX_ f);
  auto *layer = PerlIOSelf(f, SourceLayer);
  if (layer->fd >= 0 && close(layer->fd) != 0) code = -1;
  layer->fd = -1;
  return code;
}

extern const PerlIO_funcs kSourceLayer;

// A duplicate (a new thread's copy of DATA, or open '<&'): bytes of its
// own, and a descriptor that shares the original's position, as perl's
// duplicate of a file's descriptor does.
PerlIO *sourceDup(pTHX_ PerlIO *f, PerlIO *o, CLONE_PARAMS *param, int flags) {
  f = PerlIOBase_dup(aTHX_ f, o, param, flags);
  if (f == nullptr) return nullptr;
  auto *from = PerlIOSelf(o, SourceLayer);
  auto *to = PerlIOSelf(f, SourceLayer);
  to->bytes = static_cast<unsigned char *>(std::malloc(from->size > 0 ? from->size : 1));
  if (to->bytes == nullptr) {
    PerlIO_pop(aTHX_ f);
    return nullptr;
  }
  std::memcpy(to->bytes, from->bytes, from->size);
  to->size = from->size;
  to->position = from->position;
  int shared = static_cast<int>(sourceFileno(aTHX_ o));
  to->fd = shared >= 0 ? fcntl(shared, F_DUPFD_CLOEXEC, 0) : -1;
  to->ready = true;
  return f;
}

// Raw: binmode ':raw' keeps it, as it keeps :unix below perl's own sources.
const PerlIO_funcs kSourceLayer = {
    sizeof(PerlIO_funcs),
    "krvsource",
    sizeof(SourceLayer),
    PERLIO_K_RAW,
    sourcePushed,
    sourcePopped,
    nullptr,  // Open: made only by sourceHandle, never by name
    PerlIOBase_binmode,
    nullptr,  // Getarg
    sourceFileno,
    sourceDup,
    sourceRead,
    PerlIOBase_unread,
    nullptr,  // Write: read-only
    sourceSeek,
    sourceTell,
    sourceClose,
    PerlIOBase_noop_ok,
    PerlIOBase_noop_fail,
    PerlIOBase_eof,
    PerlIOBase_error,
    PerlIOBase_clearerr,
    PerlIOBase_setlinebuf,
    nullptr,  // Get_base and the rest: the buffering layer above serves them
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// A handle reading bytes (taken over, like naming, also on failure)
// through Perl's buffering layer and nothing else: no `use open`, -C or
// PERL_UNICODE layer decodes a source. Null when Perl has no memory for it.
PerlIO *sourceHandle(pTHX_ std::span<unsigned char> bytes, StandIn *naming) {
  PerlIO *f = PerlIO_allocate(aTHX);
  if (f == nullptr ||
      PerlIO_push(aTHX_ f, PERLIO_FUNCS_CAST(&kSourceLayer), "r", nullptr) == nullptr) {
    std::free(bytes.data());
    releaseStandIn(naming);
    return nullptr;
  }
  auto *layer = PerlIOSelf(f, SourceLayer);
  layer->bytes = bytes.data();
  layer->size = bytes.size();
  layer->position = 0;
  layer->naming = naming;
  if (PerlIO_push(aTHX_ f, PERLIO_FUNCS_CAST(&PerlIO_perlio), "r", nullptr) == nullptr) {
    PerlIO_close(f);
    return nullptr;
  }
  layer->ready = true;
  return f;
}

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
  Belonging belonging = insideInstallation(candidate, fd, shown);
  if (belonging == Belonging::refused) refuseUnreadable(shown);
  if (belonging == Belonging::installation) {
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

// Opens dir/name as Perl's require and do open it, in a folder of @INC or
// by path: ".pmc" before ".pm" (pmc tells which was opened), directories
// passed over (errno EISDIR), candidate the path opened. -1 when nothing is
// there (errno as Perl would leave it); -2 when Perl stops searching here.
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
      if (error != ENOENT && error != ENOTDIR && folderOfInstallation(dir, dirLength)) {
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

// The load by path that the require and do wrap has made ready for the
// hook, under its stand-in name; one per thread, as each runs its own Perl.
struct ReadyLoad {
  StandIn *naming = nullptr;
  std::span<unsigned char> bytes;
  char shown[PATH_MAX] = "";  // the path a refusal names it by
};
thread_local ReadyLoad readyLoad;

void discardReadyLoad() {
  releaseStandIn(readyLoad.naming);
  std::free(readyLoad.bytes.data());
  readyLoad.naming = nullptr;
  readyLoad.bytes = {};
}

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

// Runs the require or do op with the name at the top of the stack, Perl
// searching only the hook.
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

// ---- require and do FILE with names Perl does not search for.

bool searchable(const char *name) {
  if (name[0] == '/') return false;
  if (name[0] == '.' && name[1] == '/') return false;
  if (name[0] == '.' && name[1] == '.' && name[2] == '/') return false;
  return true;
}

// Once Perl reads the file: the load goes by its own name in %INC and in
// its eval context, before any of it can run, fail or ask caller.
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
    if (!inFolderOfInstallation(name)) return original(aTHX);
    return notThere(aTHX_ isDo, name, error);
  }
  char shown[PATH_MAX];
  Belonging belonging = insideInstallation(opened, fd, shown);
  if (belonging == Belonging::refused) refuseUnreadable(shown);
  std::span<unsigned char> bytes;
  if (belonging == Belonging::installation) {
    bytes = checkedSource(fd, shown);
  } else if ((bytes = sourceBytes(fd)).data() == nullptr) {
    // Not a regular file: read by Perl as it reads one, unless it was
    // reached through a folder of DIR.
    close(fd);
    if (inFolderOfInstallation(opened)) refuseUnreadable(shown);
    return original(aTHX);
  }
  close(fd);
  static unsigned long loads = 0;
  char standIn[64];
  std::snprintf(standIn, sizeof standIn, "KRV::VerifiedLoad::%lu", ++loads);
  auto *naming = static_cast<StandIn *>(std::malloc(sizeof(StandIn)));
  if (naming != nullptr) *naming = {copyText(standIn), copyText(name)};
  if (naming == nullptr || naming->standIn == nullptr || naming->name == nullptr) {
    refuseUnreadable(shown);
  }
  discardReadyLoad();
  readyLoad.naming = naming;
  readyLoad.bytes = bytes;
  std::memcpy(readyLoad.shown, shown, sizeof shown);
  *PL_stack_sp = sv_2mortal(newSVpv(standIn, 0));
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
  entryScriptCopy = checkedCopy(fd, shown);
  std::snprintf(entryScriptPath, sizeof entryScriptPath, "%s", script);
  std::snprintf(entryScriptSource, sizeof entryScriptSource, "/proc/self/fd/%d", entryScriptCopy);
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
  if (entryScriptPath[0] != '\0') {
    // The script is read from its copy but keeps its name: $0, __FILE__,
    // warn and die show the real path.
    Safefree(PL_origfilename);
    PL_origfilename = savepv(entryScriptPath);
    CopFILE_free(PL_curcop);
    CopFILE_set(PL_curcop, entryScriptPath);
  }
  // Perl opened the script before it called here and reads it through a
  // descriptor of its own, closed once it has read the script (kept by DATA
  // when there is one, as under perl).
  if (entryScriptCopy >= 0) {
    close(entryScriptCopy);
    entryScriptCopy = -1;
  }
}

}  // namespace verifiedload
