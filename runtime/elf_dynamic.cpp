// SPDX-License-Identifier: ISC
// Reading an ELF object's dynamic names from its bytes, checked at every step.
#include "runtime/elf_dynamic.h"

#include <elf.h>

#include <cstdint>
#include <cstring>
#include <optional>

namespace {

// The loader maps segments in pages; a segment's first page starts below it.
constexpr std::uint64_t kPage = 4096;

struct Object {
  std::span<const unsigned char> bytes;
  const Elf64_Phdr *segments;
  std::size_t segmentCount;
};

// Where the size bytes at address lie in the file, as the loader maps the
// object: the last loadable segment whose pages reach the range decides
// (later mappings cover earlier ones), and it must hold all of it from the
// file, not from zero-filled memory.
std::optional<std::uint64_t> fileOffset(const Object &object, std::uint64_t address,
                                        std::uint64_t size) {
  if (address > UINT64_MAX - size) return std::nullopt;
  const Elf64_Phdr *owner = nullptr;
  for (std::size_t i = 0; i < object.segmentCount; ++i) {
    const Elf64_Phdr &segment = object.segments[i];
    if (segment.p_type != PT_LOAD) continue;
    std::uint64_t start = segment.p_vaddr & ~(kPage - 1);
    std::uint64_t end = segment.p_vaddr + segment.p_memsz;
    if (address < end && address + size > start) owner = &segment;
  }
  if (owner == nullptr) return std::nullopt;
  std::uint64_t start = owner->p_vaddr & ~(kPage - 1);
  std::uint64_t lead = owner->p_vaddr - start;
  if (address < start || address + size > owner->p_vaddr + owner->p_filesz ||
      owner->p_offset < lead) {
    return std::nullopt;
  }
  std::uint64_t offset = owner->p_offset - lead + (address - start);
  if (offset > object.bytes.size() || size > object.bytes.size() - offset) return std::nullopt;
  return offset;
}

bool segmentsSound(const Object &object) {
  for (std::size_t i = 0; i < object.segmentCount; ++i) {
    const Elf64_Phdr &segment = object.segments[i];
    if (segment.p_type != PT_LOAD) continue;
    if (segment.p_filesz > segment.p_memsz || segment.p_vaddr > UINT64_MAX - segment.p_memsz ||
        segment.p_offset > object.bytes.size() ||
        segment.p_filesz > object.bytes.size() - segment.p_offset ||
        (segment.p_vaddr - segment.p_offset) % kPage != 0) {
      return false;
    }
  }
  return true;
}

// The program headers of a 64-bit little-endian ELF file, or nothing.
std::optional<Object> objectOf(std::span<const unsigned char> bytes) {
  Elf64_Ehdr header;
  if (bytes.size() < sizeof header) return std::nullopt;
  std::memcpy(&header, bytes.data(), sizeof header);
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
      header.e_ident[EI_DATA] != ELFDATA2LSB || header.e_phentsize != sizeof(Elf64_Phdr) ||
      header.e_phnum == PN_XNUM || header.e_phoff > bytes.size() ||
      (bytes.size() - header.e_phoff) / sizeof(Elf64_Phdr) < header.e_phnum ||
      header.e_phoff % alignof(Elf64_Phdr) != 0) {
    return std::nullopt;
  }
  Object object{bytes, reinterpret_cast<const Elf64_Phdr *>(bytes.data() + header.e_phoff),
                header.e_phnum};
  // The bytes come from a mapping, which is page-aligned; the fuzz target
  // hands over its own, which need not be.
  if (reinterpret_cast<std::uintptr_t>(object.segments) % alignof(Elf64_Phdr) != 0) {
    return std::nullopt;
  }
  if (!segmentsSound(object)) return std::nullopt;
  return object;
}

// The string at offset of the table, which must end inside it.
std::optional<std::string_view> stringAt(std::string_view table, std::uint64_t offset) {
  if (offset >= table.size()) return std::nullopt;
  std::size_t end = table.find('\0', offset);
  if (end == std::string_view::npos) return std::nullopt;
  return table.substr(offset, end - offset);
}

struct Tags {
  std::vector<std::uint64_t> needed;
  std::optional<std::uint64_t> strtab, strsz, runPath, rPath, soname;
};

struct KeptTag {
  Elf64_Sxword tag;
  std::optional<std::uint64_t> Tags::*slot;
};
constexpr KeptTag kKept[] = {{DT_STRTAB, &Tags::strtab},
                             {DT_STRSZ, &Tags::strsz},
                             {DT_RUNPATH, &Tags::runPath},
                             {DT_RPATH, &Tags::rPath},
                             {DT_SONAME, &Tags::soname}};

// The tags of the dynamic array at address, up to DT_NULL, which the file
// must hold: the loader reads on until it meets one.
std::optional<Tags> tagsAt(const Object &object, std::uint64_t address) {
  Tags tags;
  for (std::uint64_t at = address;; at += sizeof(Elf64_Dyn)) {
    std::optional<std::uint64_t> offset = fileOffset(object, at, sizeof(Elf64_Dyn));
    if (!offset) return std::nullopt;
    Elf64_Dyn entry;
    std::memcpy(&entry, object.bytes.data() + *offset, sizeof entry);
    if (entry.d_tag == DT_NULL) return tags;
    if (entry.d_tag == DT_NEEDED) tags.needed.push_back(entry.d_un.d_val);
    // As the loader keeps them: the last of each.
    for (const auto &[tag, slot] : kKept) {
      if (entry.d_tag == tag) tags.*slot = entry.d_un.d_val;
    }
  }
}

bool namesFrom(const Object &object, const Tags &tags, DynamicNames *names) {
  bool anyName = !tags.needed.empty() || tags.runPath || tags.rPath || tags.soname;
  if (!anyName) return true;
  if (!tags.strtab || !tags.strsz) return false;
  std::optional<std::uint64_t> offset = fileOffset(object, *tags.strtab, *tags.strsz);
  if (!offset) return false;
  std::string_view table(reinterpret_cast<const char *>(object.bytes.data() + *offset),
                         *tags.strsz);
  for (std::uint64_t needed : tags.needed) {
    std::optional<std::string_view> name = stringAt(table, needed);
    if (!name || name->empty()) return false;
    names->needed.push_back(*name);
  }
  auto put = [&](const std::optional<std::uint64_t> &tag, std::string_view *into) {
    if (!tag) return true;
    std::optional<std::string_view> text = stringAt(table, *tag);
    if (text) *into = *text;
    return text.has_value();
  };
  names->hasRunPath = tags.runPath.has_value();
  names->hasRPath = tags.rPath.has_value();
  return put(tags.runPath, &names->runPath) && put(tags.rPath, &names->rPath) &&
         put(tags.soname, &names->soname);
}

}  // namespace

ElfRead readDynamicNames(std::span<const unsigned char> bytes, DynamicNames *names) {
  *names = DynamicNames{};
  std::optional<Object> object = objectOf(bytes);
  if (!object) return ElfRead::malformed;
  // The loader takes the last dynamic segment.
  const Elf64_Phdr *dynamic = nullptr;
  for (std::size_t i = 0; i < object->segmentCount; ++i) {
    if (object->segments[i].p_type == PT_DYNAMIC) dynamic = &object->segments[i];
  }
  if (dynamic == nullptr) return ElfRead::read;
  std::optional<Tags> tags = tagsAt(*object, dynamic->p_vaddr);
  if (!tags || !namesFrom(*object, *tags, names)) {
    *names = DynamicNames{};
    return ElfRead::malformed;
  }
  return ElfRead::read;
}
