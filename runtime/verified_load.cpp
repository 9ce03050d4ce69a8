// Verified loading. The sweep checks the installation's files by name before
// the application starts; Perl and the dynamic loader would open them again
// by path later, when they may have changed. Here every file inside the
// installation is read once into a sealed memory file, its bytes are checked
// by the launcher, and Perl or the loader then reads that memory file.
//
// Three doors reach every load: an @INC hook kept first on @INC (names Perl
// searches for), a wrap of the require and do ops (absolute and "./" names,
// which no hook sees), and a wrap of DynaLoader::dl_load_file (XS objects).
#include "runtime/verified_load.h"

#include <XSUB.h>
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "krv_settings.h"

extern "C" void boot_DynaLoader(pTHX_ CV *cv);

namespace {

// The launcher's exported check (integrity/integrity.h: krvverifyloaded).
using LoadCheck = int (*)(const char *path, int fd, long offset, void (*beforeExit)());

// Process-wide, set once before the interpreter starts and only read later.
LoadCheck loadCheck = nullptr;
const char *installationDir = nullptr;  // the launcher's myResolvedPath, ending in "/"
std::size_t installationDirLength = 0;
char entryScriptPath[PATH_MAX];  // set when the script runs from its memory copy
char entryScriptSource[32];
Perl_ppaddr_t originalRequire = nullptr;
Perl_ppaddr_t originalDoFile = nullptr;
XSUBADDR_t originalDlLoadFile = nullptr;

constexpr unsigned kSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL;
// MFD_EXEC (Linux 6.3): lets a system that makes memory files non-executable
// by default still map an XS object from one. Older kernels refuse the flag.
constexpr unsigned kMemoryFileExec = 0x0010U;
constexpr std::size_t kCopyPiece = 1024 * 1024;

bool verifiedLoadingOn() {
  if (!KRV_VERIFIED_LOADING) return false;
  if (loadCheck != nullptr) return true;
  // Only the launcher exports these: under any other caller, nothing changes.
  void *check = dlsym(RTLD_DEFAULT, "krvverifyloaded");
  auto **dir = static_cast<char **>(dlsym(RTLD_DEFAULT, "myResolvedPath"));
  if (check == nullptr || dir == nullptr || *dir == nullptr || **dir != '/') return false;
  installationDir = *dir;
  installationDirLength = std::strlen(installationDir);
  loadCheck = reinterpret_cast<LoadCheck>(check);
  return true;
}

// Perl's own buffered output goes out before a refusal's message.
void flushPerlOutput() {
  auto *my_perl = static_cast<PerlInterpreter *>(PERL_GET_THX);
  if (my_perl != nullptr) PerlIO_flush(nullptr);  // none yet for the entry script
}

void verify(const char *path, int fd, long offset) {
  (void)loadCheck(path, fd, offset, flushPerlOutput);
}

[[noreturn]] void refuseUnreadable(const char *path) {
  (void)loadCheck(path, -1, 0, flushPerlOutput);
  std::abort();  // the check never returns for a file it cannot read
}

bool writeAll(int fd, const char *data, std::size_t size) {
  while (size > 0) {
    ssize_t wrote = write(fd, data, size);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    data += wrote;
    size -= static_cast<std::size_t>(wrote);
  }
  return true;
}

// The kernel copies: no buffer here, and the bytes never pass through this
// process before they are sealed. At most size bytes, the file's size when it
// was opened: a writer that keeps extending it cannot hold the load, and what
// it added is not in the copy that is checked.
bool copyAll(int from, int to, off_t size) {
  while (size > 0) {
    ssize_t sent = sendfile(to, from, nullptr, std::min<off_t>(size, kCopyPiece));
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0) return false;
    if (sent == 0) return true;
    size -= sent;
  }
  return true;
}

// A sealed memory file holding prefix and then the rest of the open file
// source, up to size bytes; -1 on failure. Once sealed nobody, root
// included, can change it.
int sealedCopy(int source, off_t size, const char *prefix) {
  int copy = memfd_create("krv-load", MFD_CLOEXEC | MFD_ALLOW_SEALING | kMemoryFileExec);
  if (copy < 0 && errno == EINVAL) copy = memfd_create("krv-load", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (copy < 0) return -1;
  if (writeAll(copy, prefix, std::strlen(prefix)) && copyAll(source, copy, size) &&
      fcntl(copy, F_ADD_SEALS, kSeals) == 0 && lseek(copy, 0, SEEK_SET) == 0) {
    return copy;
  }
  close(copy);
  return -1;
}

// The path of the file open as fd, as the kernel names it; "" when unknown.
void realPathOf(int fd, char (&path)[PATH_MAX]) {
  char link[32];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t length = readlink(link, path, sizeof path - 1);
  path[length < 0 ? 0 : length] = '\0';
}

bool underInstallation(const char *path) {
  return std::strncmp(path, installationDir, installationDirLength) == 0;
}

// Whether the file open as fd belongs to the installation: the name it was
// opened by lies in it (a link inside the installation to a file elsewhere
// is the installation's code too), or the file itself does. A name that
// leaves the installation through ".." does not count. shown gets the path
// to name the file by in a refusal: the absolute name, or the file's own
// path when only that lies in the installation.
bool insideInstallation(const char *named, int fd, char (&shown)[PATH_MAX]) {
  char cwd[PATH_MAX] = "";
  if (named[0] != '/' && getcwd(cwd, sizeof cwd) == nullptr) cwd[0] = '\0';
  while (cwd[0] != '\0' && named[0] == '.' && named[1] == '/') named += 2;
  int length = std::snprintf(shown, sizeof shown, "%s%s%s", cwd, cwd[0] != '\0' ? "/" : "", named);
  bool lexical =
      length > 0 && static_cast<std::size_t>(length) < sizeof shown && underInstallation(shown);
  for (const char *dots = std::strstr(shown, "/.."); lexical && dots != nullptr;
       dots = std::strstr(dots + 1, "/..")) {
    if (dots[3] == '/' || dots[3] == '\0') lexical = false;
  }
  if (lexical) return true;
  realPathOf(fd, shown);
  return underInstallation(shown);
}

// Copies the open file fd (closed here) into a checked memory file, behind
// prefix; a failure ends the process.
int checkedCopy(int fd, const char *shown, const char *prefix) {
  struct stat status;
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    close(fd);
    refuseUnreadable(shown);  // a FIFO or device inside the installation is never read
  }
  int copy = sealedCopy(fd, status.st_size, prefix);
  close(fd);
  if (copy < 0) refuseUnreadable(shown);
  verify(shown, copy, static_cast<long>(std::strlen(prefix)));
  return copy;
}

int openForLoad(const char *path) { return open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK); }

bool isDirectory(int fd) {
  struct stat status;
  return fstat(fd, &status) == 0 && S_ISDIR(status.st_mode);
}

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
  if (insideInstallation(candidate, fd, shown))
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
  if (isDirectory(fd) || !insideInstallation(name, fd, shown)) {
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

// ---- XS objects.

// A loaded object's name in the dynamic section of an ELF file: the
// libraries it needs and the folders it names for them, read from the
// checked copy. Anything malformed reads as nothing needed.
struct DynamicNames {
  const char *strings = nullptr;  // the string table, inside the mapping
  std::size_t stringsSize = 0;
  std::size_t needed[32];  // offsets into strings
  int neededCount = 0;
  std::size_t runPath = SIZE_MAX;
};

bool fileOffset(const Elf64_Ehdr *header, std::size_t size, Elf64_Addr address,
                std::size_t *offset) {
  auto *segments = reinterpret_cast<const Elf64_Phdr *>(
      reinterpret_cast<const unsigned char *>(header) + header->e_phoff);
  for (int i = 0; i < header->e_phnum; ++i) {
    const Elf64_Phdr &segment = segments[i];
    if (segment.p_type == PT_LOAD && address >= segment.p_vaddr &&
        address - segment.p_vaddr < segment.p_filesz) {
      *offset = segment.p_offset + (address - segment.p_vaddr);
      return *offset < size;
    }
  }
  return false;
}

DynamicNames dynamicNames(const unsigned char *bytes, std::size_t size) {
  DynamicNames names;
  auto *header = reinterpret_cast<const Elf64_Ehdr *>(bytes);
  if (size < sizeof *header || std::memcmp(header->e_ident, ELFMAG, SELFMAG) != 0 ||
      header->e_ident[EI_CLASS] != ELFCLASS64 || header->e_phentsize != sizeof(Elf64_Phdr) ||
      header->e_phoff > size || (size - header->e_phoff) / sizeof(Elf64_Phdr) < header->e_phnum) {
    return names;
  }
  auto *segments = reinterpret_cast<const Elf64_Phdr *>(bytes + header->e_phoff);
  const Elf64_Dyn *dynamic = nullptr;
  std::size_t entries = 0;
  for (int i = 0; i < header->e_phnum; ++i) {
    if (segments[i].p_type != PT_DYNAMIC || segments[i].p_offset > size) continue;
    dynamic = reinterpret_cast<const Elf64_Dyn *>(bytes + segments[i].p_offset);
    entries = std::min<std::size_t>(segments[i].p_filesz, size - segments[i].p_offset) /
              sizeof(Elf64_Dyn);
  }
  std::size_t stringsOffset = 0;
  for (std::size_t i = 0; i < entries && dynamic[i].d_tag != DT_NULL; ++i) {
    const Elf64_Dyn &entry = dynamic[i];
    if (entry.d_tag == DT_STRTAB && !fileOffset(header, size, entry.d_un.d_ptr, &stringsOffset)) {
      return DynamicNames{};
    }
    if (entry.d_tag == DT_STRSZ) names.stringsSize = entry.d_un.d_val;
    if (entry.d_tag == DT_NEEDED && names.neededCount < 32) {
      names.needed[names.neededCount++] = entry.d_un.d_val;
    }
    // RUNPATH wins over RPATH for the loader too.
    if (entry.d_tag == DT_RUNPATH || (entry.d_tag == DT_RPATH && names.runPath == SIZE_MAX)) {
      names.runPath = entry.d_un.d_val;
    }
  }
  if (stringsOffset == 0 || names.stringsSize > size - stringsOffset) return DynamicNames{};
  names.strings = reinterpret_cast<const char *>(bytes + stringsOffset);
  return names;
}

// The string at offset of names, or null when it does not end inside the table.
const char *dynamicString(const DynamicNames &names, std::size_t offset) {
  if (names.strings == nullptr || offset >= names.stringsSize) return nullptr;
  if (std::memchr(names.strings + offset, '\0', names.stringsSize - offset) == nullptr)
    return nullptr;
  return names.strings + offset;
}

int mapCheckedObject(const char *shown, int fd, int depth);

// A library the object at shown needs and finds through its own folders
// ($ORIGIN): when the first it would find lies in the installation, it is
// mapped first from a checked copy, so that the loader finds it loaded by
// its name and never opens it by path, which for a copy it could not
// resolve anyway ($ORIGIN of a memory file is /proc/PID/fd).
void mapDependency(const char *shown, const char *needed, const char *runPath, int depth) {
  if (std::strchr(needed, '/') != nullptr) return;
  void *loaded = dlopen(needed, RTLD_LAZY | RTLD_NOLOAD);
  if (loaded != nullptr) {
    dlclose(loaded);
    return;
  }
  const char *slash = std::strrchr(shown, '/');
  int originLength = slash == nullptr ? 0 : static_cast<int>(slash - shown);
  for (const char *folder = runPath; folder != nullptr && *folder != '\0';) {
    const char *end = std::strchr(folder, ':');
    int length = static_cast<int>(end == nullptr ? std::strlen(folder) : end - folder);
    char candidate[PATH_MAX];
    int written = -1;
    if (std::strncmp(folder, "$ORIGIN", 7) == 0) {
      written = std::snprintf(candidate, sizeof candidate, "%.*s%.*s/%s", originLength, shown,
                              length - 7, folder + 7, needed);
    } else if (std::strncmp(folder, "${ORIGIN}", 9) == 0) {
      written = std::snprintf(candidate, sizeof candidate, "%.*s%.*s/%s", originLength, shown,
                              length - 9, folder + 9, needed);
    } else {
      written = std::snprintf(candidate, sizeof candidate, "%.*s/%s", length, folder, needed);
    }
    folder = end == nullptr ? nullptr : end + 1;
    if (written < 0 || static_cast<std::size_t>(written) >= sizeof candidate) continue;
    int fd = openForLoad(candidate);
    if (fd < 0) continue;
    char found[PATH_MAX];
    if (!insideInstallation(candidate, fd, found)) {
      close(fd);
      return;  // the loader takes this one, outside the installation, as before
    }
    int copy = mapCheckedObject(found, fd, depth + 1);
    char copyName[32];
    std::snprintf(copyName, sizeof copyName, "/proc/self/fd/%d", copy);
    // Kept loaded for good, like the object that needs it.
    (void)dlopen(copyName, RTLD_LAZY);
    return;
  }
}

// The checked copy of the object open as fd (closed here), its own
// dependencies in the installation mapped first.
int mapCheckedObject(const char *shown, int fd, int depth) {
  int copy = checkedCopy(fd, shown, "");
  struct stat status;
  if (depth > 8 || fstat(copy, &status) != 0 || status.st_size == 0) return copy;
  auto size = static_cast<std::size_t>(status.st_size);
  void *mapped = mmap(nullptr, size, PROT_READ, MAP_SHARED, copy, 0);
  if (mapped == MAP_FAILED) return copy;
  DynamicNames names = dynamicNames(static_cast<const unsigned char *>(mapped), size);
  const char *runPath = names.runPath == SIZE_MAX ? nullptr : dynamicString(names, names.runPath);
  for (int i = 0; runPath != nullptr && i < names.neededCount; ++i) {
    const char *needed = dynamicString(names, names.needed[i]);
    if (needed != nullptr) mapDependency(shown, needed, runPath, depth);
  }
  munmap(mapped, size);
  return copy;
}

// Maps an object of the installation from its checked copy. The copy stays
// open for good: the loader knows an object by its name, and a name used
// again would silently give the earlier object.
void verifiedDlLoadFile(pTHX_ CV *cv) {
  // The original pops the mark; only look at the arguments here.
  I32 ax = *PL_markstack_ptr + 1;
  if (PL_stack_sp - PL_stack_base >= ax) {
    const char *path = SvPV_nolen(PL_stack_base[ax]);
    int fd = openForLoad(path);
    char shown[PATH_MAX];
    if (fd >= 0 && insideInstallation(path, fd, shown)) {
      int copy = mapCheckedObject(shown, fd, 0);
      char copyName[32];
      std::snprintf(copyName, sizeof copyName, "/proc/self/fd/%d", copy);
      PL_stack_base[ax] = sv_2mortal(newSVpv(copyName, 0));
    } else if (fd >= 0) {
      close(fd);
    }
  }
  originalDlLoadFile(aTHX_ cv);
}

void bootDynaLoaderVerified(pTHX_ CV *cv) {
  boot_DynaLoader(aTHX_ cv);
  CV *load = get_cv("DynaLoader::dl_load_file", 0);
  // In place, so that every name bound to it already goes through here too.
  if (load != nullptr && CvISXSUB(load) && CvXSUB(load) != verifiedDlLoadFile) {
    originalDlLoadFile = CvXSUB(load);
    CvXSUB(load) = verifiedDlLoadFile;
  }
}

}  // namespace

namespace {

const char *verifiedEntryScript(const char *script) {
  if (!verifiedLoadingOn()) return script;
  int fd = openForLoad(script);
  if (fd < 0) refuseUnreadable(script);
  char shown[PATH_MAX];
  if (!insideInstallation(script, fd, shown)) {
    close(fd);
    return script;
  }
  int copy = checkedCopy(fd, shown, "");
  std::snprintf(entryScriptPath, sizeof entryScriptPath, "%s", script);
  std::snprintf(entryScriptSource, sizeof entryScriptSource, "/proc/self/fd/%d", copy);
  return entryScriptSource;
}

}  // namespace

char **verifiedArguments(int argc, char **argv) {
  auto **arguments = static_cast<char **>(std::malloc((argc + 1) * sizeof(char *)));
  if (arguments == nullptr) return nullptr;
  std::memcpy(arguments, argv, argc * sizeof(char *));
  arguments[argc] = nullptr;
  arguments[1] = const_cast<char *>(verifiedEntryScript(argv[1]));
  return arguments;
}

void installVerifiedLoading(pTHX) {
  if (!verifiedLoadingOn()) return;
  // The table of op functions is the process's; every interpreter shares it.
  if (originalRequire == nullptr) {
    originalRequire = PL_ppaddr[OP_REQUIRE];
    originalDoFile = PL_ppaddr[OP_DOFILE];
    PL_ppaddr[OP_REQUIRE] = verifiedRequireOrDo;
    PL_ppaddr[OP_DOFILE] = verifiedRequireOrDo;
  }
  newXS("DynaLoader::boot_DynaLoader", bootDynaLoaderVerified, __FILE__);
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
