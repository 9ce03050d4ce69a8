// SPDX-License-Identifier: ISC
// Verified loading's door for XS objects: a wrap of DynaLoader::dl_load_file
// maps an object of the installation, and every library it needs, from
// checked copies.
//
// The copies lie in a private folder that only the process's user (root)
// may enter, laid out as DIR is: an object keeps the name of its place in
// DIR there for the life of the process, whatever the application does with
// its descriptors, and its $ORIGIN is a folder of copies. What the loader
// would look for on the object's behalf is resolved here first, in the
// loader's order, and mapped before the object: a library of the
// installation from its checked copy, a library of the system as it is. Each
// then answers to the name the object needs it by, so the loader finds it
// loaded and opens nothing by path.
#include <XSUB.h>
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <limits.h>
#include <link.h>
#include <pthread.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/elf_dynamic.h"
#include "runtime/verified_internal.h"

extern "C" void boot_DynaLoader(pTHX_ CV *cv);

namespace verifiedload {

namespace {

XSUBADDR_t originalDlLoadFile = nullptr;
std::string libraryPathAtStart;  // LD_LIBRARY_PATH as the loader read it at start

// ---- What the loader would look for.

// One object's place in the loader's search: its folder as the loader would
// name it under perl ($ORIGIN), and its DT_RPATH, which the libraries it
// brings in inherit.
struct Level {
  std::string origin;
  std::string rPath;
};

struct Found {
  int fd = -1;
  std::string path;
};

std::string folderOf(const std::string &path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// text with a leading $ORIGIN or ${ORIGIN} put as origin; false for any
// other dynamic string token, which this door does not expand.
bool expandOrigin(std::string_view text, const std::string &origin, std::string *out) {
  for (std::string_view token : {"$ORIGIN", "${ORIGIN}"}) {
    if (text.substr(0, token.size()) == token &&
        (text.size() == token.size() || text[token.size()] == '/')) {
      text.remove_prefix(token.size());
      *out = origin + std::string(text);
      return text.find('$') == std::string_view::npos;
    }
  }
  *out = text.empty() ? "." : std::string(text);
  return text.find('$') == std::string_view::npos;
}

// The loader passes over a file built for another machine and looks on.
bool builtForThisMachine(int fd) {
  Elf64_Ehdr header;
  if (pread(fd, &header, sizeof header, 0) != static_cast<ssize_t>(sizeof header)) return false;
  return std::memcmp(header.e_ident, ELFMAG, SELFMAG) == 0 &&
         header.e_ident[EI_CLASS] == ELFCLASS64 && header.e_machine == EM_X86_64;
}

// The glibc-hwcaps subfolders the loader tries first in every folder, best first.
const std::vector<std::string> &hardwareFolders() {
  static const std::vector<std::string> folders = [] {
    std::vector<std::string> supported;
#if defined(__x86_64__)
    if (__builtin_cpu_supports("x86-64-v4")) supported.push_back("glibc-hwcaps/x86-64-v4/");
    if (__builtin_cpu_supports("x86-64-v3")) supported.push_back("glibc-hwcaps/x86-64-v3/");
    if (__builtin_cpu_supports("x86-64-v2")) supported.push_back("glibc-hwcaps/x86-64-v2/");
#endif
    supported.push_back("");
    return supported;
  }();
  return folders;
}

// The first file name is found as in the folders of list (split at ':' or
// also ';'), each expanded from origin; false when a folder holds a token
// this door cannot expand.
bool searchList(std::string_view list, const std::string &origin, const std::string &name,
                bool semicolons, Found *found) {
  while (found->fd < 0) {
    std::size_t end = list.find_first_of(semicolons ? ":;" : ":");
    std::string folder;
    if (!expandOrigin(list.substr(0, end), origin, &folder)) return false;
    for (const std::string &hardware : hardwareFolders()) {
      std::string candidate = folder + "/" + hardware + name;
      int fd = openForLoad(candidate.c_str());
      if (fd < 0) continue;
      if (isDirectory(fd) || !builtForThisMachine(fd)) {
        close(fd);
        continue;
      }
      *found = {fd, candidate};
      break;
    }
    if (end == std::string_view::npos) break;
    list.remove_prefix(end + 1);
  }
  return true;
}

std::string executableFolder() {
  char path[PATH_MAX];
  ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  return folderOf(std::string(path, length < 0 ? 0 : static_cast<std::size_t>(length)));
}

// Where the loader would find name, needed by the object of names whose
// inherited levels end with its own: DT_RPATH up the chain (unless the
// object has DT_RUNPATH), LD_LIBRARY_PATH, then DT_RUNPATH. Nothing found
// leaves it to the system's cache and folders. False when the object names
// its libraries in a way this door cannot follow.
bool findNeeded(const std::string &name, const DynamicNames &names, const std::vector<Level> &chain,
                Found *found) {
  const std::string &origin = chain.back().origin;
  if (name.find('/') != std::string::npos) {
    std::string path;
    if (!expandOrigin(name, origin, &path)) return false;
    int fd = openForLoad(path.c_str());
    if (fd >= 0) *found = {fd, path};
    return true;
  }
  if (!names.hasRunPath) {
    for (auto level = chain.rbegin(); level != chain.rend() && found->fd < 0; ++level) {
      if (!level->rPath.empty() && !searchList(level->rPath, level->origin, name, false, found)) {
        return false;
      }
    }
  }
  if (found->fd < 0 && !libraryPathAtStart.empty() &&
      !searchList(libraryPathAtStart, executableFolder(), name, true, found)) {
    return false;
  }
  if (found->fd < 0 && names.hasRunPath && !searchList(names.runPath, origin, name, false, found)) {
    return false;
  }
  return true;
}

// ---- Mapping.

// Makes the mapped object answer to name where its soname does not: the
// loader matches a needed name against the names of the objects it has
// mapped before it searches any folder.
bool answerTo(void *handle, const std::string &name) {
  link_map *map = nullptr;
  if (dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) return false;
  void *same = dlopen(name.c_str(), RTLD_LAZY | RTLD_NOLOAD);
  if (same != nullptr) {
    dlclose(same);
    if (same == handle) return true;
  }
  // Kept for good, as the object is.
  map->l_name = strdup(name.c_str());
  return map->l_name != nullptr;
}

int loadMode() {
  // As DynaLoader maps objects: at once only when PERL_DL_NONLAZY asks.
  const char *nonLazy = std::getenv("PERL_DL_NONLAZY");
  return (nonLazy != nullptr && std::atoi(nonLazy) != 0 ? RTLD_NOW : RTLD_LAZY) | RTLD_NODELETE;
}

struct Mapping {
  std::vector<std::string> inProgress;  // real paths of the objects being mapped
  std::string failed;  // a library that would not map: what dl_load_file then reports
};

std::string placeObject(const char *named, int fd, const char *shown, std::vector<Level> &chain,
                        Mapping &mapping);

// Maps each library the object of names needs before it, as the loader
// would find it; a library of the installation from its checked copy.
void mapNeeded(const DynamicNames &names, std::vector<Level> &chain, const char *shownObject,
               Mapping &mapping) {
  for (std::string_view view : names.needed) {
    if (!mapping.failed.empty()) return;
    // The loader matches the name as the object records it, tokens and all,
    // against the objects it has mapped, before it expands or searches.
    std::string name(view);
    void *loaded = dlopen(name.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    if (loaded != nullptr) {
      dlclose(loaded);
      continue;
    }
    Found found;
    if (!findNeeded(name, names, chain, &found)) refuseUnreadable(shownObject);
    if (found.fd < 0) continue;  // the system's cache and folders
    char shown[PATH_MAX];
    Belonging belonging = insideInstallation(found.path.c_str(), found.fd, shown);
    if (belonging == Belonging::refused) refuseUnreadable(shown);
    std::string mapped;
    if (belonging == Belonging::installation) {
      mapped = placeObject(found.path.c_str(), found.fd, shown, chain, mapping);
    } else {
      // The system's: the very file the search found, by its own path, so
      // that a link of DIR that led there cannot be changed before the
      // loader would open it.
      mapped = shown;
      close(found.fd);
    }
    if (!mapping.failed.empty()) return;
    void *handle = dlopen(mapped.c_str(), loadMode());
    if (handle == nullptr) {
      mapping.failed = mapped;
      return;
    }
    if (!answerTo(handle, name)) refuseUnreadable(shown);
  }
}

// The checked copy of the object of the installation open as fd (closed
// here), in the private folder, with every library it needs mapped; its path
// there. Libraries that need each other in a loop are refused: one of them
// would have to be left to the loader to find.
std::string placeObject(const char *named, int fd, const char *shown, std::vector<Level> &chain,
                        Mapping &mapping) {
  char real[PATH_MAX];
  realPathOf(fd, real);
  for (const std::string &busy : mapping.inProgress) {
    if (busy == real) refuseUnreadable(shown);
  }
  if (!makePrivateFolder()) {
    close(fd);
    refuseUnreadable(shown);
  }
  std::string relative = relativeToInstallation(real);
  if (relative.empty()) refuseUnreadable(shown);
  std::string placed = privateFolderPath() + "/" + relative;
  int copy = checkedCopy(fd, shown);
  if (!publish(copy, placed)) refuseUnreadable(shown);
  struct stat status;
  void *bytes = MAP_FAILED;
  if (fstat(copy, &status) == 0 && status.st_size > 0) {
    bytes = mmap(nullptr, static_cast<std::size_t>(status.st_size), PROT_READ, MAP_SHARED, copy, 0);
  }
  close(copy);
  if (bytes == MAP_FAILED) refuseUnreadable(shown);
  auto size = static_cast<std::size_t>(status.st_size);
  DynamicNames names;
  ElfRead read = readDynamicNames({static_cast<const unsigned char *>(bytes), size}, &names);
  if (read != ElfRead::read) refuseUnreadable(shown);
  char absolute[PATH_MAX];
  if (!absoluteName(named, absolute)) refuseUnreadable(shown);
  chain.push_back({folderOf(absolute), std::string(names.rPath)});
  mapping.inProgress.push_back(real);
  mapNeeded(names, chain, shown, mapping);
  mapping.inProgress.pop_back();
  chain.pop_back();
  munmap(bytes, size);
  return placed;
}

// Maps an object of the installation from its checked copy in the private
// folder; others load as they are.
void verifiedDlLoadFile(pTHX_ CV *cv) {
  // The original pops the mark; only look at the arguments here.
  I32 ax = *PL_markstack_ptr + 1;
  if (PL_stack_sp - PL_stack_base >= ax) {
    // Interpreters on other threads load too; the folder and the names the
    // loader knows are the process's.
    static pthread_mutex_t mapping = PTHREAD_MUTEX_INITIALIZER;
    pthread_mutex_lock(&mapping);
    const char *path = SvPV_nolen(PL_stack_base[ax]);
    int fd = openForLoad(path);
    // An object of the installation that is not there now must not be
    // mapped by path should it be back when the loader looks.
    if (fd < 0 && inFolderOfInstallation(path)) refuseUnreadable(path);
    char shown[PATH_MAX];
    Belonging belonging = fd < 0 ? Belonging::system : insideInstallation(path, fd, shown);
    if (belonging == Belonging::refused) refuseUnreadable(shown);
    if (belonging == Belonging::installation) {
      std::vector<Level> chain;
      Mapping loading;
      std::string placed = placeObject(path, fd, shown, chain, loading);
      // A library that would not map is what the loader reports, by its copy's name.
      const std::string &load = loading.failed.empty() ? placed : loading.failed;
      PL_stack_base[ax] = sv_2mortal(newSVpv(load.c_str(), 0));
    } else if (fd >= 0) {
      close(fd);
    }
    pthread_mutex_unlock(&mapping);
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

// LD_LIBRARY_PATH as the process was started with it: the loader read it
// then, whatever the application sets later. Ignored in secure mode, as the
// loader ignores it.
std::string libraryPathOfStart() {
  if (getauxval(AT_SECURE) != 0) return "";
  int fd = open("/proc/self/environ", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  std::string environment;
  char buffer[4096];
  for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) > 0;) environment.append(buffer, got);
  close(fd);
  constexpr std::string_view kName = "LD_LIBRARY_PATH=";
  for (std::size_t at = 0; at < environment.size();) {
    std::size_t end = environment.find('\0', at);
    if (end == std::string::npos) end = environment.size();
    std::string_view entry(environment.data() + at, end - at);
    if (entry.substr(0, kName.size()) == kName) return std::string(entry.substr(kName.size()));
    at = end + 1;
  }
  return "";
}

}  // namespace

void installXsDoor(pTHX) {
  if (libraryPathAtStart.empty()) libraryPathAtStart = libraryPathOfStart();
  newXS("DynaLoader::boot_DynaLoader", bootDynaLoaderVerified, __FILE__);
}

}  // namespace verifiedload
