// SPDX-License-Identifier: ISC
// Any bytes as an XS object's ELF file: the dynamic names read from them
// are views of those bytes, each a whole string of the file, the same
// wherever in memory the bytes lie; what cannot be read is malformed and
// reads as nothing, which the XS door turns into a refusal.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/support.h"
#include "runtime/elf_dynamic.h"

namespace {

bool inside(std::string_view view, const std::vector<unsigned char> &bytes) {
  auto *begin = reinterpret_cast<const char *>(bytes.data());
  // A whole string: it ends at a NUL of the file and holds none.
  return view.data() >= begin && view.data() + view.size() < begin + bytes.size() &&
         view.data()[view.size()] == '\0' && view.find('\0') == std::string_view::npos;
}

std::vector<std::string> flattened(const DynamicNames &names) {
  std::vector<std::string> texts(names.needed.begin(), names.needed.end());
  texts.push_back(std::string(names.runPath) + (names.hasRunPath ? "+" : "-"));
  texts.push_back(std::string(names.rPath) + (names.hasRPath ? "+" : "-"));
  texts.push_back(std::string(names.soname));
  return texts;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  // The door reads a page-aligned mapping; an allocation is aligned as well.
  std::vector<unsigned char> bytes(data, data + size);
  DynamicNames names;
  ElfRead read = readDynamicNames(bytes, &names);
  if (read == ElfRead::malformed) {
    FUZZ_CHECK(names.needed.empty() && names.runPath.empty() && names.rPath.empty() &&
                   names.soname.empty() && !names.hasRunPath && !names.hasRPath,
               "a malformed object reads as needing something");
    return 0;
  }
  for (std::string_view needed : names.needed) {
    FUZZ_CHECK(!needed.empty() && inside(needed, bytes), std::string(needed));
  }
  for (std::string_view text : {names.runPath, names.rPath, names.soname}) {
    FUZZ_CHECK(text.empty() || inside(text, bytes), std::string(text));
  }
  FUZZ_CHECK(names.hasRunPath || names.runPath.empty(), "a RUNPATH without its tag");
  FUZZ_CHECK(names.hasRPath || names.rPath.empty(), "an RPATH without its tag");
  // The same bytes elsewhere read the same.
  std::vector<unsigned char> moved(bytes.size() + 64);
  std::memcpy(moved.data() + 64, bytes.data(), bytes.size());
  std::vector<unsigned char> again(moved.begin() + 64, moved.end());
  DynamicNames second;
  FUZZ_CHECK(readDynamicNames(again, &second) == ElfRead::read, "read once, malformed once");
  FUZZ_CHECK(flattened(second) == flattened(names), "the same bytes read differently");
  return 0;
}
