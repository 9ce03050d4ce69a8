// SPDX-License-Identifier: ISC
// Names as shown to a person: control bytes escaped, every other byte kept.
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "common/common.h"

namespace {

struct ShownCase {
  std::string name, shown;
};

const ShownCase kCases[] = {
    {"/opt/krv/lib64/a.so", "/opt/krv/lib64/a.so"},
    {"", ""},
    // UTF-8 and other high bytes are a terminal's to draw, not to obey.
    {"caf\xc3\xa9 \xff.pm", "caf\xc3\xa9 \xff.pm"},
    {"back\\slash", "back\\slash"},
    {"\x1b]0;owned\x07x.so", "\\033]0;owned\\007x.so"},
    {"a\nb", "a\\012b"},
    {"\r\t\x01\x1f\x7f", "\\015\\011\\001\\037\\177"},
    {" ~", " ~"},
};

TEST(VisibleName, ControlBytesAreEscapedAndEveryOtherByteKept) {
  for (const ShownCase &c : kCases) {
    SCOPED_TRACE(c.shown);
    EXPECT_EQ(hasControlByte(c.name), c.name != c.shown);
    EXPECT_EQ(visibleText(c.name), c.shown);
    std::array<char, 64> buffer{};
    const char *shown = visibleName(c.name.c_str(), buffer);
    EXPECT_EQ(std::string(shown), c.shown);
    // A clean name is the caller's own text, not a copy.
    if (c.name == c.shown) {
      EXPECT_EQ(shown, c.name.c_str());
    }
  }
}

TEST(VisibleName, AnEscapedNameIsCutToItsBufferAndNeverOverruns) {
  std::array<char, 12> buffer;
  buffer.fill('#');
  std::string shown = visibleName("ab\x1b\x1b\x1b\x1b", std::span(buffer).first(9));
  // Room for 8 bytes and the null: "ab", one escape, and no half of the next.
  EXPECT_EQ(shown, "ab\\033");
  EXPECT_EQ(std::string(buffer.data() + 9, 3), "###");
}

}  // namespace
