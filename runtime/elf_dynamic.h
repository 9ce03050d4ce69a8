// SPDX-License-Identifier: ISC
// The names in an ELF object's dynamic section that decide what the dynamic
// loader maps with it: the libraries it needs, where it looks for them and
// its own soname. Read from the object's bytes as the loader sees them once
// mapped. Outside bytes: anything this reading cannot make sure of is
// malformed, and a load of a malformed object of the installation is refused.
// Apart from Perl, so that a fuzz target can take it alone.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

struct DynamicNames {
  std::vector<std::string_view> needed;  // DT_NEEDED in order; views into the bytes
  std::string_view runPath;              // DT_RUNPATH, when hasRunPath
  std::string_view rPath;                // DT_RPATH, when hasRPath
  std::string_view soname;               // DT_SONAME, or empty
  bool hasRunPath = false;
  bool hasRPath = false;
};

enum class ElfRead { read, malformed };

/// Reads the dynamic names of the 64-bit little-endian ELF object in bytes
/// into *names; an object without a dynamic section reads as needing
/// nothing. Returns malformed, and leaves *names empty, for anything else.
[[nodiscard]] ElfRead readDynamicNames(std::span<const unsigned char> bytes, DynamicNames *names);
