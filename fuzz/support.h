// SPDX-License-Identifier: ISC
// Shared pieces of the fuzz targets: invariant checks that abort, capture of
// standard output, a trap for the exits the launcher takes by design, and the
// splitting of raw input into NUL-separated texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace krvfuzz {

/// Reports the broken invariant on standard error and aborts, so that both
/// libFuzzer and the replay see a crash.
[[noreturn]] void fail(const char *condition, const char *file, int line,
                       const std::string &detail);

#define FUZZ_CHECK(condition, detail)                                        \
  do {                                                                       \
    if (!(condition)) krvfuzz::fail(#condition, __FILE__, __LINE__, detail); \
  } while (0)

/// Sends standard output into a fixed block of memory while it lives; text()
/// ends the capture. Unbuffered, so that writing allocates nothing.
class StdoutCapture {
 public:
  StdoutCapture();
  ~StdoutCapture();
  StdoutCapture(const StdoutCapture &) = delete;
  StdoutCapture &operator=(const StdoutCapture &) = delete;
  std::string text();

 private:
  std::FILE *saved_ = nullptr;
  std::FILE *memory_ = nullptr;
};

/// Room for what one run may print: a caller argument prints its marked copy
/// once for each dropped byte, so inputs are bounded to keep that in here.
inline constexpr std::size_t kCaptureSize = 24u << 20;

/// Runs call(context); when it ends the process with exit, the exit is caught
/// and its status returned instead. The frames between here and the exit must
/// hold nothing that needs destroying: the launcher's joining, environment and
/// argument code hold only plain values.
std::optional<int> runTrapped(void (*call)(void *), void *context);

template <class Body>
std::optional<int> exitStatusOf(Body &&body) {
  return runTrapped([](void *context) { (*static_cast<Body *>(context))(); }, &body);
}

/// Releases, when it ends, every block allocated while it lived and not yet
/// released: what the launcher keeps on purpose when it ends by design, which
/// the trapped exit leaves unreachable. Put it around the trapped call only,
/// and dismiss it when the call returned.
/// Does nothing without AddressSanitizer, which is what tells it of blocks.
struct ExitLeftovers {
  ExitLeftovers();
  ~ExitLeftovers();
  ExitLeftovers(const ExitLeftovers &) = delete;
  ExitLeftovers &operator=(const ExitLeftovers &) = delete;
  /// The call returned: what it made is the caller's to check and release.
  void dismiss();
};

/// The size the allocator was asked for when it made block, when the build
/// can tell (AddressSanitizer); nothing otherwise.
std::optional<std::size_t> requestedSize(const void *block);

/// Splits data at its NUL bytes into texts, at most limit of them (what lies
/// beyond is ignored). Empty data gives one empty text.
std::vector<std::string> splitAtNul(const std::uint8_t *data, std::size_t size, std::size_t limit);

/// Puts data into a file of the process's own (one per name, reused by every
/// call) and returns the path by which the code under test opens it.
std::string inMemoryFile(const char *name, const std::uint8_t *data, std::size_t size);

/// A status file in memory, switched on for the launcher while it lives.
class StatusInMemory {
 public:
  StatusInMemory();
  ~StatusInMemory();
  StatusInMemory(const StatusInMemory &) = delete;
  StatusInMemory &operator=(const StatusInMemory &) = delete;
  std::string text() const;  // up to the first NUL

 private:
  char buffer_[512] = {};
};

}  // namespace krvfuzz
