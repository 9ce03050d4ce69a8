// Verified loading's door for XS objects: a wrap of DynaLoader::dl_load_file
// maps an object of the installation, and the libraries of the installation it
// needs, from checked copies.
#include <XSUB.h>
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "runtime/verified_internal.h"

extern "C" void boot_DynaLoader(pTHX_ CV *cv);

namespace verifiedload {

namespace {

XSUBADDR_t originalDlLoadFile = nullptr;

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

void installXsDoor(pTHX) { newXS("DynaLoader::boot_DynaLoader", bootDynaLoaderVerified, __FILE__); }

}  // namespace verifiedload
