// SPDX-License-Identifier: ISC
// The in-memory source handle a checked source of the installation reaches
// Perl's compiler through: a layer of its own over the checked bytes, with
// Perl's buffering above it.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <span>

#include "loadfolder/loadfolder.h"
#include "runtime/verified_internal.h"

#include <XSUB.h>
#include <perliol.h>

namespace verifiedload {

void releaseStandIn(StandIn *load) {
  if (load == nullptr) return;
  std::free(load->standIn);
  std::free(load->name);
  std::free(load);
}

namespace {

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

}  // namespace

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

}  // namespace verifiedload
