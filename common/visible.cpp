// SPDX-License-Identifier: ISC
// Names shown to a person: a control byte in a file name would reach the
// terminal and act there (move the cursor, retitle the window, hide the rest
// of the line), so it is shown as \ooo, as the refusal record has it.
#include <cstdio>
#include <string>

#include "common/common.h"

bool isControlByte(unsigned char byte) { return byte < 0x20 || byte == 0x7f; }

bool hasControlByte(std::string_view text) {
  for (char c : text) {
    if (isControlByte(static_cast<unsigned char>(c))) return true;
  }
  return false;
}

std::size_t appendVisibleByte(char *into, unsigned char byte) {
  if (!isControlByte(byte)) {
    into[0] = static_cast<char>(byte);
    return 1;
  }
  std::snprintf(into, kVisibleByteMax + 1, "\\%03o", byte);
  return kVisibleByteMax;
}

const char *visibleName(const char *name, std::span<char> buffer) {
  if (name == nullptr || !hasControlByte(name) || buffer.empty()) return name;
  std::size_t length = 0;
  for (const char *at = name; *at != '\0' && length + kVisibleByteMax < buffer.size(); ++at) {
    length += appendVisibleByte(buffer.data() + length, static_cast<unsigned char>(*at));
  }
  buffer[length] = '\0';
  return buffer.data();
}

std::string visibleText(std::string_view text) {
  if (!hasControlByte(text)) return std::string(text);
  std::string shown;
  char byte[kVisibleByteMax + 1];
  for (char c : text) shown.append(byte, appendVisibleByte(byte, static_cast<unsigned char>(c)));
  return shown;
}
