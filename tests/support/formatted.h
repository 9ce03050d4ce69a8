// SPDX-License-Identifier: ISC
// Expected output from the product's own texts: what printf would print for
// a format and its values. Apart from the harness, so that the fuzz targets,
// which do not link it, can use it too.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>

namespace krvtest {

// A std::string goes to printf as its characters; anything else as it is.
template <typename T>
auto formatArgument(const T &value) {
  if constexpr (std::is_same_v<T, std::string>) {
    return value.c_str();
  } else {
    return value;
  }
}

// What printf prints for format and its values; through a va_list, so
// that the compiler does not try to bound the output at each call.
inline std::string printedBy(const char *format, ...) {
  va_list values, again;
  va_start(values, format);
  va_copy(again, values);
  int size = std::vsnprintf(nullptr, 0, format, values);
  va_end(values);
  std::string text(size > 0 ? static_cast<std::size_t>(size) + 1 : 1, '\0');
  if (size > 0) std::vsnprintf(text.data(), text.size(), format, again);
  va_end(again);
  text.resize(size > 0 ? static_cast<std::size_t>(size) : 0);
  return size < 0 ? "<bad format>" : text;
}

// What printf(format, args...) prints: the product's texts with their values
// filled in, for expected output.
template <typename... Args>
std::string formatted(const char *format, const Args &...args) {
  return printedBy(format, formatArgument(args)...);
}

// The format with each conversion ("%s", "%d", "%zu"), in order, replaced by
// the next mark: for patterns whose values are matched or filled in later
// ("{T}" for a clock reading). A conversion without a mark stays as it is.
inline std::string withMarks(const char *format, std::initializer_list<std::string_view> marks) {
  std::string text;
  const std::string_view *mark = marks.begin();
  for (const char *at = format; *at != '\0'; ++at) {
    std::size_t length = *at == '%' ? std::strspn(at + 1, "zl") + 2 : 0;
    if (length == 0 || mark == marks.end() || at[length - 1] == '\0') {
      text += *at;
      continue;
    }
    text += *mark++;
    at += length - 1;
  }
  return text;
}

}  // namespace krvtest
